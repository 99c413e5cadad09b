#pragma once

#include <cstdint>

#include "PackedMaxima.hpp"

namespace kelvara {

// Claude Code's copies rule. One API response is often written as several lines with the
// same message and request id (one per content block, and again in a forked session's
// file), whose output count grows until the last: each copy adds only what it raises above
// the largest figures seen for its key. A line with neither id always counts.
// A plain value; not safe for concurrent use.
class ClaudeCopies {
public:
    // Whether a line with these figures counts, given the copies of its response seen
    // before; records its figures, and leaves in `figures` what it adds.
    bool counts(bool keyed, std::uint64_t hash, ResponseFigures& figures);
    // Responses seen.
    std::size_t size() const { return maxima_.size(); }

private:
    PackedMaxima maxima_;
};

}  // namespace kelvara
