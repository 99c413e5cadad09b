#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "LogReader.hpp"

namespace kelvara::fuzzing {

// The input's lines as a LogReader hands them on: without their newline, and followed in
// memory by exactly LogReader::padding readable bytes (here all `filler`, so a parser
// whose result depends on them shows up as a difference between two fillers). Each line
// has its own allocation, so a read past the padding is caught by AddressSanitizer.
class PaddedLines {
public:
    PaddedLines(const std::uint8_t* data, std::size_t size, char filler) {
        const char* text = reinterpret_cast<const char*>(data);
        for (std::size_t start = 0; start <= size;) {
            const void* found = std::memchr(text + start, '\n', size - start);
            std::size_t end =
                found ? static_cast<std::size_t>(static_cast<const char*>(found) - text) : size;
            auto line = std::make_unique<char[]>(end - start + LogReader::padding);
            std::memcpy(line.get(), text + start, end - start);
            std::memset(line.get() + (end - start), filler, LogReader::padding);
            lines_.push_back({std::move(line), end - start});
            start = end + 1;
        }
    }

    std::size_t size() const { return lines_.size(); }
    std::string_view operator[](std::size_t i) const {
        return {lines_[i].data.get(), lines_[i].length};
    }

private:
    struct Line {
        std::unique_ptr<char[]> data;
        std::size_t length;
    };
    std::vector<Line> lines_;
};

}  // namespace kelvara::fuzzing
