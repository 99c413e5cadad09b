#include "RateLimitHistory.hpp"

#include <algorithm>

namespace kelvara {

namespace {

// The first report observed after `time`.
std::vector<RateLimits>::const_iterator after(const std::vector<RateLimits>& reports, double time) {
    return std::upper_bound(
        reports.begin(), reports.end(), time,
        [](double at, const RateLimits& report) { return at < report.observedAt; });
}

}  // namespace

void RateLimitHistory::note(const RateLimits& report) {
    // The one in force as of the last question stays; those before it are gone for good.
    auto inForce = askedAt_ == -std::numeric_limits<double>::infinity() ? reports_.begin()
                                                                        : after(reports_, askedAt_);
    if (inForce != reports_.begin()) {
        --inForce;
        if (report.observedAt < inForce->observedAt)
            return;  // older than what is in force already
        reports_.erase(reports_.begin(), inForce);
    }
    // Nearly always the newest yet: appended.
    if (reports_.empty() || !(report.observedAt < reports_.back().observedAt)) {
        reports_.push_back(report);
        return;
    }
    reports_.insert(after(reports_, report.observedAt), report);
}

std::optional<RateLimits> RateLimitHistory::asOf(double now) const {
    askedAt_ = std::max(askedAt_, now);
    auto found = after(reports_, now);
    if (found == reports_.begin())
        return std::nullopt;
    return *std::prev(found);
}

}  // namespace kelvara
