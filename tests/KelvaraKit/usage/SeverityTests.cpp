/*
 * Checks how a used percentage becomes a severity level, which threshold pairs are accepted and
 * what each level is called. The first two tests loop over tables and print the failing row; empty
 * braces there mean the default thresholds, which the level rows place at 80 and 95.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Severity.hpp"

namespace kelvara {
namespace {

// Both thresholds are inclusive: 79.9 is normal and 80 a warning, 94.9 a warning and 95 critical.
// A value that is not a number must read normal instead of raising an alarm.
TEST(Severity, LevelOfAUsedPercentage) {
    struct Case {
        double used;
        Thresholds thresholds;
        Severity expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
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

TEST(Severity, UsableThresholds) {
    struct Case {
        Thresholds thresholds;
        bool usable;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The rows pin the edges: 1 and 100 pass, 0 and 101 fail, and equal values fail because they
    // leave no room for a warning range. NaN needs its own rows, since ordered comparisons with it
    // are false and a plain out-of-range test would let it through.
    const Case cases[] = {
        {{}, true},         {{1, 100}, true},   {{50, 51}, true},
        {{99, 50}, false},  // the warning above the critical one
        {{60, 60}, false},  {{0, 50}, false},   {{50, 101}, false},
        {{nan, 95}, false}, {{80, nan}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!thresholdsProblem(c.thresholds).has_value(), c.usable)
            << c.thresholds.warning << "/" << c.thresholds.critical;
    }
    EXPECT_EQ(thresholdsProblem({99, 50}), "the warning threshold must be below the critical one");
}

TEST(Severity, Names) {
    EXPECT_EQ(name(Severity::normal), "normal");
    EXPECT_EQ(name(Severity::warning), "warning");
    EXPECT_EQ(name(Severity::critical), "critical");
}

}  // namespace
}  // namespace kelvara
