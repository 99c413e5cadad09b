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
    std::vector<RateLimits> reports_;  // by observedAt, oldest first; ties in noting order
    mutable double askedAt_ = -std::numeric_limits<double>::infinity();
};

}  // namespace kelvara
