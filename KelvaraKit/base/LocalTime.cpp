/*
 * Turns epoch seconds into short English text: a calendar gives the local fields, and the distance
 * in local days picks the form. The overloads without a calendar pass on the current one.
 */
#include "LocalTime.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kelvara::LocalTime {

namespace {

constexpr const char* weekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// A weekday names one day in the week either side of today.
constexpr std::int64_t weekdayReach = 6;

}  // namespace

std::string moment(double at, double now, const Calendar& calendar) {
    if (!std::isfinite(at) || !std::isfinite(now))
        return {};
    const auto then = calendar.fields(at);
    // Without fields for the moment, its sign alone tells the far future from the far past.
    if (!then)
        return at > 0 ? "after 9999" : "";
    char text[48];
    const auto today = calendar.fields(now);
    // Counts local days, not spans of 24 hours: 23:50 and 00:10 the next morning are 1 apart.
    // Without fields for `now` the distance becomes 7, which selects the full date.
    const std::int64_t days = today ? then->localDay - today->localDay : weekdayReach + 1;
    if (days == 0) {
        std::snprintf(text, sizeof text, "%02d:%02d", then->hour, then->minute);
    } else if (std::llabs(days) <= weekdayReach) {
        std::snprintf(text, sizeof text, "%s %02d:%02d", weekdayNames[then->weekday % 7],
                      then->hour, then->minute);
    } else {
        // Months count from 1, so February gives (2 + 11) % 12 = 1, "Feb".
        std::snprintf(text, sizeof text, "%u %s %04d", then->day,
                      monthNames[(then->month + 11) % 12], then->year);
    }
    return text;
}

std::string moment(double at, double now) {
    return moment(at, now, Calendar::current());
}

std::string timeOfDay(double at, const Calendar& calendar) {
    const auto then = calendar.fields(at);
    if (!then)
        return {};
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", then->hour, then->minute, then->second);
    return text;
}

std::string timeOfDay(double at) {
    return timeOfDay(at, Calendar::current());
}

}  // namespace kelvara::LocalTime
