#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "Usage.hpp"

namespace kelvara {

// The rate-limit reports a tool's logs hold, so that the one in force at any moment can be
// told: as of `now`, the newest report observed at or before `now` (of reports with the same
// time, the one noted last). A report dated after `now` changes nothing until `now` reaches
// it, however high its figures, and later real reports are not held back by it.
//
// Reports that can no longer be in force are dropped: once limits were asked for as of some
// `now`, the ones observed before the report then in force are forgotten when the next
// report is noted (a caller's `now` does not go back). Until the first question every report
// is kept, so that a single question about a past moment is answered exactly.
class RateLimitHistory {
public:
    void note(const RateLimits& report);
    std::optional<RateLimits> asOf(double now) const;

    std::size_t size() const { return reports_.size(); }

private:
    // By observedAt, oldest first, ties in noting order; until the first question they are
    // kept in noting order and sorted when asked (a first read notes them file by file,
    // out of time order, and sorting each in would move the whole list every time).
    mutable std::vector<RateLimits> reports_;
    mutable bool sorted_ = true;
    mutable double askedAt_ = -std::numeric_limits<double>::infinity();
};

}  // namespace kelvara
