/*
 * Wraps byte strings in SLIP frames and takes such frames back out of a stream. Inside a frame the
 * delimiter and the escape byte are sent as two-byte pairs, so a bare 0xC0 can only be a frame's
 * edge, and decode() finds frames by searching for that byte alone. No state is kept between
 * calls: the caller's buffer carries an unfinished frame to the next one.
 */
#include "Slip.hpp"

#include <algorithm>

namespace kelvara {

namespace {

constexpr std::uint8_t frameEnd = 0xC0;
constexpr std::uint8_t frameEscape = 0xDB;
constexpr std::uint8_t escapedEnd = 0xDC;
constexpr std::uint8_t escapedEscape = 0xDD;

}  // namespace

namespace SLIP {

// For example, 01 C0 DB becomes C0 01 DB DC DB DD C0.
Bytes encode(const Bytes& bytes) {
    Bytes framed;
    framed.reserve(bytes.size() + bytes.size() / 64 + 2);
    framed.push_back(frameEnd);
    for (auto byte : bytes) {
        if (byte == frameEnd) {
            framed.insert(framed.end(), {frameEscape, escapedEnd});
        } else if (byte == frameEscape) {
            framed.insert(framed.end(), {frameEscape, escapedEscape});
        } else {
            framed.push_back(byte);
        }
    }
    framed.push_back(frameEnd);
    return framed;
}

std::vector<Bytes> decode(Bytes& buffer) {
    std::vector<Bytes> frames;
    auto consumed = buffer.begin();
    while (consumed != buffer.end()) {
        auto open = std::find(consumed, buffer.end(), frameEnd);
        if (open == buffer.end()) {
            break;
        }
        auto close = std::find(open + 1, buffer.end(), frameEnd);
        if (close == buffer.end()) {
            break;
        }
        Bytes frame;
        for (auto it = open + 1; it != close; ++it) {
            if (*it != frameEscape) {
                frame.push_back(*it);
            } else if (it + 1 != close) {
                // An escape followed by anything but the escaped end stands for itself.
                ++it;
                frame.push_back(*it == escapedEnd ? frameEnd : frameEscape);
            }
        }
        // For C0 C0 01 C0 the first pass stops at index 1 and the second reads 01 from there.
        if (frame.empty()) {
            // Two 0xC0 in a row: the second may open the next frame.
            consumed = close;
        } else {
            frames.push_back(std::move(frame));
            consumed = close + 1;
        }
    }
    buffer.erase(buffer.begin(), consumed);
    return frames;
}

}  // namespace SLIP

}  // namespace kelvara
