#include "RateLimitHistory.hpp"

#include <algorithm>

namespace kelvara {

void RateLimitHistory::note(const RateLimits& report) {
    if (report.observedAt < floor_)
        return;  // older than the report in force at the last question: never in force again
    // Files are not read in time order: reports are sorted when a question comes.
    sorted_ = sorted_ && (reports_.empty() || !(report.observedAt < reports_.back().observedAt));
    reports_.push_back(report);
}

std::optional<RateLimits> RateLimitHistory::asOf(double now) const {
    if (!sorted_) {
        // Stable: of reports with the same time, the one noted last stays last.
        std::stable_sort(
            reports_.begin(), reports_.end(),
            [](const RateLimits& a, const RateLimits& b) { return a.observedAt < b.observedAt; });
        sorted_ = true;
    }
    auto after = std::upper_bound(
        reports_.begin(), reports_.end(), now,
        [](double at, const RateLimits& report) { return at < report.observedAt; });
    if (after == reports_.begin())
        return std::nullopt;
    const auto inForce = std::prev(after);
    const RateLimits found = *inForce;
    if (now >= askedAt_) {
        // The ones before it can no longer be in force.
        askedAt_ = now;
        floor_ = found.observedAt;
        reports_.erase(reports_.begin(), inForce);
        // A first read notes every report of the logs (one per Codex turn, hundreds of
        // thousands); once asked, a few remain: the room they took goes back.
        if (reports_.capacity() > 4 * reports_.size() + 64)
            reports_.shrink_to_fit();
    }
    return found;
}

}  // namespace kelvara
