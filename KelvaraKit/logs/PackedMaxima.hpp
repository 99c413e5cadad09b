#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvara {

// The three counts of a Claude Code response that its copies are weighed by.
struct ResponseFigures {
    std::int64_t total = 0;
    std::int64_t output = 0;
    std::int64_t cacheRead = 0;
    friend bool operator==(const ResponseFigures&, const ResponseFigures&) = default;
};

// The largest figures seen per response, by the 64-bit hash of its key: open addressing in
// one flat array of 16 bytes a key, filled up to 85% (it grows by half), as a home holds
// about one key per entry. The figures are packed into 64 bits (a total below 16,777,215,
// an output below 524,288 and a cache read below 2,097,152, ten times what one response
// holds); a key with a figure beyond (never in real logs) keeps its figures aside.
// A plain value; not safe for concurrent use.
class PackedMaxima {
public:
    // The slot of `hash`, inserting zeros first if it is new (then true).
    std::pair<std::size_t, bool> insert(std::uint64_t hash);
    ResponseFigures figures(std::size_t slot) const;
    void setFigures(std::size_t slot, const ResponseFigures& figures);
    std::size_t size() const { return count_; }

private:
    static constexpr int totalBits = 24, outputBits = 19, cacheReadBits = 21;
    static constexpr std::uint64_t aside = (std::uint64_t{1} << totalBits) - 1;
    struct Slot {
        std::uint64_t hash = 0;     // 0 marks a free slot
        std::uint64_t figures = 0;  // total, output, cache read from the low bits up;
                                    // a total of `aside`: the figures are in large_
    };
    std::size_t home(std::uint64_t hash, std::size_t size) const {
        return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * size) >> 64);
    }
    void grow();

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
    std::size_t last_ = ~std::size_t{0};  // the slot found or filled last
    std::unordered_map<std::uint64_t, ResponseFigures> large_;
};

}  // namespace kelvara
