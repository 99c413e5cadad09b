#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "Calendar.hpp"
#include "Usage.hpp"
#include "UsageRules.hpp"

namespace kelvara::SnapshotBuilder {

struct EstimatedWindow {
    std::int64_t tokens = 0;
    std::int64_t resetsIn = -1;
    std::optional<double> resetsAt = std::nullopt;  // the block's end, when it is open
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

// The five-hour block rule used when a tool reports no short window, fed one entry at a
// time, in list order. Only the last block matters; earlier ones are overwritten as they
// close.
class BlockTracker {
public:
    // `busiestBefore`: the busiest block of the entries before the first one fed, when
    // the tracker takes up a history part way, at an entry that opens a block.
    explicit BlockTracker(std::int64_t busiestBefore = 0) : busiest_(busiestBefore) {}

    // True when the entry opened a new block.
    bool feed(const UsageEntry& entry);
    EstimatedWindow result(double now) const;
    // The most tokens any five-hour block of the history held, the current one included.
    std::int64_t busiest() const { return busiest_; }

private:
    bool started_ = false;
    double end_ = 0;
    double previous_ = 0;
    std::int64_t count_ = 0;
    std::int64_t busiest_ = 0;
};

// What a snapshot takes from the entries. make() gathers it in one pass; UsageHistory keeps
// it up to date entry by entry. Both then finish the snapshot with assemble().
struct Aggregates {
    std::int64_t lifetimeTokens = 0;
    std::int64_t lifetimeSessions = 0;
    std::int64_t sessionTokens = 0;  // of the current session
    std::int64_t sessionOutput = 0;
    std::int64_t sessionCacheRead = 0;
    std::array<std::int64_t, 7> days{};  // oldest first; index 6 is today
    std::int64_t todayTokens = 0;
    std::int64_t todayOutput = 0;
    std::int64_t todaySessions = 0;
    std::int64_t reportedWindowTokens = 0;  // at or after the reported window's start
    EstimatedWindow estimate;               // the block rule as of now
    std::int64_t busiestWindowTokens = 0;   // the block rule's busiest block
    std::optional<double> first;            // time of the first entry
    std::optional<double> last;             // time of the last entry
};

// The starts of the seven days that end with today (oldest first) as of `now`.
std::array<double, 7> dayStarts(double now, const Calendar& calendar);

// Sets the seven days' figures of `snapshot` (days, weekTokens, busiestDay, dailyAverage)
// from `days`, by the one rule (UsageRules::sevenDays); `starts` are dayStarts(now, calendar).
void setSevenDays(UsageSnapshot& snapshot, const std::array<std::int64_t, 7>& days,
                  const std::array<double, 7>& starts, const Calendar& calendar);

// Where the reported short window starts, when a reported window is current at `now`.
std::optional<double> reportedWindowStart(const std::optional<RateLimits>& limits, double now);

// The snapshot of `aggregates`; `starts` are dayStarts(now, calendar).
UsageSnapshot assemble(ToolID tool, const Aggregates& aggregates,
                       const std::array<double, 7>& starts, const std::optional<RateLimits>& limits,
                       double now, const Calendar& calendar);

}  // namespace kelvara::SnapshotBuilder
