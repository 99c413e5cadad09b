#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "SnapshotBuilder.hpp"
#include "StoredUsage.hpp"

namespace kelvara {
namespace {

// Sums per session and local day, across a day that lasts 25 hours in New York.
TEST(SessionDays, SumEachSessionPerLocalDay) {
    const auto newYork = *Calendar::named("America/New_York");
    // 2025-11-02 04:30Z is 00:30 EDT on the 2nd; 2025-11-03 04:30Z is 23:30 EST, still the 2nd.
    const std::vector<UsageEntry> entries = {
        {1762057800, "b", 1, 0, 0},     // 2025-11-02T04:30Z
        {1762061400, "a", 10, 0, 0},    // 2025-11-02T05:30Z
        {1762144200, "a", 100, 0, 0},   // 2025-11-03T04:30Z
        {1762146000, "a", 1000, 0, 0},  // 2025-11-03T05:00Z: 00:00 EST on the 3rd
    };
    const double second = newYork.startOfDay(1762057800);
    const double third = newYork.startOfDay(1762146000);
    EXPECT_EQ(third - second, 25 * 3600);
    const auto days = sessionDays(entries, newYork);
    ASSERT_EQ(days.size(), 3u);
    std::vector<std::tuple<std::string, std::string, std::int64_t>> dated;
    for (const auto& day : days)
        dated.emplace_back(std::string(day.session.text()), dateOfDay(day.day), day.tokens);
    std::sort(dated.begin(), dated.end());
    using Dated = decltype(dated);
    EXPECT_EQ(dated,
              (Dated{{"a", "2025-11-02", 110}, {"a", "2025-11-03", 1000}, {"b", "2025-11-02", 1}}));
    EXPECT_TRUE(std::is_sorted(days.begin(), days.end(), [](const auto& x, const auto& y) {
        return x.session.number() < y.session.number();
    })) << "by session number";
    EXPECT_EQ(sessionDays({}, newYork), std::vector<SessionDay>{});
}

// Day numbers and the dates the history file holds, both ways, across eras and leap days.
TEST(SessionDays, DatesAndDayNumbersAgree) {
    const Calendar utc = Calendar::utc();
    for (double time : {0.0, 951782400.0, 1709164800.0, -86400.0 * 800, 4102444800.0}) {
        const auto day = static_cast<std::int32_t>(utc.localDay(time));
        EXPECT_EQ(dateOfDay(day), utc.format("yyyy-MM-dd", time)) << time;
        EXPECT_EQ(dayOfDate(dateOfDay(day)), day) << time;
    }
    for (const char* bad : {"", "2025-13-01", "2025-1-01", "20x5-01-01", "2025-01-32"})
        EXPECT_EQ(dayOfDate(bad), std::nullopt) << bad;
}

// The stored sessions count in the all-time figures and in every figure of the seven days
// alike; a stored day outside the seven counts in the all-time ones only.
TEST(AddStored, CompletesTheAllTimeFiguresAndTheSevenDays) {
    const Calendar utc = Calendar::utc();
    const double now = 1763640000;  // Thursday 2025-11-20T12:00Z
    const std::vector<UsageEntry> entries = {{1763632800, "today", 300, 0, 0}};
    const UsageSnapshot logs =
        SnapshotBuilder::make(ToolID::claudeCode, entries, std::nullopt, now, utc);

    UsageSnapshot same = logs;
    addStored(same, StoredUsage{}, entries.front().time, now, utc);
    EXPECT_EQ(same, logs) << "nothing stored beyond the logs";

    StoredUsage stored;
    stored.tokens = 5000;
    stored.sessions = 2;
    stored.days = {{"2025-11-18", 4000}, {"2025-11-20", 50}, {"2025-10-01", 1000}};
    stored.firstDayStart = 1759276800;  // 2025-10-01
    stored.firstMonth = "Oct_2025";
    UsageSnapshot merged = logs;
    addStored(merged, stored, entries.front().time, now, utc);
    EXPECT_EQ(merged.lifetimeTokens, 5300);
    EXPECT_EQ(merged.lifetimeSessions, 3);
    EXPECT_EQ(merged.since, "Oct_2025");
    EXPECT_EQ(merged.days, (std::array<std::int64_t, 7>{0, 0, 0, 0, 4000, 0, 350}));
    EXPECT_EQ(merged.weekTokens, 4350);
    EXPECT_EQ(merged.todayTokens, 350);
    EXPECT_EQ(merged.busiestDay, "Tue");
    EXPECT_EQ(merged.dailyAverage, 4350 / 2);
    EXPECT_EQ(merged.todaySessions, logs.todaySessions);

    // A first day later than the logs' first entry leaves `since` to the logs.
    stored.firstDayStart = now;
    stored.firstMonth = "Dec_2025";
    stored.days.clear();
    UsageSnapshot later = logs;
    addStored(later, stored, entries.front().time, now, utc);
    EXPECT_EQ(later.since, logs.since);
}

}  // namespace
}  // namespace kelvara
