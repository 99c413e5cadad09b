#pragma once

#include <cstdint>
#include <vector>

namespace kelvara {

// Raw bytes on a line: what the serial port moves and what the boot loader speaks.
using Bytes = std::vector<std::uint8_t>;

}  // namespace kelvara
