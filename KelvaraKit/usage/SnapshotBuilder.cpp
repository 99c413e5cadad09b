/*
 * Turns a tool's time-sorted entries and its reported limits into one usage snapshot. make() cuts
 * off entries not yet due, then gathers sums, distinct sessions, seven day buckets and the
 * five-hour block in one pass, and hands them to assemble(). That step reads no entries: it copies
 * the sums and chooses between the reported window and the estimated block. The day starts are
 * computed once and shared by both steps, so buckets and day names stay aligned. Time order is a
 * precondition throughout, as the due prefix, the current session and the blocks depend on it.
 */
#include "SnapshotBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Saturating.hpp"
#include "Tools.hpp"

namespace kelvara::SnapshotBuilder {

namespace {

// Sums saturate instead of overflowing.
inline void add(std::int64_t& sum, std::int64_t value) {
    // The `add` of this file goes through here, so a sum that reaches the limit of its type stays
    // there and does not wrap to a negative figure.
    sum = Saturating::add(sum, value);
}

using UsageRules::percent;

// Counts distinct sessions. Sessions are interned, so identity is the session's number; a tiny
// open-addressing table beats a node-based set by far here, and consecutive entries mostly share a
// session, which the last-seen check skips.
class DistinctSessions {
public:
    void insert(SessionID session) {
        if (last_ && *last_ == session)
            return;
        last_ = session;
        // Keeps the table at most half full, so probing always meets an empty slot and ends. With
        // 64 slots and 32 sessions held, the next insert gives 66 > 64 and doubles the table
        // first. The empty initial table also grows here, before place() derives a mask from its
        // size.
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        if (place(slots_, session))
            ++count_;
    }
    std::int64_t count() const { return static_cast<std::int64_t>(count_); }

private:
    // Linear probing: starts at the hashed slot and walks on, wrapping at the end, until it finds
    // the session (false) or a free slot to take (true). The mask works as a modulo only because
    // the size is a power of two, 64 doubled as needed.
    static bool place(std::vector<std::optional<SessionID>>& slots, SessionID session) {
        std::size_t mask = slots.size() - 1;
        for (std::size_t i = mix(session.hash()) & mask;; i = (i + 1) & mask) {
            if (!slots[i]) {
                slots[i] = session;
                return true;
            }
            if (*slots[i] == session)
                return false;
        }
    }
    // Spreads the high bits of the hash into the low ones, which are all that the mask in place()
    // keeps. Without it, hashes that differ only higher up would start at the same slot.
    static std::size_t mix(std::size_t h) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return h;
    }
    // Every session is placed anew, because its slot depends on the mask of the larger table. The
    // sessions are already distinct, so `count_` stays as it is.
    void grow() {
        std::vector<std::optional<SessionID>> bigger(slots_.empty() ? 64 : slots_.size() * 2);
        for (const auto& slot : slots_) {
            if (slot)
                place(bigger, *slot);
        }
        slots_ = std::move(bigger);
    }

    std::vector<std::optional<SessionID>> slots_;
    std::size_t count_ = 0;
    std::optional<SessionID> last_;
};

// `reportedTokens` is the sum over the reported window and `estimate` the block rule's
// result, both counted in the main pass.
void fillShortWindow(UsageSnapshot& snapshot, const std::optional<RateLimits>& limits, double now,
                     std::int64_t reportedTokens, EstimatedWindow estimate) {
    // Without a reported short window the block estimate fills in. No used percentage is set, as
    // the estimate has no limit to measure against.
    if (!limits || !limits->primary) {
        snapshot.windowTokens = estimate.tokens;
        snapshot.windowResetsIn = estimate.resetsIn;
        snapshot.windowResetsAt = estimate.resetsAt;
        return;
    }
    const RateLimit& primary = *limits->primary;
    if (now < primary.resetsAt) {
        snapshot.windowTokens = reportedTokens;
        snapshot.windowResetsIn = Saturating::truncate(primary.resetsAt - now);
        snapshot.windowResetsAt = primary.resetsAt;
        snapshot.windowUsedPercent = percent(primary.usedPercent);
    } else {
        // The reported window has ended, so its old percentage no longer applies: usage reads
        // zero, -1 stands for no countdown, and no reset time is set.
        snapshot.windowUsedPercent = 0;
        snapshot.windowTokens = 0;
        snapshot.windowResetsIn = -1;
    }
}

void fillLongWindow(UsageSnapshot& snapshot, const std::optional<RateLimits>& limits, double now) {
    // With no long window reported, the week's limit fields keep the values the snapshot was
    // constructed with.
    if (!limits || !limits->secondary)
        return;
    const RateLimit& secondary = *limits->secondary;
    if (now < secondary.resetsAt) {
        snapshot.weekUsedPercent = percent(secondary.usedPercent);
        snapshot.weekResetsIn = Saturating::truncate(secondary.resetsAt - now);
        snapshot.weekResetsAt = secondary.resetsAt;
    } else {
        snapshot.weekUsedPercent = 0;
        snapshot.weekResetsIn = -1;
    }
}

}  // namespace

// A block starts at the full hour at or before its first entry and lasts five hours. An entry at
// 7500 s has 300 s past the hour, so its block runs from 7200 to 25200, and an entry at exactly
// 25200 opens the next one. Entries must come in time order, as each is judged against the end of
// the current block.
bool BlockTracker::feed(const UsageEntry& entry) {
    const bool opens =
        !started_ || entry.time >= end_ ||
        entry.time - previous_ >= static_cast<double>(UsageRules::fiveHourWindowSeconds);
    if (opens) {
        started_ = true;
        end_ = entry.time - std::fmod(entry.time, 3600.0) +
               static_cast<double>(UsageRules::fiveHourWindowSeconds);
        // Starts the count over; the total of the closed block lives on only in `busiest_`.
        count_ = entry.total();
    } else {
        add(count_, entry.total());
    }
    busiest_ = std::max(busiest_, count_);
    previous_ = entry.time;
    return opens;
}

EstimatedWindow BlockTracker::result(double now) const {
    // A block that has ended by `now` counts as no window at all, even though its tokens are still
    // held.
    if (started_ && now < end_)
        return {count_, Saturating::truncate(end_ - now), end_};
    return {0, -1};
}

void setSevenDays(UsageSnapshot& snapshot, const std::array<std::int64_t, 7>& days,
                  const std::array<double, 7>& starts, const Calendar& calendar) {
    const UsageRules::SevenDays week = UsageRules::sevenDays(days);
    snapshot.days = days;
    snapshot.weekTokens = week.total;
    // `week.busiest` is an index into the days, so `starts` must be in the same oldest-first order
    // for the weekday to be the right one.
    snapshot.busiestDay = calendar.format("EEE", starts[week.busiest]);
    snapshot.dailyAverage = week.average;
}

std::array<double, 7> dayStarts(double now, const Calendar& calendar) {
    std::array<double, 7> starts{};
    starts[6] = calendar.startOfDay(now);
    for (int k = 0; k < 6; ++k) {
        // Steps by calendar days rather than by 86400 seconds, as a day with a clock change is
        // longer or shorter. Index 0 is six days back, index 5 yesterday; a day the calendar
        // cannot give falls back to the start of today.
        starts[k] = calendar.addingDays(k - 6, starts[6]).value_or(starts[6]);
    }
    return starts;
}

std::optional<double> reportedWindowStart(const std::optional<RateLimits>& limits, double now) {
    // An ended window has no start either, so make() then adds nothing to the reported window's
    // tokens.
    if (!limits || !limits->primary || !(now < limits->primary->resetsAt))
        return std::nullopt;
    // A window of 18000 s that resets at 50000 started at 32000.
    return limits->primary->resetsAt - static_cast<double>(limits->primary->windowSeconds);
}

std::span<const UsageEntry> due(std::span<const UsageEntry> entries, double now) {
    // Nearly always every entry is due: look at the last one before searching.
    if (entries.empty() || isDue(entries.back().time, now))
        return entries;
    // Binary search for the first entry after `now`, valid only because the entries are sorted by
    // time.
    auto end = std::partition_point(entries.begin(), entries.end(), [now](const UsageEntry& entry) {
        return isDue(entry.time, now);
    });
    return entries.first(static_cast<std::size_t>(end - entries.begin()));
}

UsageSnapshot make(ToolID tool, std::span<const UsageEntry> allEntries,
                   const std::optional<RateLimits>& limits, double now, const Calendar& calendar) {
    const std::span<const UsageEntry> entries = due(allEntries, now);
    const std::array<double, 7> starts = dayStarts(now, calendar);

    // One pass over the whole history: at a million entries the history is far larger than
    // the caches, so each extra pass costs about as much as the work itself.
    Aggregates sums;
    const bool hasEntries = !entries.empty();
    // The current session is that of the newest due entry. With no entries the placeholder is
    // never compared, as the loop does not run.
    const SessionID current = hasEntries ? entries.back().session : SessionID();
    const std::optional<double> windowStart = reportedWindowStart(limits, now);
    BlockTracker blocks;
    // A reported short window turns the estimate off even after it has ended, matching the choice
    // made in fillShortWindow().
    const bool estimating = !limits || !limits->primary;
    DistinctSessions allSessions;
    DistinctSessions todaySessions;
    for (const auto& entry : entries) {
        allSessions.insert(entry.session);
        add(sums.lifetimeTokens, entry.total());
        if (entry.session == current) {
            add(sums.sessionTokens, entry.total());
            add(sums.sessionOutput, entry.output());
            add(sums.sessionCacheRead, entry.cacheRead());
        }
        if (windowStart && entry.time >= *windowStart)
            add(sums.reportedWindowTokens, entry.total());
        if (estimating)
            blocks.feed(entry);
        // Must stay below the lifetime, session and window sums, which also take entries older
        // than the seven days.
        if (entry.time < starts[0])
            continue;
        // Searches back from today, the last start at or before the entry being its day. An entry
        // between starts[4] and starts[5] fails at 6 and 5 and stops at 4. Index 0 needs no test,
        // as older entries were skipped above.
        int day = 6;
        while (day > 0 && !(starts[day] <= entry.time))
            --day;
        add(sums.days[day], entry.total());
        if (day == 6) {
            add(sums.todayTokens, entry.total());
            add(sums.todayOutput, entry.output());
            todaySessions.insert(entry.session);
        }
    }
    sums.todaySessions = todaySessions.count();
    sums.lifetimeSessions = allSessions.count();
    sums.estimate = blocks.result(now);
    sums.busiestWindowTokens = blocks.busiest();
    if (hasEntries) {
        sums.first = entries.front().time;
        sums.last = entries.back().time;
    }
    return assemble(tool, sums, starts, limits, now, calendar);
}

UsageSnapshot assemble(ToolID tool, const Aggregates& sums, const std::array<double, 7>& starts,
                       const std::optional<RateLimits>& limits, double now,
                       const Calendar& calendar) {
    UsageSnapshot snapshot(tool);
    snapshot.lifetimeTokens = sums.lifetimeTokens;
    snapshot.lifetimeSessions = sums.lifetimeSessions;
    snapshot.sessionTokens = sums.sessionTokens;
    snapshot.sessionOutput = sums.sessionOutput;
    snapshot.sessionCacheRead = sums.sessionCacheRead;
    snapshot.days = sums.days;
    snapshot.todayTokens = sums.todayTokens;
    snapshot.todayOutput = sums.todayOutput;
    snapshot.todaySessions = sums.todaySessions;

    setSevenDays(snapshot, sums.days, starts, calendar);
    // A tool without entries shows the month of `now`.
    snapshot.since = calendar.format("MMM_yyyy", sums.first.value_or(now));
    snapshot.lastActivity = sums.last;

    if (!tool.description().hasRateLimits) {
        // A tool that records no limits has no window, and none is made up for it: the
        // five-hour estimate is Claude Code's and Codex's rule.
        snapshot.windowTokens = 0;
        snapshot.windowResetsIn = -1;
    } else {
        fillShortWindow(snapshot, limits, now, sums.reportedWindowTokens, sums.estimate);
        // Set only when the blocks were estimated; otherwise make() fed the tracker nothing and
        // its zero would pass for a measured figure.
        if (!limits || !limits->primary)
            snapshot.busiestWindowTokens = sums.busiestWindowTokens;
    }
    fillLongWindow(snapshot, limits, now);
    if (limits)
        snapshot.limitsObservedAt = limits->observedAt;
    return snapshot;
}

}  // namespace kelvara::SnapshotBuilder
