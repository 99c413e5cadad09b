#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "Pace.hpp"
#include "UsageRules.hpp"

namespace kelvara {
namespace {

TEST(Pace, WhenTheLimitRunsOutAtThePaceSoFar) {
    const double now = 1797602520;
    const double window = UsageRules::fiveHourWindowSeconds;
    const struct {
        const char* name;
        double used;
        double resetsIn;
        std::optional<double> at;
    } cases[] = {
        // An hour in, 40% used: the other 60% last another hour and a half.
        {"runs out before the reset", 40, 4 * 3600, now + 5400},
        {"lasts exactly to the reset", 20, 4 * 3600, std::nullopt},
        {"lasts beyond the reset", 10, 4 * 3600, std::nullopt},
        {"first tenth of the window", 9, window - 1799, std::nullopt},
        {"just past the first tenth", 50, window - 1800, now + 1800},
        {"nothing used", 0, 3600, std::nullopt},
        {"used up", 100, 3600, std::nullopt},
        {"reset unknown", 50, -1, std::nullopt},
        {"not a number", std::nan(""), 3600, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(limitAtCurrentPace(c.used, window, c.resetsIn, now), c.at) << c.name;

    // The week works the same way: three days in, 75% used.
    EXPECT_EQ(limitAtCurrentPace(75, UsageRules::weeklyWindowSeconds, 4 * 86400, now), now + 86400);
}

}  // namespace
}  // namespace kelvara
