/*
 * Checks the texts, levels and moments that the tray, the bar and the cards show. Each test builds
 * usage snapshots relative to one fixed moment, passes them through Readout::make, and reads
 * either the per-tool readouts or the fields that cover all tools. Because the current time is an
 * argument, the expected clock times can be written out in full. The fixture has to set the time
 * zone before a readout is made, since those texts depend on it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "Readout.hpp"

namespace kelvara {
namespace {

// 2026-12-18 14:02 UTC, a Friday; the texts are on the C library's clock, set to UTC.
constexpr double now = 1797602520;

class ReadoutTest : public ::testing::Test {
protected:
    // The 1 overwrites a TZ the machine already has, and tzset makes the C library take up the
    // change. With another zone, expected texts such as 17:32 would be shifted.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// Cases fill this by position: five-hour percent, its reset, weekly percent, its reset. An empty
// {} leaves a value absent, which is not the same as 0: an absent percent means the tool reports
// no such limit.
struct Limits {
    std::optional<std::int64_t> window;
    std::optional<double> windowResetsIn;  // seconds from now; none: passed or unknown
    std::optional<std::int64_t> week;
    std::optional<double> weekResetsIn;
};

UsageSnapshot snapshot(ToolID tool, Limits limits, std::int64_t today = 0,
                       std::int64_t windowTokens = 0, std::int64_t busiest = 0) {
    // Seconds from now become absolute moments here, as a snapshot stores them. An absent reset
    // leaves the snapshot's field untouched.
    UsageSnapshot s(tool);
    s.windowUsedPercent = limits.window;
    if (limits.windowResetsIn)
        s.windowResetsAt = now + *limits.windowResetsIn;
    s.weekUsedPercent = limits.week;
    if (limits.weekResetsIn)
        s.weekResetsAt = now + *limits.weekResetsIn;
    s.todayTokens = today;
    s.windowTokens = windowTokens;
    s.busiestWindowTokens = busiest;
    return s;
}

// Cases that go through this helper get the default wording, which shows what is left. Tests of
// the other wording call Readout::make themselves.
Readout readout(std::vector<UsageSnapshot> snapshots, Thresholds thresholds = {}) {
    return Readout::make(std::move(snapshots), thresholds, now, Calendar::utc());
}

TEST_F(ReadoutTest, EachLimitsLevelAndTheToolsNearestLimit) {
    using W = LimitWindow;
    struct Case {
        const char* name;
        Limits limits;
        std::optional<W> nearest;
        Severity severity;
    };
    // The nearest limit is the one with the higher used percent, and the tool takes its level from
    // it. Under the default thresholds 37 is normal, 85 a warning and 96 critical.
    const Case cases[] = {
        {"none", {}, std::nullopt, Severity::normal},
        {"the window alone", {37, 600, {}, {}}, W::fiveHour, Severity::normal},
        {"the week alone", {{}, {}, 85, 9000}, W::weekly, Severity::warning},
        {"the week is nearer", {37, 600, 85, 9000}, W::weekly, Severity::warning},
        {"the window is nearer", {96, 600, 85, 9000}, W::fiveHour, Severity::critical},
        // Both used up: the week holds the user up longer.
        {"a tie", {100, 600, 100, 9000}, W::weekly, Severity::critical},
        // A window past its reset reads 0% with no reset time; the other one wins.
        {"a passed window", {0, {}, 12, 9000}, W::weekly, Severity::normal},
    };
    for (const auto& c : cases) {
        const ToolReadout tool = readout({snapshot(ToolID::codex, c.limits)}).tools.front();
        EXPECT_EQ(tool.nearestLimit, c.nearest) << c.name;
        EXPECT_EQ(tool.severity, c.severity) << c.name;
        EXPECT_EQ(tool.fiveHourLimit.has_value(), c.limits.window.has_value()) << c.name;
        EXPECT_EQ(tool.weeklyLimit.has_value(), c.limits.week.has_value()) << c.name;
    }
    // The thresholds are the user's; a used-up limit is critical whatever they say.
    const ToolReadout custom =
        readout({snapshot(ToolID::codex, {60, 600, 100, 9000})}, {50, 70}).tools.front();
    // 60 lies between the custom thresholds of 50 and 70, so it is a warning here, while under the
    // defaults it would be normal.
    EXPECT_EQ(custom.fiveHourLimit->severity, Severity::warning);
    EXPECT_EQ(
        readout({snapshot(ToolID::codex, {100, 600, {}, {}})}, {150, 200}).tools.front().severity,
        Severity::critical);
}

// Reset times stay the moments the tool reported; their texts are of the readout's now.
TEST_F(ReadoutTest, ResetsAndPaceAreAbsoluteMoments) {
    const ToolReadout tool =
        readout({snapshot(ToolID::codex, {84, 12600.5, 58, 4 * 86400 - 4 * 3600 - 50 * 60})})
            .tools.front();
    ASSERT_TRUE(tool.fiveHourLimit && tool.weeklyLimit);
    // The half second survives in the stored moment, while the texts drop it: 14:02 plus 3 h 30
    // min reads 17:32.
    EXPECT_EQ(tool.fiveHourLimit->resetsAt, now + 12600.5);
    EXPECT_EQ(tool.fiveHourLimit->resetsAtText, "17:32");
    EXPECT_EQ(tool.fiveHourLimit->resetsInText, "3h 30m");
    // An hour and a half in, 84% used: the rest goes in 17 minutes.
    ASSERT_TRUE(tool.fiveHourLimit->runsOutAt);
    // 5,399.5 of the window's 18,000 seconds have passed. The remaining 16% last 5,399.5 x 16 /
    // 84, about 1,029 seconds or 17 minutes, which from 14:02 gives 14:19.
    EXPECT_EQ(tool.fiveHourLimit->runsOutAtText, "14:19");
    // The reset is 3 days, 19 hours and 10 minutes away. A moment on another day carries its
    // weekday, and the time remaining is cut to days and hours, which drops the 10 minutes.
    EXPECT_EQ(tool.weeklyLimit->resetsAtText, "Tue 09:12");
    EXPECT_EQ(tool.weeklyLimit->resetsInText, "3d 19h");
    // 58% in the 3 days 5 hours so far: the rest goes in 2 days 7 hours, before the reset.
    EXPECT_EQ(tool.weeklyLimit->runsOutAtText, "Sun 21:40");

    // A limit that is already used up has no moment at which it will run out, so only its reset is
    // left to show.
    const ToolReadout usedUp = readout({snapshot(ToolID::codex, {100, 600, {}, {}})}).tools.front();
    EXPECT_FALSE(usedUp.fiveHourLimit->runsOutAt);
    EXPECT_EQ(usedUp.fiveHourLimit->resetsAtText, "14:12");
}

TEST_F(ReadoutTest, StaleLimitsSayWhenTheyWereObservedAndSessionsWhetherTheyAreCurrent) {
    struct Case {
        const char* name;
        bool limits;
        std::optional<double> observedAgo;
        std::string asOf;
    };
    // The note on age appears only for limits that are old enough: an hour counts, five minutes do
    // not. Ten days back a clock time would mislead, so the text becomes a date. Without any limit
    // percent there is nothing to date, even if an observation time is set.
    const Case cases[] = {
        {"an hour old", true, 3600, "13:02"},
        {"five minutes old", true, 300, ""},
        {"ten days old", true, 10 * 86400, "8 Dec 2026"},
        {"never observed", true, std::nullopt, ""},
        {"an estimated window", false, 3600, ""},
    };
    for (const auto& c : cases) {
        UsageSnapshot s =
            snapshot(ToolID::claudeCode, c.limits ? Limits{40, 600, 12, 9000} : Limits{});
        if (c.observedAgo)
            s.limitsObservedAt = now - *c.observedAgo;
        const ToolReadout tool = readout({s}).tools.front();
        EXPECT_EQ(tool.limitsAsOfText, c.asOf) << c.name;
        // The moment and its text have to appear together; a moment kept without text would leave
        // a face with half the note.
        EXPECT_EQ(tool.limitsAsOf.has_value(), !c.asOf.empty()) << c.name;
    }

    // A session is current for less than five hours after its last activity. The boundary is
    // exclusive: one second short of five hours still counts, exactly five hours does not.
    for (auto [ago, current] : {std::pair{600.0, true},
                                {5 * 3600.0 - 1, true},
                                {5 * 3600.0, false},
                                {30 * 3600.0, false}}) {
        UsageSnapshot s(ToolID::codex);
        s.lastActivity = now - ago;
        EXPECT_EQ(readout({s}).tools.front().sessionIsCurrent, current) << ago;
    }
    // A tool without recorded activity counts as current, so an absent time is not treated as a
    // very old one.
    EXPECT_TRUE(readout({UsageSnapshot(ToolID::codex)}).tools.front().sessionIsCurrent)
        << "no session yet";
}

TEST_F(ReadoutTest, TheSevenDaysByOneRule) {
    UsageSnapshot s(ToolID::codex);
    // Oldest day first, today last: with now on a Friday the names run from Sat to Fri. 900 occurs
    // at positions 2 and 4, and the earlier one is chosen.
    s.days = {100, 0, 900, 300, 900, 50, 200};
    ToolReadout tool = readout({s}).tools.front();
    EXPECT_EQ(tool.busiestDay, 2u) << "the oldest of equal days";
    EXPECT_TRUE(tool.hasBusiestDay);
    EXPECT_EQ(tool.dayNames,
              (std::array<std::string, 7>{"Sat", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri"}));
    // A position alone cannot say that no day had tokens, so this flag has to be checked before
    // busiestDay is used.
    EXPECT_FALSE(readout({UsageSnapshot(ToolID::codex)}).tools.front().hasBusiestDay);
}

TEST_F(ReadoutTest, TheTraysGaugeIsTheNearestLimitAmongTheTools) {
    struct Case {
        const char* name;
        std::vector<UsageSnapshot> snapshots;
        std::optional<double> level;
        Severity severity;
    };
    const ToolID cc = ToolID::claudeCode;
    const ToolID cx = ToolID::codex;
    // Used percents become a level from 0 to 1, and the highest among all tools wins, so 91 gives
    // 0.91 even when it belongs to the second tool. If no tool has a limit, the first one's window
    // tokens are set against its busiest window: 250 / 1,000 is 0.25, and 1 / 3 is cut to 0.33.
    // That needs a window with a reset time; without one the level is 0. Only an empty list gives
    // no level.
    const std::vector<Case> cases = {
        {"nothing yet", {}, std::nullopt, Severity::normal},
        {"one tool's window", {snapshot(cx, {50, 600, {}, {}})}, 0.5, Severity::normal},
        {"its week is nearer", {snapshot(cx, {50, 600, 85, 9000})}, 0.85, Severity::warning},
        {"another tool than the home tool is nearer",
         {snapshot(cc, {}, 100), snapshot(cx, {91, 600, {}, {}})},
         0.91,
         Severity::warning},
        {"critical",
         {snapshot(cc, {96, 60, {}, {}}), snapshot(cx, {91, 600, {}, {}})},
         0.96,
         Severity::critical},
        {"used up", {snapshot(cx, {100, 60, {}, {}})}, 1.0, Severity::critical},
        {"weekly only", {snapshot(cx, {{}, {}, 62, 86400})}, 0.62, Severity::normal},
        {"no limit: the home tool's window against its busiest block",
         {snapshot(cc, {{}, 600, {}, {}}, 0, 250, 1000), snapshot(cx, {})},
         0.25,
         Severity::normal},
        {"in steps of a hundredth",
         {snapshot(cc, {{}, 600, {}, {}}, 0, 1, 3)},
         0.33,
         Severity::normal},
        {"no limit and no active window", {snapshot(cc, {}, 5, 0, 1000)}, 0.0, Severity::normal},
    };
    for (const auto& c : cases) {
        const Readout r = readout(c.snapshots);
        // ASSERT ends the test on a mismatch, so the level below is not dereferenced when it is
        // absent.
        ASSERT_EQ(r.gaugeLevel.has_value(), c.level.has_value()) << c.name;
        if (c.level) {
            EXPECT_NEAR(*r.gaugeLevel, *c.level, 1e-9) << c.name;
        }
        EXPECT_EQ(r.gaugeSeverity, c.severity) << c.name;
    }
}

// Every face words a limit the one way the user chose, the binding limit first.
TEST_F(ReadoutTest, TheTraysAndTheBarsLines) {
    constexpr LimitWording left = LimitWording::left;
    constexpr LimitWording used = LimitWording::used;
    struct Case {
        UsageSnapshot snapshot;
        LimitWording wording;
        std::string tray;
        std::string bar;
    };
    // 4 h 38 min after 14:02 is 18:40, and five days after Friday is Wednesday. With 91% against
    // 38%, the five-hour limit leads in both lines.
    const UsageSnapshot critical = snapshot(ToolID::codex, {91, 4 * 3600 + 38 * 60, 38, 5 * 86400});
    const UsageSnapshot weekUsedUp = snapshot(ToolID::codex, {20, 600, 100, 86400});
    const UsageSnapshot weekOnly =
        snapshot(ToolID::codex, {{}, {}, 62, 4 * 86400 - 4 * 3600 - 50 * 60});
    // The tray gives the reset of the leading limit only, while the bar gives one for each limit.
    // A used-up limit makes the tray say until when the user is blocked; the bar keeps its percent
    // form, with 0% left or 100% used. The wording changes the percentages but not the order. A
    // tool without limits falls back to its tokens of today.
    const Case cases[] = {
        {critical, left, "Codex: 9% of the 5-hour limit left, resets 18:40 · week 62% left",
         "Codex: 5-hour 9% left, resets 18:40 · week 62% left, resets Wed 14:02"},
        {critical, used, "Codex: 91% of the 5-hour limit used, resets 18:40 · week 38% used",
         "Codex: 5-hour 91% used, resets 18:40 · week 38% used, resets Wed 14:02"},
        // The weekly limit blocks: it comes first, wherever the five-hour one stands.
        {weekUsedUp, left, "Codex: blocked until Sat 14:02 · weekly limit · 5-hour 80% left",
         "Codex: week 0% left, resets Sat 14:02 · 5-hour 80% left, resets 14:12"},
        {weekUsedUp, used, "Codex: blocked until Sat 14:02 · weekly limit · 5-hour 20% used",
         "Codex: week 100% used, resets Sat 14:02 · 5-hour 20% used, resets 14:12"},
        // Both used up: the one that holds the user up longer first.
        {snapshot(ToolID::codex, {100, 600, 100, 86400}), left,
         "Codex: blocked until Sat 14:02 · weekly limit · 5-hour limit reached",
         "Codex: week 0% left, resets Sat 14:02 · 5-hour 0% left, resets 14:12"},
        {weekOnly, left, "Codex: 38% of the weekly limit left, resets Tue 09:12",
         "Codex: week 38% left, resets Tue 09:12"},
        {weekOnly, used, "Codex: 62% of the weekly limit used, resets Tue 09:12",
         "Codex: week 62% used, resets Tue 09:12"},
        {snapshot(ToolID::claudeCode, {}, 12'700'000), used, "Claude Code: 12.7M tokens today",
         "Claude Code: 12.7M tokens today"},
    };
    for (const auto& c : cases) {
        const ToolReadout tool =
            Readout::make({c.snapshot}, {}, now, Calendar::utc(), {}, c.wording).tools.front();
        EXPECT_EQ(tool.trayLine, c.tray);
        EXPECT_EQ(tool.barLine, c.bar);
    }
    // An hour-old observation adds its time to the end of the bar's line, so that the percent is
    // not read as current.
    UsageSnapshot stale = snapshot(ToolID::claudeCode, {40, 600, {}, {}});
    stale.limitsObservedAt = now - 3600;
    EXPECT_EQ(readout({stale}).tools.front().barLine,
              "Claude Code: 5-hour 60% left, resets 14:12 (as of 13:02)");
}

// A card opens with the limit that binds, in the user's wording, and its bar follows it.
TEST_F(ReadoutTest, TheBindingLimitHeadsTheCard) {
    using W = LimitWindow;
    struct Case {
        const char* name;
        Limits limits;
        LimitWording wording;
        std::vector<W> order;
        std::vector<std::string> headlines;  // in that order
        std::vector<std::int64_t> bars;
    };
    // Order on the card is not simply the higher percent: at 30% and 50% the five-hour limit still
    // leads, and the week takes over at 85%. The bar's value follows the wording, so 30% used is
    // drawn as 70 or as 30. A used-up limit names the moment it unblocks, here Friday 14:02 plus 3
    // d 9 h 17 min, which is Mon 23:19. With no reset known it only says that the limit is
    // reached.
    const Case cases[] = {
        {"calm: five-hour first",
         {30, 600, 50, 86400},
         LimitWording::left,
         {W::fiveHour, W::weekly},
         {"70% left of 5-hour limit", "50% left of weekly limit"},
         {70, 50}},
        {"calm, as used",
         {30, 600, 50, 86400},
         LimitWording::used,
         {W::fiveHour, W::weekly},
         {"30% used of 5-hour limit", "50% used of weekly limit"},
         {30, 50}},
        {"the week near its end",
         {30, 600, 85, 86400},
         LimitWording::left,
         {W::weekly, W::fiveHour},
         {"15% left of weekly limit", "70% left of 5-hour limit"},
         {15, 70}},
        {"the week used up",
         {20, 600, 100, 3 * 86400 + 9 * 3600 + 17 * 60},
         LimitWording::left,
         {W::weekly, W::fiveHour},
         {"Blocked until Mon 23:19 · weekly limit", "80% left of 5-hour limit"},
         {0, 80}},
        {"used up, reset unknown",
         {100, {}, {}, {}},
         LimitWording::used,
         {W::fiveHour},
         {"5-hour limit reached"},
         {100}},
    };
    for (const auto& c : cases) {
        const ToolReadout tool = Readout::make({snapshot(ToolID::codex, c.limits)}, {}, now,
                                               Calendar::utc(), {}, c.wording)
                                     .tools.front();
        EXPECT_EQ(tool.limitOrder, c.order) << c.name;
        // The check of the order does not stop the test, so the loop is bounded by both lists. A
        // shorter result then fails as a mismatch without an index running past its end.
        for (std::size_t k = 0; k < c.order.size() && k < tool.limitOrder.size(); ++k) {
            EXPECT_EQ(tool.limit(c.order[k])->headline, c.headlines[k]) << c.name;
            EXPECT_EQ(tool.limit(c.order[k])->shownPercent, c.bars[k]) << c.name;
        }
    }
}

TEST_F(ReadoutTest, TheBarsTextClassAndPercentage) {
    struct Case {
        const char* name;
        std::vector<UsageSnapshot> snapshots;
        std::string text;
        Severity severity;
        std::int64_t percentage;
    };
    const ToolID cc = ToolID::claudeCode;
    const ToolID cx = ToolID::codex;
    // The text says what is left while the percentage holds what is used, so 63% left stands
    // beside 37. Without limits the percentage compares the window with the busiest one: 1.2M of
    // 4M is 30. When the home tool has no window either, the text turns to its tokens of today and
    // the percentage is 0.
    const std::vector<Case> cases = {
        {"a window", {snapshot(cc, {37, 3600, 12, 86400})}, "CC 5h 63% left", Severity::normal, 37},
        {"the week is nearer",
         {snapshot(cc, {37, 3600, 85, 86400})},
         "CC week 15% left",
         Severity::warning,
         85},
        {"another tool is nearer",
         {snapshot(cc, {37, 3600, {}, {}}), snapshot(cx, {96, 3600, {}, {}})},
         "CX 5h 4% left",
         Severity::critical,
         96},
        {"used up",
         {snapshot(cc, {100, 3600, {}, {}})},
         "CC 5h limit reached · resets 15:02",
         Severity::critical,
         100},
        {"no limit: the home tool's window",
         {snapshot(cx, {{}, 600, {}, {}}, 0, 1'200'000, 4'000'000), snapshot(cc, {})},
         "CX 5h 1.2M",
         Severity::normal,
         30},
        {"a home tool that records no limits: its tokens of today",
         {snapshot(ToolID::pi, {}, 42'000), snapshot(cc, {})},
         "PI today 42K",
         Severity::normal,
         0},
    };
    for (const auto& c : cases) {
        const Readout r = readout(c.snapshots);
        EXPECT_EQ(r.barText, c.text) << c.name;
        EXPECT_EQ(r.barSeverity, c.severity) << c.name;
        EXPECT_EQ(r.barPercentage, c.percentage) << c.name;
    }
    // As used, the text says so; the percentage stays the used share either way.
    const Readout asUsed = Readout::make({snapshot(cc, {37, 3600, 12, 86400})}, {}, now,
                                         Calendar::utc(), {}, LimitWording::used);
    EXPECT_EQ(asUsed.barText, "CC 5h 37% used");
    EXPECT_EQ(asUsed.barPercentage, 37);
    // Every tool of the table is named.
    EXPECT_TRUE(readout({}).barTooltip.starts_with("No usage logs of Claude Code, Codex, "))
        << readout({}).barTooltip;
    EXPECT_TRUE(readout({}).barTooltip.ends_with(" or Kilo CLI found")) << readout({}).barTooltip;
    // With usage present the tooltip is one line per tool, in the order given and without a
    // newline at the end.
    EXPECT_EQ(readout({snapshot(cc, {}, 5), snapshot(cx, {}, 7)}).barTooltip,
              "Claude Code: 5 tokens today\nCodex: 7 tokens today");
}

TEST_F(ReadoutTest, ALaterCycleThatShowsTheSameIsTheSame) {
    // 7,230 seconds are 2 h and 30 s, and that half minute matters. Five seconds later the
    // remaining time still reads two hours, but after 60 seconds it is 1 h 59 min 30 s and the
    // text changes. The snapshots are built once, so their reset stays put while now moves.
    const std::vector<UsageSnapshot> snapshots = {snapshot(ToolID::codex, {40, 7230, {}, {}})};
    const Readout first = Readout::make(snapshots, {}, now, Calendar::utc());
    EXPECT_TRUE(first.showsTheSameAs(Readout::make(snapshots, {}, now + 5, Calendar::utc())));
    EXPECT_FALSE(first.showsTheSameAs(Readout::make(snapshots, {}, now + 60, Calendar::utc())))
        << "the time to the reset moved on a minute";
    // 40% is below the new warning threshold of 50 too, so the limit's level stays normal. A
    // change of thresholds counts as a difference all the same.
    EXPECT_FALSE(first.showsTheSameAs(Readout::make(snapshots, {50, 60}, now, Calendar::utc())));
}

}  // namespace
}  // namespace kelvara
