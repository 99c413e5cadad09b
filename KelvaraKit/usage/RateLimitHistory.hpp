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
// Reports that can no longer be in force are dropped: a question as of `now` forgets the
// reports observed before the one then in force, and reports older than it noted later are
// not kept (a caller's `now` does not go back; a question about an earlier moment is still
// answered from what is kept). Until the first question every report is kept, so that a
// single question about a past moment is answered exactly. Reports may be noted in any
// order of time; they are sorted when a question comes.
class RateLimitHistory {
public:
    void note(const RateLimits& report);
    std::optional<RateLimits> asOf(double now) const;

    std::size_t size() const { return reports_.size(); }
    std::size_t capacity() const { return reports_.capacity(); }  // for tests

private:
    // Oldest first once sorted; of equal times in noting order.
    mutable std::vector<RateLimits> reports_;
    mutable bool sorted_ = true;
    mutable double askedAt_ = -std::numeric_limits<double>::infinity();
    mutable double floor_ = -std::numeric_limits<double>::infinity();
};

}  // namespace kelvara
