#include "Calendar.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace kelvara {

namespace {

using namespace std::chrono;

const date::time_zone* lookUp(std::string_view name) {
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Local times far outside this range cannot be converted; such inputs do not come
// from the tools' logs, and clamping keeps the conversions defined.
constexpr double limit = 1.0e12;  // about 31,700 years

sys_seconds toSys(double time) {
    double clamped = std::isfinite(time) ? std::fmax(-limit, std::fmin(limit, time)) : 0.0;
    return sys_seconds(seconds(static_cast<long long>(std::floor(clamped))));
}

date::local_days localDayOf(const date::time_zone* zone, double time) {
    return date::floor<date::days>(zone->to_local(toSys(time)));
}

// Midnight may not exist on a day whose clocks jump at 00:00; the day then starts at
// the transition, which `choose::earliest` gives for a nonexistent local time.
double startOf(const date::time_zone* zone, date::local_days day) {
    auto start = zone->to_sys(date::local_seconds(day), date::choose::earliest);
    return static_cast<double>(start.time_since_epoch().count());
}

constexpr const char* weekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

Calendar Calendar::current() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string_view name(tz);
        if (name.front() == ':')
            name.remove_prefix(1);
        if (auto* zone = lookUp(name))
            return Calendar(zone);
    }
    try {
        return Calendar(date::current_zone());
    } catch (const std::exception&) {
        return utc();
    }
}

std::optional<Calendar> Calendar::named(std::string_view zone) {
    if (auto* found = lookUp(zone))
        return Calendar(found);
    return std::nullopt;
}

Calendar Calendar::utc() {
    static const date::time_zone* zone = [] {
        auto* found = lookUp("UTC");
        return found != nullptr ? found : lookUp("Etc/UTC");
    }();
    return Calendar(zone);
}

std::string Calendar::zoneName() const {
    return std::string(zone_->name());
}

double Calendar::startOfDay(double time) const {
    return startOf(zone_, localDayOf(zone_, time));
}

std::int64_t Calendar::localDay(double time) const {
    return localDayOf(zone_, time).time_since_epoch().count();
}

double Calendar::startOfLocalDay(std::int64_t day) const {
    return startOf(zone_, date::local_days(date::days(day)));
}

std::optional<double> Calendar::addingDays(int days, double time) const {
    if (!std::isfinite(time) || std::fabs(time) > limit)
        return std::nullopt;
    try {
        return startOf(zone_, localDayOf(zone_, time) + date::days(days));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string Calendar::format(std::string_view pattern, double time) const {
    date::year_month_day ymd(localDayOf(zone_, time));
    if (pattern == "EEE") {
        return weekdayNames[date::weekday(ymd).c_encoding()];
    }
    if (pattern == "MMM_yyyy") {
        unsigned month = static_cast<unsigned>(ymd.month());
        int year = static_cast<int>(ymd.year());
        char yearText[16];
        std::snprintf(yearText, sizeof yearText, "%04d", year);
        return std::string(monthNames[month - 1]) + "_" + yearText;
    }
    if (pattern == "yyyy-MM-dd") {
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        return text;
    }
    return "";
}

}  // namespace kelvara
