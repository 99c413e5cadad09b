#include "UsageHistory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "Saturating.hpp"
#include "SnapshotBuilder.hpp"

namespace kelvara {

namespace {

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
// Far beyond any time a log holds; outside it the calendar clamps, so days are not exact.
constexpr double timeLimit = 1.0e11;

bool earlier(const UsageEntry& a, const UsageEntry& b) {
    return a.time < b.time;
}

// The first position whose entry is dated at or after `time`, and the first one not due at
// `now`, in a time-sorted history.
std::size_t firstAtOrAfter(const std::vector<UsageEntry>& entries, double time) {
    auto at = std::partition_point(entries.begin(), entries.end(),
                                   [time](const UsageEntry& entry) { return entry.time < time; });
    return static_cast<std::size_t>(at - entries.begin());
}

std::size_t firstNotDue(const std::vector<UsageEntry>& entries, double now) {
    if (entries.empty() || SnapshotBuilder::isDue(entries.back().time, now))
        return entries.size();
    auto at = std::partition_point(entries.begin(), entries.end(), [now](const UsageEntry& entry) {
        return SnapshotBuilder::isDue(entry.time, now);
    });
    return static_cast<std::size_t>(at - entries.begin());
}

// Values by session, in one flat open-addressed array filled up to 4/5 (homes of a
// million small logs hold a million sessions). Sessions are interned, so a session's
// number identifies it; a value holds its `key`, the number + 1 (0: a free slot). Entries
// that reach zero are kept: sessions are rarely withdrawn.
template <typename Value>
class SessionMap {
public:
    Value& operator[](SessionID session) {
        const std::uint32_t key = keyOf(session);
        if (last_ != nullptr && last_->key == key)
            return *last_;  // consecutive entries mostly share a session
        if ((count_ + 1) * 5 > slots_.size() * 4)
            grow();
        Value& slot = slotOf(slots_, key);
        if (slot.key == free) {
            slot.key = key;
            ++count_;
        }
        last_ = &slot;
        return slot;
    }
    const Value* find(SessionID session) const {
        if (slots_.empty())
            return nullptr;
        const Value& slot = slotOf(slots_, keyOf(session));
        return slot.key == free ? nullptr : &slot;
    }
    void clear() {
        slots_.clear();
        count_ = 0;
        last_ = nullptr;
    }

private:
    static constexpr std::uint32_t free = 0;
    static std::uint32_t keyOf(SessionID session) { return session.number() + 1; }
    template <typename Slots>
    static auto& slotOf(Slots& slots, std::uint32_t key) {
        std::uint64_t h = key;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            if (slots[i].key == key || slots[i].key == free)
                return slots[i];
        }
    }
    void grow() {
        std::vector<Value> bigger(slots_.empty() ? 64 : slots_.size() * 2);
        for (const Value& slot : slots_) {
            if (slot.key != free)
                slotOf(bigger, slot.key) = slot;
        }
        slots_ = std::move(bigger);
        last_ = nullptr;
    }

    std::vector<Value> slots_;
    std::size_t count_ = 0;
    Value* last_ = nullptr;
};

struct SessionSums {
    std::uint32_t key = 0;
    std::uint32_t entries = 0;  // a session's entries fit: each takes 24 bytes
    std::int64_t total = 0;
    std::int64_t output = 0;
    std::int64_t cacheRead = 0;
};

struct SessionEntries {
    std::uint32_t key = 0;
    std::uint32_t entries = 0;
};

struct DaySums {
    std::int64_t total = 0;
    std::int64_t output = 0;
};

// Sums saturate as the snapshot builder's do.
void saturatingAdd(std::int64_t& sum, std::int64_t value) {
    sum = Saturating::add(sum, value);
}

// A fed entry that opened a block, and the busiest block before it.
struct Opening {
    std::size_t position = 0;
    std::int64_t busiestBefore = 0;
};

}  // namespace

// The aggregates of the entries due at `cutoff`, counted by the local days of `calendar`.
struct UsageHistory::Running {
    explicit Running(const Calendar& zone) : calendar(zone) {}

    Calendar calendar;
    double cutoff = -std::numeric_limits<double>::infinity();
    // Cleared when a sum would overflow or a count is negative: the order-free sums are
    // then not what the builder's saturating pass gives, and the full rule is used.
    bool exact = true;

    // What changed in the history since the last update: the entries added or withdrawn
    // that were due already (later ones are counted when they come due), and the first
    // position that changed. Too many changes are not replayed: all is counted afresh.
    std::vector<UsageEntry> added;
    std::vector<UsageEntry> removed;
    std::size_t firstChanged = none;
    bool overflowed = false;

    std::int64_t lifetime = 0;
    SessionMap<SessionSums> sessions;
    std::int64_t liveSessions = 0;
    std::map<std::int64_t, DaySums> days;  // by local day number
    std::int64_t today = 0;
    SessionMap<SessionEntries> todaySessions;  // entries per session since today began
    std::int64_t todayDistinct = 0;
    bool todayStale = true;
    std::optional<double> windowStart;
    std::int64_t windowSum = 0;
    bool windowStale = true;
    SnapshotBuilder::BlockTracker blocks;
    std::size_t fed = 0;            // the leading entries fed to `blocks`
    std::vector<Opening> openings;  // the fed entries that opened blocks

    // The local day of the last entry counted, whose sums most entries go to.
    bool hasBucket = false;
    std::int64_t bucket = 0;
    double bucketStart = 0;
    double bucketEnd = 0;
    DaySums* bucketSums = nullptr;

    bool changesFit(std::size_t more, std::size_t historySize) const {
        constexpr std::size_t always = 1 << 16;
        const std::size_t pending = added.size() + removed.size() + more;
        return pending <= always || pending <= historySize / 4;
    }

    void plus(std::int64_t& sum, std::int64_t value, int sign) {
        if (__builtin_add_overflow(sum, sign * value, &sum))
            exact = false;
    }

    // The day the builder counts an entry for: the last local day that starts at or
    // before its time.
    DaySums& dayOf(double time) {
        if (hasBucket && time >= bucketStart && time < bucketEnd)
            return *bucketSums;
        if (!(std::fabs(time) <= timeLimit)) {
            exact = false;
            return days[0];
        }
        std::int64_t day = calendar.localDay(time);
        for (int step = 0; step < 4; ++step) {
            const double start = calendar.startOfLocalDay(day);
            const double end = calendar.startOfLocalDay(day + 1);
            if (start > time) {
                --day;
            } else if (end <= time) {
                ++day;
            } else {
                hasBucket = true;
                bucket = day;
                bucketStart = start;
                bucketEnd = end;
                bucketSums = &days[day];
                return *bucketSums;
            }
        }
        exact = false;
        return days[day];
    }

    void count(const UsageEntry& entry, int sign) {
        if (entry.total() < 0 || entry.output() < 0 || entry.cacheRead() < 0) {
            exact = false;
            return;
        }
        plus(lifetime, entry.total(), sign);
        SessionSums& session = sessions[entry.session];
        if (sign > 0 && session.entries++ == 0)
            ++liveSessions;
        if (sign < 0 && --session.entries == 0)
            --liveSessions;
        plus(session.total, entry.total(), sign);
        plus(session.output, entry.output(), sign);
        plus(session.cacheRead, entry.cacheRead(), sign);
        DaySums& day = dayOf(entry.time);
        plus(day.total, entry.total(), sign);
        plus(day.output, entry.output(), sign);
        if (!todayStale && hasBucket && bucket >= today) {
            std::uint32_t& entries = todaySessions[entry.session].entries;
            if (sign > 0 && entries++ == 0)
                ++todayDistinct;
            if (sign < 0 && --entries == 0)
                --todayDistinct;
        }
        if (!windowStale && windowStart && entry.time >= *windowStart)
            plus(windowSum, entry.total(), sign);
    }

    // Brings the aggregates to the entries due at `now` (not before `cutoff`).
    void update(const std::vector<UsageEntry>& entries, const std::optional<RateLimits>& limits,
                double now) {
        const std::int64_t day = calendar.localDay(now);
        if (todayStale || day != today) {
            today = day;
            todaySessions.clear();
            todayDistinct = 0;
            todayStale = true;
        }
        const std::optional<double> start = SnapshotBuilder::reportedWindowStart(limits, now);
        if (windowStale || start != windowStart) {
            windowStart = start;
            windowSum = 0;
            windowStale = true;
        }

        for (const UsageEntry& entry : added)
            count(entry, 1);
        for (const UsageEntry& entry : removed)
            count(entry, -1);
        const std::size_t end = firstNotDue(entries, now);
        for (std::size_t i = firstNotDue(entries, cutoff); i < end; ++i)
            count(entries[i], 1);
        cutoff = now;

        if (todayStale) {
            const double todayStart = calendar.startOfLocalDay(today);
            for (std::size_t i = firstAtOrAfter(entries, todayStart); i < end; ++i) {
                if (todaySessions[entries[i].session].entries++ == 0)
                    ++todayDistinct;
            }
            todayStale = false;
        }
        if (windowStale) {
            if (windowStart) {
                for (std::size_t i = firstAtOrAfter(entries, *windowStart); i < end; ++i)
                    plus(windowSum, entries[i].total(), 1);
            }
            windowStale = false;
        }

        // The block rule depends on the order of the entries: after a change among those
        // fed, it starts again at the last block opened before the change, which no
        // change after it can alter.
        if (firstChanged < fed) {
            openings.erase(std::lower_bound(openings.begin(), openings.end(), firstChanged,
                                            [](const Opening& opening, std::size_t position) {
                                                return opening.position < position;
                                            }),
                           openings.end());
            Opening from;
            if (!openings.empty()) {
                from = openings.back();
                openings.pop_back();
            }
            fed = from.position;
            blocks = SnapshotBuilder::BlockTracker(from.busiestBefore);
        }
        for (; fed < end; ++fed) {
            const std::int64_t busiestBefore = blocks.busiest();
            if (blocks.feed(entries[fed]))
                openings.push_back(Opening{fed, busiestBefore});
        }

        added.clear();
        removed.clear();
        firstChanged = none;
    }

    // The snapshot's figures from the aggregates; absent where the day starts the builder
    // uses are not the calendar's local days (a calendar that cannot step days there).
    std::optional<SnapshotBuilder::Aggregates> aggregates(const std::vector<UsageEntry>& entries,
                                                          const std::array<double, 7>& starts) {
        for (int k = 0; k < 7; ++k) {
            if (starts[static_cast<std::size_t>(k)] != calendar.startOfLocalDay(today - 6 + k))
                return std::nullopt;
        }
        SnapshotBuilder::Aggregates result;
        result.lifetimeTokens = lifetime;
        result.lifetimeSessions = liveSessions;
        if (fed > 0) {
            const UsageEntry& last = entries[fed - 1];
            if (const SessionSums* current = sessions.find(last.session)) {
                result.sessionTokens = current->total;
                result.sessionOutput = current->output;
                result.sessionCacheRead = current->cacheRead;
            }
            result.first = entries.front().time;
            result.last = last.time;
        }
        for (auto it = days.lower_bound(today - 6); it != days.end(); ++it) {
            const std::int64_t index = std::min<std::int64_t>(6, it->first - (today - 6));
            saturatingAdd(result.days[static_cast<std::size_t>(index)], it->second.total);
            if (index == 6) {
                saturatingAdd(result.todayTokens, it->second.total);
                saturatingAdd(result.todayOutput, it->second.output);
            }
        }
        result.todaySessions = todayDistinct;
        result.reportedWindowTokens = windowStart ? windowSum : 0;
        result.estimate = blocks.result(cutoff);
        result.busiestWindowTokens = blocks.busiest();
        return result;
    }
};

namespace {
// More touched sessions, or changed entries, than this are not listed: every session
// counts as changed (a first read, a large file replaced).
constexpr std::size_t touchedLimit = 4096;
constexpr std::size_t changedEntriesLimit = 65536;
}  // namespace

UsageHistory::UsageHistory() = default;
UsageHistory::~UsageHistory() = default;
UsageHistory::UsageHistory(UsageHistory&&) noexcept = default;
UsageHistory& UsageHistory::operator=(UsageHistory&&) noexcept = default;

void UsageHistory::add(std::vector<UsageEntry> batch) {
    if (batch.empty())
        return;
    for (std::size_t i = 0; i < batch.size() && !touchedAll_; ++i)
        touch(batch[i].session);
    if (!touchedAll_) {
        added_.insert(added_.end(), batch.begin(), batch.end());
        if (added_.size() > changedEntriesLimit)
            touchAll();
    }
    if (running_ && !running_->overflowed) {
        Running& running = *running_;
        if (!running.changesFit(batch.size(), entries_.size())) {
            running.overflowed = true;
            running.added = {};
            running.removed = {};
        } else {
            for (const UsageEntry& entry : batch) {
                if (SnapshotBuilder::isDue(entry.time, running.cutoff))
                    running.added.push_back(entry);
            }
        }
    }
    const std::size_t at = mergeAt(entries_, std::move(batch));
    if (running_)
        running_->firstChanged = std::min(running_->firstChanged, at);
}

void UsageHistory::removeIf(const std::function<bool(const UsageEntry&)>& withdraws) {
    auto first = std::find_if(entries_.begin(), entries_.end(), withdraws);
    if (first == entries_.end())
        return;
    const auto at = static_cast<std::size_t>(first - entries_.begin());
    auto kept = first;
    for (auto it = first; it != entries_.end(); ++it) {
        if (!withdraws(*it)) {
            *kept++ = std::move(*it);
        } else {
            touch(it->session);
            if (!touchedAll_)
                withdrawn_.push_back(*it);
            if (running_ && !running_->overflowed &&
                SnapshotBuilder::isDue(it->time, running_->cutoff))
                running_->removed.push_back(*it);
        }
    }
    entries_.erase(kept, entries_.end());
    if (running_) {
        running_->firstChanged = std::min(running_->firstChanged, at);
        if (!running_->overflowed && !running_->changesFit(0, entries_.size())) {
            running_->overflowed = true;
            running_->added = {};
            running_->removed = {};
        }
    }
}

std::optional<std::vector<SessionID>> UsageHistory::takeTouched() {
    auto changes = takeChanges();
    if (!changes)
        return std::nullopt;
    return std::move(changes->sessions);
}

std::optional<EntryChanges> UsageHistory::takeChanges() {
    std::optional<EntryChanges> result;
    if (!touchedAll_) {
        std::sort(touched_.begin(), touched_.end(),
                  [](SessionID a, SessionID b) { return a.number() < b.number(); });
        touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
        result = EntryChanges{std::move(touched_), true, std::move(added_), std::move(withdrawn_)};
    }
    touched_ = {};
    added_ = {};
    withdrawn_ = {};
    touchedAll_ = false;
    return result;
}

void UsageHistory::touch(SessionID session) {
    if (touchedAll_)
        return;
    if (added_.size() + withdrawn_.size() > changedEntriesLimit) {
        touchAll();
        return;
    }
    if (!touched_.empty() && touched_.back() == session)
        return;
    if (touched_.size() >= touchedLimit) {
        touchAll();
        return;
    }
    touched_.push_back(session);
}

void UsageHistory::touchAll() {
    touchedAll_ = true;
    touched_ = {};
    added_ = {};
    withdrawn_ = {};
}

UsageSnapshot UsageHistory::snapshot(ToolID tool, const std::optional<RateLimits>& limits,
                                     double now, const Calendar& calendar) const {
    auto byTheFullRule = [&] {
        running_.reset();
        lastMade_ = Made::byTheFullRule;
        return SnapshotBuilder::make(tool, entries_, limits, now, calendar);
    };
    if (!(std::fabs(now) <= timeLimit))
        return byTheFullRule();
    bool fresh = false;
    if (!running_ || !(running_->calendar == calendar) || running_->overflowed ||
        !running_->exact || now < running_->cutoff) {
        running_ = std::make_unique<Running>(calendar);
        fresh = true;
    }
    running_->update(entries_, limits, now);
    const std::array<double, 7> starts = SnapshotBuilder::dayStarts(now, calendar);
    std::optional<SnapshotBuilder::Aggregates> sums;
    if (running_->exact)
        sums = running_->aggregates(entries_, starts);
    if (!sums)
        return byTheFullRule();
    lastMade_ = fresh ? Made::fromAllEntries : Made::incrementally;
    return SnapshotBuilder::assemble(tool, *sums, starts, limits, now, calendar);
}

std::size_t mergeAt(std::vector<UsageEntry>& history, std::vector<UsageEntry> batch) {
    if (batch.empty())
        return history.size();
    if (!std::is_sorted(batch.begin(), batch.end(), earlier))
        std::stable_sort(batch.begin(), batch.end(), earlier);
    // Entries already there at the batch's first time stay before it, as a stable sort of
    // the history followed by the batch would leave them; only what follows is merged.
    const auto at = static_cast<std::size_t>(
        std::upper_bound(history.begin(), history.end(), batch.front(), earlier) - history.begin());
    const std::size_t oldSize = history.size();
    // A large history grows by an eighth rather than doubling: after the first read, new
    // entries come a few at a time, and a doubled vector would keep half its size unused
    // for hours. A first read fills an empty history exactly.
    if (const std::size_t needed = oldSize + batch.size(); needed > history.capacity())
        history.reserve(std::max(needed, oldSize + oldSize / 8));
    history.insert(history.end(), std::make_move_iterator(batch.begin()),
                   std::make_move_iterator(batch.end()));
    if (at < oldSize) {
        std::inplace_merge(history.begin() + static_cast<std::ptrdiff_t>(at),
                           history.begin() + static_cast<std::ptrdiff_t>(oldSize), history.end(),
                           earlier);
    }
    return at;
}

}  // namespace kelvara
