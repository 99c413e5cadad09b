#pragma once

#include <string_view>
#include <vector>

namespace kelvara {

// Finds a short byte string in a large block. The log readers scan every byte of the logs
// for their marker, so this is the hottest loop of a cold read: candidate positions are
// tested on three of the marker's bytes at once, as many as the processor's vectors hold,
// and only the rare candidates left are compared in full.
class MarkerSearch {
public:
    using Finder = const char* (*)(std::string_view marker, const char* from, const char* end);
    struct Implementation {
        const char* name;
        Finder find;
    };

    // With the fastest implementation this processor runs.
    explicit MarkerSearch(std::string_view marker);
    MarkerSearch(std::string_view marker, Finder finder) : marker_(marker), find_(finder) {}

    // Every implementation this processor runs, fastest first.
    static std::vector<Implementation> implementations();

    // The first occurrence in [from, end), or nullptr. The marker must not be empty.
    const char* find(const char* from, const char* end) const { return find_(marker_, from, end); }

private:
    std::string_view marker_;
    Finder find_;
};

}  // namespace kelvara
