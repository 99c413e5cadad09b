#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Calendar.hpp"

namespace kelvara {
namespace {

// Sets $TZ for the test's time (nullptr: unset) and puts back what was there.
class ZoneVariable {
public:
    explicit ZoneVariable(const char* value) {
        if (const char* old = std::getenv("TZ"))
            saved_ = old;
        set(value);
    }
    ~ZoneVariable() { set(saved_ ? saved_->c_str() : nullptr); }
    ZoneVariable(const ZoneVariable&) = delete;
    ZoneVariable& operator=(const ZoneVariable&) = delete;

private:
    static void set(const char* value) {
        if (value != nullptr) {
            ::setenv("TZ", value, 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    std::optional<std::string> saved_;
};

TEST(Calendar, TakesTheZoneFromTZAsTheCLibraryReadsIt) {
    struct Case {
        const char* tz;
        std::string zoneName;
    };
    const Case cases[] = {
        {"America/New_York", "America/New_York"},
        {":America/New_York", "America/New_York"},
        {":/usr/share/zoneinfo/America/New_York", "America/New_York"},
        {"/usr/share/zoneinfo/America/New_York", "America/New_York"},
        {"EST5EDT,M3.2.0,M11.1.0", "EST5EDT,M3.2.0,M11.1.0"},  // a POSIX rule
        {"", "UTC"},                                           // an empty TZ is UTC
    };
    for (const auto& c : cases) {
        ZoneVariable tz(c.tz);
        const Calendar calendar = Calendar::current();
        EXPECT_EQ(calendar.zoneName(), c.zoneName) << c.tz;
        // The name it gives leads back to it while TZ stays.
        auto again = Calendar::named(calendar.zoneName());
        ASSERT_TRUE(again) << c.tz;
        EXPECT_TRUE(*again == calendar) << c.tz;
    }
    ZoneVariable tz("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_FALSE(Calendar::current() == *Calendar::named("America/New_York"));
    EXPECT_FALSE(Calendar::named("PST8PDT,M3.2.0,M11.1.0"));  // not what TZ says now
}

// A POSIX rule is followed by the C library: the days it gives are New York's, 23 hours on
// the day the clocks go forward and 25 on the day they go back.
TEST(Calendar, APosixRuleGivesTheDaysOfItsDaylightSavingChanges) {
    ZoneVariable tz("EST5EDT,M3.2.0,M11.1.0");
    const Calendar rule = Calendar::current();
    const Calendar newYork = *Calendar::named("America/New_York");

    const double march9 = 1741496400;  // 2025-03-09 00:00 EST
    const double march10 = 1741579200;
    const double november2 = 1762056000;
    const double november3 = 1762146000;
    EXPECT_EQ(rule.startOfDay(march9 + 12 * 3600), march9);
    EXPECT_EQ(rule.addingDays(1, march9 + 12 * 3600), march10);
    EXPECT_EQ(march10 - march9, 23 * 3600);
    EXPECT_EQ(rule.startOfDay(november3 - 1), november2);
    EXPECT_EQ(rule.addingDays(1, november2), november3);
    EXPECT_EQ(november3 - november2, 25 * 3600);
    EXPECT_EQ(rule.format("EEE", march9), "Sun");
    EXPECT_EQ(rule.format("yyyy-MM-dd", march10 - 1), "2025-03-09");

    // Every day of the year as the zone database has it.
    const double newYear = 1735707600;  // 2025-01-01 00:00 EST
    for (int day = 0; day < 366; ++day) {
        const double noon = newYear + day * 86400.0 + 12 * 3600;
        ASSERT_EQ(rule.startOfDay(noon), newYork.startOfDay(noon)) << day;
        ASSERT_EQ(rule.localDay(noon), newYork.localDay(noon)) << day;
        ASSERT_EQ(rule.startOfLocalDay(rule.localDay(noon)), newYork.startOfDay(noon)) << day;
    }
}

// Where the clocks go forward at midnight, the day starts at the change, 01:00.
TEST(Calendar, ADayWhoseMidnightIsSkippedStartsAtTheChange) {
    ZoneVariable tz("<-03>3<-02>,M3.2.0/0,M11.1.0/1");
    const Calendar rule = Calendar::current();
    const double change = 1741489200;  // 2025-03-09 03:00 UTC: 00:00 at -03, then 01:00 at -02
    EXPECT_EQ(rule.startOfDay(change + 3600), change);
    EXPECT_EQ(rule.startOfDay(change - 1), change - 86400);
    EXPECT_EQ(rule.addingDays(1, change - 1), change);
}

}  // namespace
}  // namespace kelvara
