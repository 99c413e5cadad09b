#pragma once

#include <vector>

#include "Bytes.hpp"

namespace kelvara {

// RFC 1055 framing, as the chip's ROM boot loader uses it: every frame has its own
// opening and closing 0xC0.
namespace SLIP {

Bytes encode(const Bytes& bytes);
// Takes the complete, non-empty frames out of `buffer`, unescaped, in order. Bytes in
// front of a frame go with it; a frame still arriving stays in the buffer.
std::vector<Bytes> decode(Bytes& buffer);

}  // namespace SLIP

}  // namespace kelvara
