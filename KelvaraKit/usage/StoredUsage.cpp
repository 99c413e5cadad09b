#include "StoredUsage.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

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
    std::vector<SessionDay> days;
    // Entries are in time order and most neighbours share a day, so the zone is consulted
    // once per day rather than once per entry; consecutive entries mostly share a session.
    double dayStart = 0;
    double dayEnd = 0;
    std::int32_t day = 0;
    bool inDay = false;
    for (const auto& entry : entries) {
        if (!counts(entry.session))
            continue;
        if (!inDay || entry.time < dayStart || !(entry.time < dayEnd)) {
            day = static_cast<std::int32_t>(calendar.localDay(entry.time));
            dayStart = calendar.startOfLocalDay(day);
            dayEnd = calendar.startOfLocalDay(day + 1);
            inDay = true;
        }
        if (!days.empty() && days.back().session == entry.session && days.back().day == day)
            add(days.back().tokens, entry.total());
        else
            days.push_back(SessionDay{entry.session, day, entry.total()});
    }
    combine(days);
    return days;
}

}  // namespace

void combine(std::vector<SessionDay>& days) {
    std::sort(days.begin(), days.end(), [](const SessionDay& a, const SessionDay& b) {
        if (a.session.number() != b.session.number())
            return a.session.number() < b.session.number();
        return a.day < b.day;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < days.size(); ++i) {
        if (kept > 0 && days[kept - 1].session == days[i].session &&
            days[kept - 1].day == days[i].day) {
            add(days[kept - 1].tokens, days[i].tokens);
        } else {
            days[kept++] = days[i];
        }
    }
    days.resize(kept);
}

std::string dateOfDay(std::int32_t day) {
    // Days to a civil date (H. Hinnant's algorithm), in 64 bits so that no day overflows.
    std::int64_t z = std::int64_t{day} + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d));
    return text;
}

std::optional<std::int32_t> dayOfDate(std::string_view date) {
    int y = 0, m = 0, d = 0;
    if (date.size() != 10 || date[4] != '-' || date[7] != '-')
        return std::nullopt;
    auto digits = [&](std::size_t from, std::size_t count, int& value) {
        for (std::size_t i = from; i < from + count; ++i) {
            if (date[i] < '0' || date[i] > '9')
                return false;
            value = value * 10 + (date[i] - '0');
        }
        return true;
    };
    if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d) || m < 1 || m > 12 || d < 1 ||
        d > 31)
        return std::nullopt;
    const std::int64_t year = m <= 2 ? y - 1 : y;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int32_t>(era * 146097 + doe - 719468);
}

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
