#include "TestFirmware.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kelvara {

Bytes testFirmware(std::size_t size, std::int64_t build) {
    if (size < 64 || build < 0) {
        throw std::invalid_argument(
            "a test firmware image needs 64 bytes and a build of 0 or more");
    }
    Bytes image(size);
    // A linear congruential sequence: the same image for the same size, every run.
    std::uint32_t state = 0x2545F491;
    for (auto& byte : image) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    // The chip maker's image header starts with the magic byte and a segment count.
    image[0] = 0xE9;
    image[1] = 0x03;
    const std::string marker = "KV-FW-BUILD:" + std::to_string(build);
    std::copy(marker.begin(), marker.end(), image.begin() + 32);
    image[32 + marker.size()] = 0x00;
    return image;
}

}  // namespace kelvara
