#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "Calendar.hpp"
#include "Usage.hpp"

namespace kelvara::SnapshotBuilder {

// Length of an estimated short window, in seconds (five hours).
inline constexpr std::int64_t window = 18000;

struct EstimatedWindow {
    std::int64_t tokens = 0;
    std::int64_t resetsIn = -1;
    friend bool operator==(const EstimatedWindow&, const EstimatedWindow&) = default;
};

// What counts as of `now`. A log may hold entries dated later than `now` (a clock set
// wrong, a hand-edited or hostile file): such an entry counts nowhere (sums, days, windows,
// the current session, the last activity) until `now` reaches its time, and then counts
// like any other. Likewise rate limits are those of the newest report observed at or
// before `now` (see UsageSource::limits). Every way of building a snapshot, a full
// rebuild or one kept up to date entry by entry, applies this same rule.
inline bool isDue(double time, double now) {
    return time <= now;
}
// The entries due as of `now`: as `entries` is sorted by time, a prefix of it.
std::span<const UsageEntry> due(std::span<const UsageEntry> entries, double now);

// One tool's entries (sorted by time, oldest first) and the limits reported as of `now`,
// as of `now`; entries dated after `now` are left out.
UsageSnapshot make(ToolID tool, std::span<const UsageEntry> entries,
                   const std::optional<RateLimits>& limits, double now, const Calendar& calendar);

// The five-hour block rule used when a tool reports no short window.
EstimatedWindow estimatedWindow(std::span<const UsageEntry> entries, double now);

}  // namespace kelvara::SnapshotBuilder
