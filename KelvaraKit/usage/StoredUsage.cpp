#include "StoredUsage.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "Saturating.hpp"
#include "SnapshotBuilder.hpp"

namespace kelvara {

namespace {

// Sums saturate instead of overflowing, as the snapshot's do.
void add(std::int64_t& sum, std::int64_t value) {
    sum = Saturating::add(sum, value);
}

// The per-session, per-day sums of the entries whose session `counts`.
template <typename Counts>
std::vector<SessionDay> sumsByDay(std::span<const UsageEntry> entries, const Calendar& calendar,
                                  const Counts& counts) {
    struct Day {
        double start;
        std::string text;
        std::unordered_map<SessionID, std::int64_t> sessions;
    };
    std::vector<Day> days;
    // Entries are in time order and most neighbours share a day, so the zone is consulted
    // once per day rather than once per entry.
    double dayStart = 0;
    double dayEnd = 0;
    Day* current = nullptr;
    for (const auto& entry : entries) {
        if (!counts(entry.session))
            continue;
        if (current == nullptr || entry.time < dayStart || !(entry.time < dayEnd)) {
            dayStart = calendar.startOfDay(entry.time);
            dayEnd = calendar.addingDays(1, entry.time).value_or(dayStart);
            auto found = std::find_if(days.begin(), days.end(),
                                      [&](const Day& day) { return day.start == dayStart; });
            if (found == days.end()) {
                days.push_back(Day{dayStart, calendar.format("yyyy-MM-dd", entry.time), {}});
                found = days.end() - 1;
            }
            current = &*found;
        }
        add(current->sessions[entry.session], entry.total());
    }
    std::vector<SessionDay> result;
    for (const auto& day : days) {
        for (const auto& [session, tokens] : day.sessions)
            result.push_back(SessionDay{session, day.text, day.start, tokens});
    }
    std::sort(result.begin(), result.end(), [](const SessionDay& a, const SessionDay& b) {
        if (a.session.text() != b.session.text())
            return a.session.text() < b.session.text();
        return a.dayStart < b.dayStart;
    });
    return result;
}

}  // namespace

std::vector<SessionDay> sessionDays(std::span<const UsageEntry> entries, const Calendar& calendar) {
    return sumsByDay(entries, calendar, [](SessionID) { return true; });
}

std::vector<SessionDay> sessionDays(std::span<const UsageEntry> entries, const Calendar& calendar,
                                    std::span<const SessionID> sessions) {
    if (sessions.empty())
        return {};
    // One flag per session number, so that each entry costs a look at one byte.
    std::uint32_t largest = 0;
    for (SessionID session : sessions)
        largest = std::max(largest, session.number());
    std::vector<char> chosen(std::size_t{largest} + 1, 0);
    for (SessionID session : sessions)
        chosen[session.number()] = 1;
    return sumsByDay(entries, calendar, [&chosen](SessionID session) {
        return session.number() < chosen.size() && chosen[session.number()] != 0;
    });
}

void addStored(UsageSnapshot& snapshot, const StoredUsage& stored, std::optional<double> firstEntry,
               double now, const Calendar& calendar) {
    add(snapshot.lifetimeTokens, stored.tokens);
    add(snapshot.lifetimeSessions, stored.sessions);
    if (stored.firstDayStart &&
        *stored.firstDayStart < calendar.startOfDay(firstEntry.value_or(now))) {
        snapshot.since = stored.firstMonth;
    }
    if (stored.days.empty())
        return;

    // The seven days as the logs and the stored sessions hold them together; a stored
    // day is matched by its date, as it was counted. Every figure of the seven days is then
    // of both: the days, today, their total, the busiest and the average.
    const std::array<double, 7> starts = SnapshotBuilder::dayStarts(now, calendar);
    std::array<std::int64_t, 7> days = snapshot.days;
    for (std::size_t k = 0; k < days.size(); ++k) {
        if (auto found = stored.days.find(calendar.format("yyyy-MM-dd", starts[k]));
            found != stored.days.end()) {
            add(days[k], found->second);
            if (k == days.size() - 1)
                add(snapshot.todayTokens, found->second);
        }
    }
    SnapshotBuilder::setSevenDays(snapshot, days, starts, calendar);
}

}  // namespace kelvara
