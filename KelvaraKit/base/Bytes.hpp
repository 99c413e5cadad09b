#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kelvara {

// Raw bytes on a line: what the serial port moves and what the boot loader speaks.
using Bytes = std::vector<std::uint8_t>;

// The unsigned 32-bit little-endian value of the 4 bytes starting at `index`,
// or 0 when fewer than 4 bytes exist from there on.
inline std::uint32_t uint32LittleEndian(const Bytes& bytes, std::size_t index) {
    if (index > bytes.size() || bytes.size() - index < 4) {
        return 0;
    }
    return std::uint32_t(bytes[index]) | std::uint32_t(bytes[index + 1]) << 8 |
           std::uint32_t(bytes[index + 2]) << 16 | std::uint32_t(bytes[index + 3]) << 24;
}

// The values as consecutive 32-bit little-endian words.
inline Bytes littleEndianWords(std::initializer_list<std::uint32_t> values) {
    Bytes bytes;
    bytes.reserve(values.size() * 4);
    for (auto value : values) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        }
    }
    return bytes;
}

}  // namespace kelvara
