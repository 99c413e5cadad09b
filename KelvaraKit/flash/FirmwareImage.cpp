#include "FirmwareImage.hpp"

#include <algorithm>
#include <limits>

namespace kelvara {

namespace {

// The first byte of every application image in the chip maker's format.
constexpr std::uint8_t imageMagic = 0xE9;

}  // namespace

std::optional<FirmwareImage> FirmwareImage::from(const Bytes& data) {
    if (data.empty() || data.front() != imageMagic) {
        return std::nullopt;
    }
    auto found = std::search(data.begin(), data.end(), marker.begin(), marker.end());
    if (found == data.end()) {
        return std::nullopt;
    }
    constexpr auto limit = std::numeric_limits<std::int64_t>::max();
    std::int64_t build = 0;
    auto digit = found + std::ptrdiff_t(marker.size());
    const auto firstDigit = digit;
    for (; digit != data.end() && *digit >= '0' && *digit <= '9'; ++digit) {
        const int value = *digit - '0';
        if (build > (limit - value) / 10) {
            return std::nullopt;
        }
        build = build * 10 + value;
    }
    if (digit == firstDigit) {
        return std::nullopt;
    }
    return FirmwareImage{data, build};
}

}  // namespace kelvara
