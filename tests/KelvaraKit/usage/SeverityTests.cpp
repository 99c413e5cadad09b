/*
 * Checks how used percentages turn into severities and which of a snapshot's two limits counts as
 * the nearest. The first table drives severityOf with default and custom thresholds. The second
 * fills a UsageSnapshot by hand and compares the whole LimitLevel from nearestLimit, so window,
 * percentage, reset time and severity must agree together. A last test pins the severity names as
 * text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Severity.hpp"

namespace kelvara {
namespace {

TEST(Severity, LevelOfAUsedPercentage) {
    struct Case {
        double used;
        Thresholds thresholds;
        Severity expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An empty {} takes the default thresholds, which these rows pin at 80 and 95. Both bounds are
    // inclusive: 79.9 is normal and 80 a warning, 94.9 a warning and 95 critical. Negative and NaN
    // percentages fall back to normal.
    const Case cases[] = {
        {0, {}, Severity::normal},
        {79.9, {}, Severity::normal},
        {80, {}, Severity::warning},
        {94.9, {}, Severity::warning},
        {95, {}, Severity::critical},
        {100, {}, Severity::critical},
        {130, {}, Severity::critical},
        {-5, {}, Severity::normal},
        {nan, {}, Severity::normal},
        // Thresholds are settings: moved down, and moved past 100, where a used-up limit
        // still reads critical.
        {50, {40, 60}, Severity::warning},
        {60, {40, 60}, Severity::critical},
        {99, {90, 120}, Severity::warning},
        {100, {90, 120}, Severity::critical},
        {100, {150, 200}, Severity::critical},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(severityOf(c.used, c.thresholds), c.expected)
            << c.used << "% with " << c.thresholds.warning << "/" << c.thresholds.critical;
    }
}

TEST(Severity, NearestLimitOfASnapshot) {
    using W = LimitLevel::Window;
    struct Case {
        std::optional<std::int64_t> window;
        std::int64_t windowResetsIn;
        std::optional<std::int64_t> week;
        std::int64_t weekResetsIn;
        std::optional<LimitLevel> expected;
    };
    // The higher percentage wins, whichever window it belongs to: 37 against 85 gives the week, 96
    // against 85 the five-hour window.
    const Case cases[] = {
        {std::nullopt, -1, std::nullopt, -1, std::nullopt},
        {37, 600, std::nullopt, -1, LimitLevel{W::fiveHour, 37, 600, Severity::normal}},
        {std::nullopt, -1, 85, 9000, LimitLevel{W::week, 85, 9000, Severity::warning}},
        {37, 600, 85, 9000, LimitLevel{W::week, 85, 9000, Severity::warning}},
        {96, 600, 85, 9000, LimitLevel{W::fiveHour, 96, 600, Severity::critical}},
        // Both used up: the week holds the user up longer.
        {100, 600, 100, 9000, LimitLevel{W::week, 100, 9000, Severity::critical}},
        // A window past its reset reads 0% with no reset time; the other one wins.
        {0, -1, 12, 9000, LimitLevel{W::week, 12, 9000, Severity::normal}},
    };
    for (const auto& c : cases) {
        UsageSnapshot snapshot(ToolID::codex);
        snapshot.windowUsedPercent = c.window;
        snapshot.windowResetsIn = c.windowResetsIn;
        snapshot.weekUsedPercent = c.week;
        snapshot.weekResetsIn = c.weekResetsIn;
        EXPECT_EQ(nearestLimit(snapshot), c.expected)
            << c.window.value_or(-1) << " / " << c.week.value_or(-1);
    }
    UsageSnapshot usedUp(ToolID::codex);
    usedUp.windowUsedPercent = 100;
    // The assertion stops the test on an empty optional, which the next two lines dereference.
    ASSERT_TRUE(nearestLimit(usedUp, {150, 200}));
    EXPECT_TRUE(nearestLimit(usedUp, {150, 200})->usedUp());
    EXPECT_EQ(nearestLimit(usedUp, {150, 200})->severity, Severity::critical);
}

TEST(Severity, Names) {
    EXPECT_EQ(name(Severity::normal), "normal");
    EXPECT_EQ(name(Severity::warning), "warning");
    EXPECT_EQ(name(Severity::critical), "critical");
}

}  // namespace
}  // namespace kelvara
