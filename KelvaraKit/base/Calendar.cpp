#include "Calendar.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <set>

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

// The C library's local time, for a $TZ that the time-zone database does not name (a POSIX
// rule, a zone file elsewhere): exactly what the C library makes of it, without a second
// reading of the rule that could disagree. Its local day of `time`, in days since
// 1970-01-01.
std::int64_t cLocalDay(double time) {
    const auto seconds = toSys(time).time_since_epoch().count();
    const auto clock = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&clock, &local) == nullptr)
        return date::floor<date::days>(toSys(time)).time_since_epoch().count();
    const date::year_month_day ymd{date::year(local.tm_year + 1900),
                                   date::month(static_cast<unsigned>(local.tm_mon + 1)),
                                   date::day(static_cast<unsigned>(local.tm_mday))};
    return date::sys_days(ymd).time_since_epoch().count();
}

// The first second of the C library's local day `day`: the first whose local day is not
// before it (so a day whose midnight is skipped starts at the transition). UTC offsets
// stay within a day, so it lies within two days of the day's midnight in UTC; local days
// never go back as time goes on, so halving the interval finds it in 19 steps.
double cStartOfLocalDay(std::int64_t day) {
    constexpr std::int64_t twoDays = 2 * 86400;
    std::int64_t before = day * 86400 - twoDays;  // its local day is earlier
    std::int64_t notBefore = day * 86400 + twoDays;
    while (notBefore - before > 1) {
        const std::int64_t middle = before + (notBefore - before) / 2;
        if (cLocalDay(static_cast<double>(middle)) >= day) {
            notBefore = middle;
        } else {
            before = middle;
        }
    }
    return static_cast<double>(notBefore);
}

// Each text of $TZ once for the process, so that calendars compare by pointer.
const std::string* intern(std::string_view text) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> texts;
    std::lock_guard lock(mutex);
    return &*texts.emplace(text).first;
}

// The text of $TZ, with "unset" told apart from every text it may hold.
std::optional<std::string_view> environmentZone() {
    const char* tz = std::getenv("TZ");
    if (tz == nullptr)
        return std::nullopt;
    return std::string_view(tz);
}

constexpr std::string_view systemSetting = "(the system's setting)";

constexpr const char* weekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

Calendar Calendar::current() {
    const std::optional<std::string_view> tz = environmentZone();
    // The C library reads $TZ again only when told: calendars of its local time must see
    // the value read here.
    ::tzset();
    if (tz && tz->empty())
        return utc();  // an empty $TZ is UTC
    if (tz) {
        std::string_view name = *tz;
        if (name.front() == ':')
            name.remove_prefix(1);
        if (auto* zone = lookUp(name))
            return Calendar(zone);
        // A file of the system's zone database is that zone.
        if (auto folder = name.find("/zoneinfo/"); name.front() == '/' && folder != name.npos) {
            if (auto* zone = lookUp(name.substr(folder + 10)))
                return Calendar(zone);
        }
        return Calendar(intern(*tz));
    }
    try {
        return Calendar(date::current_zone());
    } catch (const std::exception&) {
        return Calendar(intern(systemSetting));  // the C library reads /etc/localtime itself
    }
}

std::optional<Calendar> Calendar::named(std::string_view zone) {
    if (auto* found = lookUp(zone))
        return Calendar(found);
    if (Calendar now = current(); now.zone_ == nullptr && *now.rule_ == zone)
        return now;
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
    return zone_ != nullptr ? std::string(zone_->name()) : *rule_;
}

double Calendar::startOfDay(double time) const {
    return startOfLocalDay(localDay(time));
}

std::int64_t Calendar::localDay(double time) const {
    if (zone_ == nullptr)
        return cLocalDay(time);
    return localDayOf(zone_, time).time_since_epoch().count();
}

double Calendar::startOfLocalDay(std::int64_t day) const {
    if (zone_ == nullptr)
        return cStartOfLocalDay(day);
    return startOf(zone_, date::local_days(date::days(day)));
}

std::optional<double> Calendar::addingDays(int days, double time) const {
    if (!std::isfinite(time) || std::fabs(time) > limit)
        return std::nullopt;
    try {
        return startOfLocalDay(localDay(time) + days);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Calendar::Fields> Calendar::fields(double time) const {
    constexpr double firstMoment = -62135596800.0;  // 0001-01-01T00:00:00Z
    constexpr double pastLast = 253402300800.0;     // 10000-01-01T00:00:00Z
    // A day's margin inside the range, for the zone's offset either way.
    if (!std::isfinite(time) || time < firstMoment + 86400 || time >= pastLast - 86400)
        return std::nullopt;
    const auto seconds = static_cast<long long>(std::floor(time));
    Fields out;
    std::int64_t secondOfDay = 0;
    if (zone_ != nullptr) {
        const auto local = zone_->to_local(sys_seconds(std::chrono::seconds(seconds)));
        const auto day = date::floor<date::days>(local);
        out.localDay = day.time_since_epoch().count();
        secondOfDay = (local - day).count();
    } else {
        const auto clock = static_cast<std::time_t>(seconds);
        std::tm local{};
        if (::localtime_r(&clock, &local) == nullptr)
            return std::nullopt;
        const date::year_month_day ymd{date::year(local.tm_year + 1900),
                                       date::month(static_cast<unsigned>(local.tm_mon + 1)),
                                       date::day(static_cast<unsigned>(local.tm_mday))};
        out.localDay = date::sys_days(ymd).time_since_epoch().count();
        secondOfDay = local.tm_hour * 3600 + local.tm_min * 60 + std::min(local.tm_sec, 59);
    }
    const date::sys_days day{date::days(out.localDay)};
    const date::year_month_day ymd{day};
    out.year = static_cast<int>(ymd.year());
    out.month = static_cast<unsigned>(ymd.month());
    out.day = static_cast<unsigned>(ymd.day());
    out.weekday = date::weekday(day).c_encoding();
    out.hour = static_cast<int>(secondOfDay / 3600);
    out.minute = static_cast<int>(secondOfDay / 60 % 60);
    out.second = static_cast<int>(secondOfDay % 60);
    return out;
}

std::string Calendar::format(std::string_view pattern, double time) const {
    date::year_month_day ymd{date::sys_days(date::days(localDay(time)))};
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
