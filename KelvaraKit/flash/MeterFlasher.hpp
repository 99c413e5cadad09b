#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "Bytes.hpp"
#include "Esp32C6.hpp"
#include "FlashError.hpp"
#include "FlashTransport.hpp"
#include "RomLoader.hpp"

namespace kelvara {

// Writes new software into the meter's ESP32-C6 through the boot loader in its ROM: the
// update's steps, in order, on top of RomLoader's commands.
// One object per update; every operation blocks the calling thread.
class MeterFlasher {
public:
    // Where the meter's application lives in its flash.
    static constexpr std::uint32_t applicationOffset = 0x10000;
    // The size of the meter's flash: an image must fit between its offset and the end.
    static constexpr std::uint32_t flashSize = Esp32C6::flashSize;

    // Throws the FlashError that flash() gives an image of `size` bytes that does not fit
    // between `offset` and the end of the flash; callers may check before they begin.
    static void checkFits(std::size_t size, std::uint32_t offset);

    explicit MeterFlasher(FlashTransport& transport) : transport_(transport), loader_(transport) {}

    // Resets the chip into its boot loader, checks it is the meter's chip, writes `image`
    // at `offset` block by block (progress from 0 to 1 after each block), verifies it by
    // MD5 and resets the chip into the new software. Throws FlashError, or the serial
    // line's SerialPortError when sending fails; anything else that goes wrong on the way
    // (a transport or progress callback that throws something else) ends the update as a
    // FlashError too. An empty image, or one that does not fit the flash, is refused before
    // the line is touched.
    void flash(const Bytes& image, std::uint32_t offset,
               const std::function<void(double)>& progress);

private:
    void install(const Bytes& image, std::uint32_t offset,
                 const std::function<void(double)>& progress);
    void enterLoader();
    bool resetAndSync();
    void disableWatchdogs();
    void write(const Bytes& image, std::uint32_t offset,
               const std::function<void(double)>& progress);
    void writeBlock(const Bytes& image, std::uint32_t number);
    void verify(const Bytes& image, std::uint32_t offset);
    void resetIntoApplication();

    FlashTransport& transport_;
    RomLoader loader_;
};

}  // namespace kelvara
