#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Calendar.hpp"
#include "Usage.hpp"

namespace kelvara {

// The tokens of one session on one local day: what a history keeps of the logs. 16 bytes,
// as a home holds about one per session.
struct SessionDay {
    SessionID session;
    std::int32_t day = 0;  // the local date as Calendar::localDay numbers it (days since 1970)
    std::int64_t tokens = 0;

    friend bool operator==(const SessionDay&, const SessionDay&) = default;
};

// The per-session, per-day token sums of one tool's entries (sorted by time), in the days
// of `calendar`; ordered by session number, then day.
std::vector<SessionDay> sessionDays(std::span<const UsageEntry> entries, const Calendar& calendar);
// The same for the entries of `sessions` only.
std::vector<SessionDay> sessionDays(std::span<const UsageEntry> entries, const Calendar& calendar,
                                    std::span<const SessionID> sessions);
// Sorts `days` by session number, then day, and adds up those of the same session and day.
void combine(std::vector<SessionDay>& days);
// The date of a day so numbered ("2026-03-14"), and the number of a date ("" or a date
// that does not parse: absent). Dates are of the proleptic Gregorian calendar.
std::string dateOfDay(std::int32_t day);
std::optional<std::int32_t> dayOfDate(std::string_view date);

// What a history holds beyond the logs that are present: the tokens, sessions and days the
// logs no longer show (sessions whose logs are gone or partly gone), less any the logs now
// count twice (a copied reply counted again once its first file went: then a sum may be
// negative), and the first day the tool was used.
struct StoredUsage {
    std::int64_t tokens = 0;
    std::int64_t sessions = 0;
    std::map<std::string, std::int64_t> days;  // local date -> tokens of those sessions
    std::optional<double> firstDayStart;       // the first day with usage, as counted
    std::string firstMonth;                    // its month, as `since` shows it ("Mar_2026")

    friend bool operator==(const StoredUsage&, const StoredUsage&) = default;
};

// Completes a snapshot built from the logs with what only the history still knows: the
// lifetime tokens and sessions, `since`, and the tokens of the seven days (the days, today's
// tokens, their total, the busiest day and the average, all of the logs and the history
// alike). Today's sessions and output stay the logs' own: the history keeps tokens only.
// `firstEntry` is the time of the oldest entry in the logs.
void addStored(UsageSnapshot& snapshot, const StoredUsage& stored, std::optional<double> firstEntry,
               double now, const Calendar& calendar);

// The engine's seam to a store of past usage, which outlives the logs. Used on the engine's thread
// only.
class UsageStore {
public:
    struct ToolDays {
        ToolID tool;
        std::vector<SessionDay> days;     // of every session in the logs, by session number
        std::vector<SessionID> sessions;  // whose logs are there, some without a day
        // When given, only these sessions may have changed since the tool's previous
        // record, and `days` and `sessions` are of these alone: the others are as they
        // were. Given only where wantsEverySession() said no.
        std::optional<std::vector<SessionID>> changed = std::nullopt;
        // With `changed`: `days` are what changed in those sessions since the previous
        // record (the tokens of the entries added, less those withdrawn, per day), not
        // their whole days.
        bool daysAreChanges = false;
    };

    virtual ~UsageStore() = default;

    // Whether the history wants this cycle's sums: a tool it has not seen yet, or the
    // time to write again.
    virtual bool isDue(ToolID tool, double now) const = 0;
    // Whether the next record of `tool` must hold every session: false when the store
    // keeps all that the previous one gave, so that what changed since is enough.
    virtual bool wantsEverySession(ToolID) const { return true; }
    // This cycle's sums of the tools that were read, counted in the days of `calendar`.
    virtual void record(const std::vector<ToolDays>& tools, const Calendar& calendar,
                        double now) = 0;
    // What the history adds to the figures of the logs last recorded.
    virtual StoredUsage stored(ToolID tool) const = 0;
};

}  // namespace kelvara
