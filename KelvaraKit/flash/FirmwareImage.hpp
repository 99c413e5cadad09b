#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "FlashTransport.hpp"

namespace kelvara {

// The meter software the application carries, with the build number found in its bytes.
struct FirmwareImage {
    static constexpr std::string_view marker = "KV-FW-BUILD:";

    // Absent when the bytes are not a usable image (wrong first byte, no marker, no number).
    static std::optional<FirmwareImage> from(const Bytes& data);

    Bytes bytes;  // the whole file, exactly what is written to the meter's flash
    std::int64_t build = 0;

    friend bool operator==(const FirmwareImage&, const FirmwareImage&) = default;
};

}  // namespace kelvara
