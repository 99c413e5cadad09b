#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "Usage.hpp"

namespace kelvara::homegen {

// What to write: a home folder with both tools' logs in their real shapes, made up from
// a seed (the same options always give the same bytes). Sizes are approximate targets.
struct Options {
    std::filesystem::path out;      // the home folder; created if missing
    std::uint64_t bytes = 8 << 20;  // total size of all logs
    std::uint64_t seed = 1;
    std::size_t files = 0;      // 0: about one file per MB (at least 6)
    double end = 1764000000;    // records end here (2025-11-24T16:00:00Z), give or take ms
    double days = 45;           // records span this many days before `end`
    double codexShare = 0.3;    // part of the bytes and files that is Codex's
    bool rareHugeLines = true;  // now and then a pasted image of several MB
    // Files of a few hundred bytes to a few KB (still in the real shapes): short texts
    // and tool outputs, turns of one tool call, no huge lines. For homes of a million
    // files that stay in the page cache.
    bool smallFiles = false;
};

// What a correct reader finds in the generated logs, known from how they were written
// (not by reading them back). Entries are in the order they were written, not by time.
struct Expected {
    std::vector<UsageEntry> entries;
    std::optional<RateLimits> limits;
};

struct Home {
    Expected claudeCode;
    Expected codex;
    std::uint64_t bytes = 0;  // written in all files
    std::size_t files = 0;
    std::size_t lines = 0;
};

// Writes the home below `options.out` and tells what it holds. Throws
// std::runtime_error when a file cannot be written.
Home generate(const Options& options);

}  // namespace kelvara::homegen
