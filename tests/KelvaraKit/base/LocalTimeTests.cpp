#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "LocalTime.hpp"

namespace kelvara {
namespace {

// Moments of a reset or an "as of" as every face shows them.
TEST(LocalTime, SaysTheMinuteAMomentFallsInAndADateBeyondAWeek) {
    constexpr double saturday18 = 1798912800;      // Sat 2 Jan 2027 18:00:00 UTC
    constexpr double newYorkTuesday = 1799125200;  // Tue 5 Jan 2027 00:00 in New York
    constexpr double springForward = 1772953200;   // Sun 8 Mar 2026 03:00 EDT, the jump's end
    constexpr double year3000 = 32503680000;       // Wed 1 Jan 3000 00:00 UTC
    struct Case {
        const char* zone;
        double at;
        double now;
        std::string shown;
    };
    const Case cases[] = {
        // A reset on the hour is that hour, whatever fraction of a second "now" has.
        {"UTC", saturday18, saturday18 - 3600 + 0.5, "18:00"},
        {"UTC", saturday18 - 0.1, saturday18 - 3600, "17:59"},
        {"UTC", saturday18 + 59.9, saturday18, "18:00"},
        // Midnight belongs to the new day.
        {"America/New_York", newYorkTuesday, newYorkTuesday - 4 * 3600, "Tue 00:00"},
        {"America/New_York", newYorkTuesday - 1, newYorkTuesday - 4 * 3600, "23:59"},
        {"UTC", newYorkTuesday, newYorkTuesday - 6 * 3600, "Tue 05:00"},
        // Across the daylight-saving changes the local clock is the one on the wall.
        {"America/New_York", springForward, springForward - 1800, "03:00"},
        {"America/New_York", springForward - 1, springForward - 1800, "01:59"},
        {"America/New_York", 1793509200, 1793505600, "01:00"},  // 01:00 EDT, the first time
        {"America/New_York", 1793514600, 1793505600, "01:30"},  // 01:30 EST, the second
        {"Asia/Kolkata", saturday18, saturday18, "23:30"},
        // Within six days either way the weekday names one day; further, the date does.
        {"UTC", saturday18 + 6 * 86400, saturday18, "Fri 18:00"},
        {"UTC", saturday18 + 7 * 86400, saturday18, "9 Jan 2027"},
        {"UTC", saturday18 - 6 * 86400, saturday18, "Sun 18:00"},
        {"UTC", saturday18 - 7 * 86400, saturday18, "26 Dec 2026"},
        {"UTC", year3000, saturday18, "1 Jan 3000"},
        {"America/New_York", year3000, saturday18, "31 Dec 2999"},
        // Beyond the calendar's years, or no time at all.
        {"UTC", 1e15, saturday18, "after 9999"},
        {"UTC", 1e300, saturday18, "after 9999"},
        {"UTC", -1e15, saturday18, ""},
        {"UTC", NAN, saturday18, ""},
        {"UTC", saturday18, INFINITY, ""},
    };
    for (const auto& c : cases) {
        const auto calendar = Calendar::named(c.zone);
        ASSERT_TRUE(calendar) << c.zone;
        EXPECT_EQ(LocalTime::moment(c.at, c.now, *calendar), c.shown)
            << c.zone << " at " << c.at << " now " << c.now;
    }
}

TEST(LocalTime, SaysTheWeekdayOnAnotherDay) {
    const Calendar newYork = *Calendar::named("America/New_York");
    // 2026-12-18 (a Friday) 14:02 in New York is 19:02 UTC.
    const double now = 1797620520;
    const struct {
        double at;
        const char* expected;
    } cases[] = {
        {now, "14:02"},
        {now + 4 * 3600 + 38 * 60, "18:40"},
        {now + 9 * 3600 + 57 * 60 + 59, "23:59"},
        {now + 9 * 3600 + 58 * 60, "Sat 00:00"},
        {now + 4 * 86400 - 5 * 3600 + 10 * 60, "Tue 09:12"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocalTime::moment(c.at, now, newYork), c.expected) << std::fixed << c.at;
}

// $TZ that the zone database does not name is the C library's local time: the same text.
TEST(LocalTime, ReadsAPosixRuleAsTheCLibraryDoes) {
    std::optional<std::string> saved;
    if (const char* old = std::getenv("TZ"))
        saved = old;
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    constexpr double springForward = 1772953200;
    EXPECT_EQ(LocalTime::moment(springForward, springForward - 1800), "03:00");
    EXPECT_EQ(LocalTime::moment(springForward - 1, springForward - 1800), "01:59");
    EXPECT_EQ(LocalTime::moment(32503680000, springForward), "31 Dec 2999");
    EXPECT_EQ(LocalTime::timeOfDay(springForward + 65.5), "03:01:05");
    if (saved)
        ::setenv("TZ", saved->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(LocalTime, GivesTheTimeOfDayWithSeconds) {
    const Calendar utc = Calendar::utc();
    EXPECT_EQ(LocalTime::timeOfDay(1798912800 + 3599.99, utc), "18:59:59");
    EXPECT_EQ(LocalTime::timeOfDay(1e15, utc), "");
}

}  // namespace
}  // namespace kelvara
