#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Bytes.hpp"
#include "FlashTransport.hpp"

namespace kelvara {

// The request-and-reply protocol of the chip's ROM boot loader, in SLIP frames over the
// transport: a request names a command, the reply to that command carries a value, data
// and two status bytes, and a reply that does not come in time is a failure.
class RomLoader {
public:
    // The opcodes the update uses; the case names appear in errors.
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
    static std::string_view name(Command command);

    // How long a reply may take: a sync is tried often, an ordinary command gets a few
    // seconds, and erasing (flashBegin) and hashing (flashMD5) take time per byte.
    static constexpr double syncTimeout = 0.15;
    static constexpr double commandTimeout = 3.0;
    static constexpr double flashBeginSecondsPerByte = 30.0 / 1'000'000;
    static constexpr double flashMD5SecondsPerByte = 8.0 / 1'000'000;

    // Where the chip identifier lies in the securityInfo reply's data.
    static constexpr std::size_t securityInfoLength = 20;
    static constexpr std::size_t chipIdentifierOffset = 12;
    // The flashMD5 reply's data: the digest as hexadecimal text.
    static constexpr std::size_t digestLength = 32;

    // The checksum a flashData request carries, over the data it writes.
    static std::uint8_t checksum(Bytes::const_iterator first, Bytes::const_iterator last);

    struct Reply {
        std::uint32_t value = 0;
        Bytes data;  // the first `responseLength` bytes of the reply's body
    };

    explicit RomLoader(FlashTransport& transport) : transport_(transport) {}

    // Sends one request and waits for the reply to that command, passing over anything
    // else that arrives. Throws FlashError when none comes within `timeout` seconds (bytes
    // that are not the reply count for the time they took on the line) or when the status
    // bytes refuse the request; the transport's own error when sending fails.
    Reply command(Command command, const Bytes& data, std::uint8_t checksum,
                  std::size_t responseLength, double timeout);
    // One sync exchange with its fixed payload; throws as above.
    void sync();
    void writeRegister(std::uint32_t address, std::uint32_t value);
    std::uint32_t readRegister(std::uint32_t address);
    // Forgets whatever has arrived and not been taken as a reply yet.
    void discardInput();

private:
    FlashTransport& transport_;
    Bytes buffer_;
};

}  // namespace kelvara
