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
    // The first occurrence of either of two markers: one pass, each position tested for both.
    using EitherFinder = const char* (*)(std::string_view marker, std::string_view orMarker,
                                         const char* from, const char* end);
    struct Implementation {
        const char* name;
        Finder find;
        EitherFinder findEither;
    };

    // With the fastest implementation this processor runs; with `orMarker` (if not empty)
    // the first occurrence of either is found.
    explicit MarkerSearch(std::string_view marker, std::string_view orMarker = {});
    MarkerSearch(std::string_view marker, Finder finder) : marker_(marker), find_(finder) {}
    MarkerSearch(std::string_view marker, std::string_view orMarker, EitherFinder finder)
        : marker_(marker), orMarker_(orMarker), findEither_(finder) {}

    // Every implementation this processor runs, fastest first.
    static std::vector<Implementation> implementations();

    // The first occurrence in [from, end), or nullptr. The markers must not be empty.
    const char* find(const char* from, const char* end) const {
        return findEither_ != nullptr ? findEither_(marker_, orMarker_, from, end)
                                      : find_(marker_, from, end);
    }

private:
    std::string_view marker_;
    std::string_view orMarker_;
    Finder find_ = nullptr;
    EitherFinder findEither_ = nullptr;
};

}  // namespace kelvara
