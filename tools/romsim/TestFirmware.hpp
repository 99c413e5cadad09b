#pragma once

#include <cstddef>
#include <cstdint>

#include "FlashTransport.hpp"

namespace kelvara {

// A stand-in for the meter's software, for tests and for trying an update without the
// real firmware: `size` bytes (at least 64; `build` 0 or more) starting with the image magic 0xE9,
// carrying "KV-FW-BUILD:<build>" near the start, and otherwise filled with a fixed pseudo-random
// pattern in which every byte value occurs (the framing's special bytes included).
Bytes testFirmware(std::size_t size, std::int64_t build);

}  // namespace kelvara
