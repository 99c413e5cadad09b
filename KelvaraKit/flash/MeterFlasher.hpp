#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "FlashError.hpp"
#include "FlashTransport.hpp"

namespace kelvara {

// The unsigned 32-bit little-endian value of the 4 bytes starting at `index`,
// or 0 when fewer than 4 bytes exist from there on.
std::uint32_t uint32LittleEndian(const Bytes& bytes, std::size_t index);

// RFC 1055 framing, as the chip's ROM boot loader uses it: every frame has its own
// opening and closing 0xC0.
namespace SLIP {

Bytes encode(const Bytes& bytes);
// Takes the complete, non-empty frames out of `buffer`, unescaped, in order. Bytes in
// front of a frame go with it; a frame still arriving stays in the buffer.
std::vector<Bytes> decode(Bytes& buffer);

}  // namespace SLIP

// Writes new software into the meter's ESP32-C6 through the boot loader in its ROM.
// One object per update; every operation blocks the calling thread.
class MeterFlasher {
public:
    // The ROM protocol's opcodes that the update uses; the case names appear in errors.
    enum class Command : std::uint8_t {
        flashBegin = 0x02,
        flashData = 0x03,
        sync = 0x08,
        writeRegister = 0x09,
        readRegister = 0x0A,
        setFlashParameters = 0x0B,
        attachFlash = 0x0D,
        flashMD5 = 0x13,
        securityInfo = 0x14,
    };
    static std::optional<Command> fromRawValue(std::uint8_t raw);
    static std::string_view name(Command command);

    // The chip identifier the securityInfo reply must carry.
    static constexpr std::uint32_t esp32c6 = 13;
    // Where the meter's application lives in its flash.
    static constexpr std::uint32_t applicationOffset = 0x10000;
    // The size of the meter's flash: an image must fit between its offset and the end.
    static constexpr std::uint32_t flashSize = 0x400000;

    explicit MeterFlasher(FlashTransport& transport) : transport_(transport) {}

    // Resets the chip into its boot loader, checks it is the meter's chip, writes `image`
    // at `offset` block by block (progress from 0 to 1 after each block), verifies it by
    // MD5 and resets the chip into the new software. Throws FlashError, or the
    // transport's own error when sending fails; anything else that goes wrong on the way
    // (a transport or progress callback that throws) ends the update as a FlashError too.
    // An image that does not fit the flash is refused before the line is touched.
    void flash(const Bytes& image, std::uint32_t offset,
               const std::function<void(double)>& progress);

private:
    struct Reply {
        std::uint32_t value = 0;
        Bytes data;
    };

    Reply command(Command command, const Bytes& data, std::uint8_t checksum,
                  std::size_t responseLength, double timeout);
    void writeRegister(std::uint32_t address, std::uint32_t value);
    std::uint32_t readRegister(std::uint32_t address);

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
    void discardInput();

    FlashTransport& transport_;
    Bytes buffer_;
};

}  // namespace kelvara
