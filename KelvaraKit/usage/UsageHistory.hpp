#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Calendar.hpp"
#include "Usage.hpp"
#include "UsageSource.hpp"

namespace kelvara {

// A tool's entries, sorted by time (oldest first), with the running aggregates of its
// snapshot: lifetime and per-session sums, per-day sums, today's sessions, the reported
// window's sum and the five-hour block state. Each snapshot brings them up to date with
// what was added or withdrawn since the previous one and with the entries that came due,
// so a snapshot costs in proportion to what changed instead of a pass over the whole
// history. The snapshot always equals SnapshotBuilder::make of the same entries; where an
// update cannot be exact (another time zone, `now` going back, sums that would overflow,
// negative counts, a change too large to replay) it is built from all entries again.
// Used on one thread only, as the source that owns it.
class UsageHistory {
public:
    UsageHistory();
    ~UsageHistory();
    UsageHistory(UsageHistory&&) noexcept;
    UsageHistory& operator=(UsageHistory&&) noexcept;

    const std::vector<UsageEntry>& entries() const { return entries_; }

    // Adds newly read entries, keeping the history sorted by the merge rule.
    void add(std::vector<UsageEntry> batch);
    // Withdraws the entries `withdraws` selects (their file was truncated or replaced).
    void removeIf(const std::function<bool(const UsageEntry&)>& withdraws);

    UsageSnapshot snapshot(ToolID tool, const std::optional<RateLimits>& limits, double now,
                           const Calendar& calendar) const;

    // The sessions of the entries added or withdrawn since the previous call, and those
    // touch() named, each once (in no order); absent when every session may have changed:
    // at the first call, after touchAll(), or when they were too many to list.
    std::optional<std::vector<SessionID>> takeTouched();
    // The same, with the entries added and withdrawn since the previous call (absent, as
    // above, when they were too many to keep).
    std::optional<EntryChanges> takeChanges();
    // Counts a session as changed without an entry of it (first seen in the logs).
    void touch(SessionID session);
    void touchAll();

    // How the last snapshot was made, for tests and benchmarks.
    enum class Made { incrementally, fromAllEntries, byTheFullRule };
    Made lastMade() const { return lastMade_; }

private:
    struct Running;

    std::vector<UsageEntry> entries_;
    std::vector<SessionID> touched_;
    std::vector<UsageEntry> added_;  // since the last take, while not touchedAll_
    std::vector<UsageEntry> withdrawn_;
    bool touchedAll_ = true;
    mutable std::unique_ptr<Running> running_;
    mutable Made lastMade_ = Made::fromAllEntries;
};

// Adds a batch to a time-sorted history as merge() does and returns the position of the
// first entry that moved or was added (history.size() for an empty batch).
std::size_t mergeAt(std::vector<UsageEntry>& history, std::vector<UsageEntry> batch);

}  // namespace kelvara
