#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FlashTransport.hpp"

namespace kelvara {

// The meter software the application carries, with the build number found in its bytes.
struct FirmwareImage {
    static constexpr std::string_view marker = "KV-FW-BUILD:";

    // Absent when the bytes are not a usable image (wrong first byte, no marker, no number).
    static std::optional<FirmwareImage> from(const Bytes& data);

    // No file larger than the meter's whole flash can hold its software.
    static constexpr std::size_t largestFile = 4 * 1024 * 1024;
    // The bytes of the firmware file at `path`. Only a regular file of at most largestFile
    // bytes is read, and opening never waits (a FIFO, a device). Throws FlashError:
    // "PATH is not a firmware image file.", "PATH is larger than the meter's 4 MiB flash."
    // or "Could not read PATH: <the system's reason>."
    static Bytes readFile(const std::string& path);

    Bytes bytes;  // the whole file, exactly what is written to the meter's flash
    std::int64_t build = 0;

    friend bool operator==(const FirmwareImage&, const FirmwareImage&) = default;
};

}  // namespace kelvara
