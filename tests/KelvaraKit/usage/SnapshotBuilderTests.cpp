/*
 * Builds usage snapshots from small lists of token entries, given oldest first, and compares the
 * figures with sums worked out by hand. The current moment and the calendar are passed in, so the
 * expected values stay fixed. The seven-day array runs from the oldest day at index 0 to today at
 * index 6. The short window comes from reported limits when there are some and is otherwise
 * estimated from five-hour blocks, except for tools that record no limits; a reset time of -1
 * means there is no running window to count down. The last test checks the calendar that the day
 * figures rest on.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Calendar.hpp"
#include "SnapshotBuilder.hpp"
#include "UsageHistory.hpp"

namespace kelvara {
namespace {

using Days = std::array<std::int64_t, 7>;

// The block rule over the entries due as of `now`, as the snapshot applies it.
SnapshotBuilder::EstimatedWindow estimatedWindow(std::span<const UsageEntry> entries, double now) {
    // Feeding and closing use the same `now`: due() drops later entries first, and result() then
    // decides whether the last block is still open at that moment.
    SnapshotBuilder::BlockTracker blocks;
    for (const auto& entry : SnapshotBuilder::due(entries, now))
        blocks.feed(entry);
    return blocks.result(now);
}

// Built on first use and shared by the tests, so the reference stays valid for the whole run.
const Calendar& utc() {
    static Calendar calendar = Calendar::utc();
    return calendar;
}

// 2026-01-14 12:00:00 UTC, a Wednesday.
constexpr double wednesdayNoon = 1768392000;
constexpr double day = 86400;
// Midnight UTC of the same day. Entries are placed relative to it, so `todayStart - day` is
// Tuesday 00:00 and `todayStart - 1` is the last second of Tuesday.
constexpr double todayStart = wednesdayNoon - 12 * 3600;

// The three numbers are total, output and cache-read tokens, in that order. Output and cache reads
// are not added to the total: an entry of 100 with 7 output still counts as 100.
UsageEntry entry(double time, const char* session, std::int64_t total, std::int64_t output = 0,
                 std::int64_t cacheRead = 0) {
    return UsageEntry{time, session, total, output, cacheRead};
}

// With no entries, the start month falls back to the month of `now`, and percentages stay absent
// instead of becoming 0, because 0 would claim that a limit had been reported. The seven zero days
// tie, which makes the oldest one the busiest.
TEST(SnapshotBuilder, EmptyHistoryGivesTheInitialFigures) {
    auto s = SnapshotBuilder::make(ToolID::codex, {}, std::nullopt, wednesdayNoon, utc());
    EXPECT_EQ(s.tool, ToolID::codex);
    EXPECT_EQ(s.days, (Days{0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.lifetimeTokens, 0);
    EXPECT_EQ(s.weekTokens, 0);
    EXPECT_EQ(s.dailyAverage, 0);
    EXPECT_FALSE(s.lastActivity);
    EXPECT_EQ(s.windowResetsIn, -1);
    EXPECT_EQ(s.weekResetsIn, -1);
    EXPECT_FALSE(s.windowUsedPercent);
    EXPECT_FALSE(s.weekUsedPercent);
    EXPECT_EQ(s.since, "Jan_2026");
    EXPECT_EQ(s.busiestDay, "Thu");  // six days before Wednesday
}

TEST(SnapshotBuilder, DailyFiguresWeekAndAverage) {
    std::vector<UsageEntry> entries = {
        entry(todayStart - 2 * day + 100, "a", 100, 7),
        entry(todayStart + 60, "b", 120, 20),
        entry(todayStart + 120, "c", 180, 30),
    };
    auto s = SnapshotBuilder::make(ToolID::claudeCode, entries, std::nullopt, wednesdayNoon, utc());
    EXPECT_EQ(s.days, (Days{0, 0, 0, 0, 100, 0, 300}));
    EXPECT_EQ(s.weekTokens, 400);
    // The average divides by the days that have usage, not by seven: 400 tokens over Monday and
    // Wednesday give 200.
    EXPECT_EQ(s.dailyAverage, 200);
    EXPECT_EQ(s.busiestDay, "Wed");
    EXPECT_EQ(s.todayTokens, 300);
    EXPECT_EQ(s.todayOutput, 50);
    EXPECT_EQ(s.todaySessions, 2);
    EXPECT_EQ(s.lifetimeSessions, 3);
    EXPECT_EQ(s.lifetimeTokens, 400);
    EXPECT_EQ(s.lastActivity, todayStart + 120);
}

// Sunday and Tuesday both hold 50 tokens. A later day has to be strictly larger to take over, so
// Sunday stays the busiest.
TEST(SnapshotBuilder, TiesGoToTheOlderDay) {
    std::vector<UsageEntry> entries = {
        entry(todayStart - 3 * day, "a", 50),
        entry(todayStart - day, "a", 50),
    };
    auto s = SnapshotBuilder::make(ToolID::claudeCode, entries, std::nullopt, wednesdayNoon, utc());
    EXPECT_EQ(s.busiestDay, "Sun");
}

// A day includes its first second and ends just before the next midnight, and an entry dated
// exactly `now` is already due. Today is therefore 100 + 1000 = 1100, while the lifetime total
// also takes the 1000 from before the week: 1000 + 1 + 10 + 100 + 1000 = 2111.
TEST(SnapshotBuilder, DayBoundaries) {
    double sixDaysAgo = todayStart - 6 * day;
    std::vector<UsageEntry> entries = {
        entry(sixDaysAgo - 1, "old", 1000),  // before the week: lifetime only
        entry(sixDaysAgo, "w", 1),
        entry(todayStart - 1, "w", 10),   // last second of yesterday
        entry(todayStart, "w", 100),      // first second of today
        entry(wednesdayNoon, "w", 1000),  // now itself
    };
    auto s = SnapshotBuilder::make(ToolID::claudeCode, entries, std::nullopt, wednesdayNoon, utc());
    EXPECT_EQ(s.days, (Days{1, 0, 0, 0, 0, 10, 1100}));
    EXPECT_EQ(s.lifetimeTokens, 2111);
    EXPECT_EQ(s.since, "Jan_2026");
}

TEST(SnapshotBuilder, EntriesDatedAfterNowCountNowhereUntilTheirTimeHasCome) {
    const double ahead = wednesdayNoon + 30 * day;
    std::vector<UsageEntry> entries = {
        entry(wednesdayNoon - 600, "past", 100, 10, 1),
        entry(wednesdayNoon + 1, "soon", 20, 2, 2),
        entry(ahead, "ahead", 3, 3, 3),
    };
    RateLimits reported{RateLimit{10, 18000, wednesdayNoon + 3600}, std::nullopt,
                        wednesdayNoon - 60};
    // Runs once without limits and once with them, since the estimated and the reported window are
    // worked out differently and both must leave out the two later entries.
    for (const auto& limits : {std::optional<RateLimits>(), std::optional(reported)}) {
        auto s = SnapshotBuilder::make(ToolID::codex, entries, limits, wednesdayNoon, utc());
        EXPECT_EQ(s.lifetimeTokens, 100);
        EXPECT_EQ(s.lifetimeSessions, 1);
        EXPECT_EQ(s.days, (Days{0, 0, 0, 0, 0, 0, 100}));
        EXPECT_EQ(s.todaySessions, 1);
        EXPECT_EQ(s.sessionTokens, 100);  // the current session is the newest due entry's
        EXPECT_EQ(s.sessionCacheRead, 1);
        EXPECT_EQ(s.lastActivity, wednesdayNoon - 600);
        EXPECT_EQ(s.windowTokens, 100);
        EXPECT_EQ(s.windowResetsIn, limits ? 3600 : 4 * 3600);  // the estimated block: 11:00-16:00
    }
    EXPECT_EQ(estimatedWindow(entries, wednesdayNoon).tokens, 100);

    // Their time has come: they count like any other.
    auto s = SnapshotBuilder::make(ToolID::codex, entries, std::nullopt, ahead, utc());
    EXPECT_EQ(s.lifetimeTokens, 123);
    EXPECT_EQ(s.sessionTokens, 3);
    EXPECT_EQ(s.lastActivity, ahead);
    EXPECT_EQ(s.windowTokens, 3);
    // One second later the second entry is due, so the reported window from 08:00 to 13:00 holds
    // 100 + 20; the entry 30 days ahead still stays out.
    EXPECT_EQ(SnapshotBuilder::make(ToolID::codex, entries, reported, wednesdayNoon + 1, utc())
                  .windowTokens,
              120);
}

// Session A resumes after B, so its entry from 30 days ago counts again: 10 + 30 = 40 tokens, with
// output and cache reads summed the same way. Grouping by neighbouring entries or by day would
// give 30.
TEST(SnapshotBuilder, CurrentSessionIsTheNewestEntrysAcrossAllDates) {
    std::vector<UsageEntry> entries = {
        entry(todayStart - 30 * day, "A", 10, 1, 5),
        entry(todayStart - day, "B", 20, 2, 6),
        entry(todayStart + 10, "A", 30, 3, 7),
    };
    auto s = SnapshotBuilder::make(ToolID::claudeCode, entries, std::nullopt, wednesdayNoon, utc());
    EXPECT_EQ(s.sessionTokens, 40);
    EXPECT_EQ(s.sessionOutput, 4);
    EXPECT_EQ(s.sessionCacheRead, 12);
    EXPECT_EQ(s.since, "Dec_2025");
}

// 10:20 and 14:59 UTC on 2026-01-14, and the block end at 15:00.
constexpr double at1020 = todayStart + 10 * 3600 + 20 * 60;
constexpr double at1459 = todayStart + 14 * 3600 + 59 * 60;
constexpr double at1500 = todayStart + 15 * 3600;

TEST(SnapshotBuilder, EstimatedWindowBlocks) {
    // A block starts at the full hour of its first entry, here 10:00 for 10:20, and lasts five
    // hours. At 14:59:30 it has 30 seconds left; at 15:00 exactly it is closed and its tokens no
    // longer count.
    std::vector<UsageEntry> oneBlock = {entry(at1020, "s", 5), entry(at1459, "s", 5)};
    EXPECT_EQ(estimatedWindow(oneBlock, at1459 + 30),
              (SnapshotBuilder::EstimatedWindow{10, 30, at1500}));
    EXPECT_EQ(estimatedWindow(oneBlock, at1500), (SnapshotBuilder::EstimatedWindow{0, -1}));

    // These entries are 4 h 50 min apart, less than a full gap, so the second block starts because
    // the first ended at 15:00. It runs from 15:00 to 20:00, which at 16:00 leaves 14400 seconds.
    std::vector<UsageEntry> twoBlocks = {entry(at1020, "s", 5), entry(at1500 + 600, "s", 7)};
    EXPECT_EQ(estimatedWindow(twoBlocks, at1500 + 3600),
              (SnapshotBuilder::EstimatedWindow{7, 14400, at1500 + 18000}));

    // A gap of five hours inside what would otherwise be one block also starts a new one.
    std::vector<UsageEntry> gap = {entry(todayStart, "s", 1), entry(todayStart + 1, "s", 2),
                                   entry(todayStart + 1 + 18000, "s", 4)};
    EXPECT_EQ(estimatedWindow(gap, todayStart + 18002).tokens, 4);

    EXPECT_EQ(estimatedWindow({}, wednesdayNoon),
              (SnapshotBuilder::EstimatedWindow{0, -1, std::nullopt}));
}

TEST(SnapshotBuilder, BusiestFiveHourBlockOfAnEstimatedWindow) {
    // Blocks of 12, then 30 (the busiest, long closed), then the current one of 4.
    std::vector<UsageEntry> entries = {
        entry(todayStart - 2 * day, "a", 5), entry(todayStart - 2 * day + 60, "a", 7),
        entry(todayStart - day, "b", 10), entry(todayStart - day + 3600, "b", 20),
        entry(wednesdayNoon - 600, "c", 4)};
    // The maximum is taken over closed blocks as well as the open one: the largest of 12, 30 and 4
    // is 30, while the current window holds just the 4.
    UsageSnapshot estimated =
        SnapshotBuilder::make(ToolID::codex, entries, std::nullopt, wednesdayNoon, utc());
    EXPECT_EQ(estimated.windowTokens, 4);
    EXPECT_EQ(estimated.busiestWindowTokens, 30);

    // With a reported window there is nothing to measure against.
    RateLimits limits{RateLimit{10, 18000, wednesdayNoon + 600}, std::nullopt, wednesdayNoon};
    EXPECT_EQ(SnapshotBuilder::make(ToolID::codex, entries, limits, wednesdayNoon, utc())
                  .busiestWindowTokens,
              0);
}

TEST(SnapshotBuilder, AToolThatRecordsNoLimitsHasNoWindowAtAll) {
    // The same entries as a window-estimating tool's, incrementally as well as in one pass.
    std::vector<UsageEntry> entries = {entry(todayStart - day, "b", 10),
                                       entry(wednesdayNoon - 600, "c", 4)};
    // The history is filled once and then asked on behalf of both tools, so the tool affects the
    // snapshot and not what is stored.
    UsageHistory history;
    history.add(entries);
    for (ToolID tool : {ToolID::pi, ToolID::openCode}) {
        for (const UsageSnapshot& s :
             {SnapshotBuilder::make(tool, entries, std::nullopt, wednesdayNoon, utc()),
              history.snapshot(tool, std::nullopt, wednesdayNoon, utc())}) {
            EXPECT_EQ(s.windowTokens, 0);
            EXPECT_EQ(s.windowResetsIn, -1);
            EXPECT_EQ(s.busiestWindowTokens, 0);
            EXPECT_FALSE(s.windowUsedPercent);
            EXPECT_EQ(s.todayTokens, 4);
            EXPECT_EQ(s.lifetimeTokens, 14);
        }
    }
    // The control case: the same entries give Codex a window of 4, so the zeros above come from
    // the tool and not from the data.
    EXPECT_EQ(SnapshotBuilder::make(ToolID::codex, entries, std::nullopt, wednesdayNoon, utc())
                  .windowTokens,
              4);
}

// Values are rounded to the nearest whole percent and kept within 0 to 100. The row 42.5 expects
// 43, which rounding halves to even would miss with 42. No entries are needed, because the
// percentages come from the limits alone.
TEST(SnapshotBuilder, ReportedWindowPercentagesRoundAndClamp) {
    struct Case {
        double used;
        std::int64_t expected;
    };
    for (auto c : {Case{42.5, 43}, Case{42.4, 42}, Case{-3, 0}, Case{130, 100}, Case{-0.5, 0},
                   Case{99.5, 100}}) {
        RateLimits limits{RateLimit{c.used, 18000, wednesdayNoon + 100},
                          RateLimit{c.used, 604800, wednesdayNoon + 100}, wednesdayNoon};
        auto s = SnapshotBuilder::make(ToolID::codex, {}, limits, wednesdayNoon, utc());
        EXPECT_EQ(s.windowUsedPercent, c.expected) << c.used;
        EXPECT_EQ(s.weekUsedPercent, c.expected) << c.used;
    }
}

TEST(SnapshotBuilder, ReportedWindowTokensAndResetTimes) {
    std::vector<UsageEntry> entries = {
        entry(wednesdayNoon - 5 * 3600 - 1, "s", 1000),  // before the window began
        entry(wednesdayNoon - 3600, "s", 20),
        entry(wednesdayNoon - 60, "s", 3),
    };
    RateLimits limits{RateLimit{10, 18000, wednesdayNoon + 90.9}, std::nullopt, wednesdayNoon};
    auto s = SnapshotBuilder::make(ToolID::codex, entries, limits, wednesdayNoon, utc());
    // The countdown drops the fraction, 90.9 to 90, while the reset moment below keeps it.
    EXPECT_EQ(s.windowResetsIn, 90);
    EXPECT_EQ(s.windowResetsAt, wednesdayNoon + 90.9);  // the moment itself, for the faces
    // The window began at resetsAt - 5 h = now - 4:58:29.1, so the first entry is outside.
    EXPECT_EQ(s.windowTokens, 23);
    EXPECT_EQ(s.weekResetsIn, -1);
    EXPECT_FALSE(s.weekResetsAt);
    EXPECT_FALSE(s.weekUsedPercent);
}

// A reset time equal to `now` counts as passed, as the weekly limit shows. The percentage becomes
// 0 rather than absent, and the window is not replaced by an estimate, which would have counted
// the 500 tokens from a minute ago.
TEST(SnapshotBuilder, ReportedWindowsThatHaveAlreadyReset) {
    std::vector<UsageEntry> entries = {entry(wednesdayNoon - 60, "s", 500)};
    RateLimits limits{RateLimit{80, 18000, wednesdayNoon - 1}, RateLimit{50, 604800, wednesdayNoon},
                      wednesdayNoon - 100};
    auto s = SnapshotBuilder::make(ToolID::codex, entries, limits, wednesdayNoon, utc());
    EXPECT_EQ(s.windowUsedPercent, 0);
    EXPECT_EQ(s.windowTokens, 0);
    EXPECT_EQ(s.windowResetsIn, -1);
    EXPECT_EQ(s.weekUsedPercent, 0);
    EXPECT_EQ(s.weekResetsIn, -1);
    EXPECT_FALSE(s.windowResetsAt);
    EXPECT_FALSE(s.weekResetsAt);
}

// Each window is handled on its own: the missing short one is estimated as the 10:00 to 15:00
// block and has no percentage, while the reported week keeps its figures, 12.5 rounded to 13 and
// 7200 - 30 = 7170 seconds left.
TEST(SnapshotBuilder, OnlyALongWindowReportedEstimatesTheShortOne) {
    std::vector<UsageEntry> entries = {entry(at1020, "s", 5), entry(at1459, "s", 5)};
    RateLimits limits{std::nullopt, RateLimit{12.5, 604800, at1459 + 7200}, at1459};
    auto s = SnapshotBuilder::make(ToolID::codex, entries, limits, at1459 + 30, utc());
    EXPECT_EQ(s.windowTokens, 10);
    EXPECT_EQ(s.windowResetsIn, 30);
    EXPECT_EQ(s.windowResetsAt, at1500);  // the estimated block's end
    EXPECT_FALSE(s.windowUsedPercent);
    EXPECT_EQ(s.weekUsedPercent, 13);
    EXPECT_EQ(s.weekResetsIn, 7170);
    EXPECT_EQ(s.weekResetsAt, at1459 + 7200);
}

// Days in New York around the 2026 daylight-saving changes. Expected instants were
// computed independently from the zone rules (local midnight in EST = 05:00Z, EDT = 04:00Z).
struct DstCase {
    const char* name;
    double now;
    double entryTime;
    // Index into the seven days, where 6 is the day of `now`: with now on 10 March, 7 March is 3.
    std::size_t expectedDay;
};

TEST(SnapshotBuilder, LocalDaysAcrossDaylightSavingChanges) {
    auto newYork = Calendar::named("America/New_York");
    // Stops the test here if the zone is not found, because the optional is dereferenced below.
    ASSERT_TRUE(newYork);
    const DstCase cases[] = {
        // 2026-03-08 has 23 hours. Now: Tue 2026-03-10 12:00 EDT.
        {"23h day: 7 Mar 23:30 EST is 7 Mar", 1773158400, 1772944200, 3},
        {"23h day: 8 Mar 00:00 EST is 8 Mar", 1773158400, 1772946000, 4},
        {"23h day: 8 Mar 23:30 EDT is 8 Mar", 1773158400, 1773027000, 4},
        {"23h day: 9 Mar 00:00 EDT is 9 Mar", 1773158400, 1773028800, 5},
        // 2026-11-01 has 25 hours. Now: Tue 2026-11-03 12:00 EST.
        {"25h day: 1 Nov 00:30 EDT is 1 Nov", 1793725200, 1793507400, 4},
        {"25h day: 31 Oct 23:30 EDT is 31 Oct", 1793725200, 1793503800, 3},
        {"25h day: 1 Nov 23:30 EST is 1 Nov", 1793725200, 1793593800, 4},
        {"25h day: 2 Nov 00:00 EST is 2 Nov", 1793725200, 1793595600, 5},
    };
    for (const auto& c : cases) {
        std::vector<UsageEntry> entries = {entry(c.entryTime, "s", 1)};
        auto s = SnapshotBuilder::make(ToolID::claudeCode, entries, std::nullopt, c.now, *newYork);
        // The braces set all seven days to zero, so the comparison also catches tokens that landed
        // on a wrong day.
        Days expected{};
        expected[c.expectedDay] = 1;
        EXPECT_EQ(s.days, expected) << c.name;
    }
    // The week starts at local midnight six days back, not 6 × 24 h before today's start.
    std::vector<UsageEntry> weekStart = {entry(1772600400 - 1, "s", 1), entry(1772600400, "s", 2)};
    // Today starts at 1773115200, and six times 86400 seconds earlier is 3 March 23:00 EST. A week
    // counted that way would include the entry one second before midnight and give 3 instead of 2.
    auto s =
        SnapshotBuilder::make(ToolID::claudeCode, weekStart, std::nullopt, 1773158400, *newYork);
    EXPECT_EQ(s.days, (Days{2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.busiestDay, "Wed");
}

// Kolkata is five and a half hours ahead of UTC, so one instant can differ in hour, weekday and
// month, and midnight does not fall on a full UTC hour. An unknown zone name gives an empty
// result.
TEST(Calendar, ZonesAndFormatting) {
    EXPECT_FALSE(Calendar::named("Not/AZone"));
    auto kolkata = Calendar::named("Asia/Kolkata");
    ASSERT_TRUE(kolkata);
    // 2026-01-31 20:00 UTC is already 1 Feb 01:30 in Kolkata.
    double t = 1769889600;
    EXPECT_EQ(kolkata->format("MMM_yyyy", t), "Feb_2026");
    EXPECT_EQ(utc().format("MMM_yyyy", t), "Jan_2026");
    EXPECT_EQ(kolkata->format("EEE", t), "Sun");
    EXPECT_EQ(utc().format("EEE", t), "Sat");
    EXPECT_EQ(kolkata->startOfDay(t), 1769884200);  // 1 Feb 00:00 IST = 31 Jan 18:30 UTC
    EXPECT_EQ(kolkata->addingDays(-1, 1769884200), 1769797800);
}

}  // namespace
}  // namespace kelvara
