#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace kelvara {

// Local days in one time zone: where a day starts and how to step whole days,
// correct across daylight-saving changes (a local day may last 23 or 25 hours).
// A cheap value: it refers to a zone of the process-wide time-zone database, or to the
// C library's local time.
class Calendar {
public:
    // The zone $TZ sets, as the C library reads it: a zone's name (":Europe/Berlin" or
    // "Europe/Berlin"), a zone file (":/usr/share/zoneinfo/Europe/Berlin"), a POSIX rule
    // ("EST5EDT,M3.2.0,M11.1.0"), or "" for UTC; without $TZ the system's setting.
    // What the time-zone database does not name is the C library's local time.
    static Calendar current();
    // Any IANA zone by name ("Europe/Berlin"), or what zoneName() gave for current()
    // while $TZ is still the same; absent otherwise.
    static std::optional<Calendar> named(std::string_view zone);
    static Calendar utc();

    // The zone's name ("Europe/Berlin"), or for the C library's local time the text of $TZ:
    // the history stores it with each day it counted.
    std::string zoneName() const;

    // Epoch seconds of the first moment of the local day containing `time`.
    double startOfDay(double time) const;
    // The start of the local day `days` days after the one containing `time`;
    // absent when it cannot be computed (far outside the representable range).
    std::optional<double> addingDays(int days, double time) const;

    // The same days by number, for counting by day without a lookup per entry: the local
    // day containing `time` (days since 1970-01-01 in local time), and the first moment of
    // a day so numbered (startOfDay(t) is startOfDay(localDay(t))).
    std::int64_t localDay(double time) const;
    double startOfLocalDay(std::int64_t day) const;

    // A moment on this zone's clock. The seconds are whole: the moment's fraction is dropped,
    // so each field is the one the moment falls in (18:59:59.9 is 18:59).
    struct Fields {
        int year = 1970;
        unsigned month = 1;    // 1...12
        unsigned day = 1;      // 1...31
        unsigned weekday = 4;  // 0 is Sunday
        int hour = 0;
        int minute = 0;
        int second = 0;
        std::int64_t localDay = 0;  // as localDay() counts
    };
    // For moments from the year 1 to 9999; none outside (or not finite).
    std::optional<Fields> fields(double time) const;

    // The same zone: the same local days.
    friend bool operator==(const Calendar& a, const Calendar& b) {
        return a.zone_ == b.zone_ && a.rule_ == b.rule_;
    }

    // Fixed English formatting of the local date of `time`, for the two patterns the
    // snapshots use: "EEE" (Wed) and "MMM_yyyy" (Jan_2026), and the history's day
    // "yyyy-MM-dd" (2026-01-31). Other patterns give "".
    std::string format(std::string_view pattern, double time) const;

private:
    explicit Calendar(const date::time_zone* zone) : zone_(zone) {}
    explicit Calendar(const std::string* rule) : zone_(nullptr), rule_(rule) {}

    const date::time_zone* zone_;
    // With no zone: the C library's local time, and the text of $TZ that set it (stored
    // once per process for each text, so that equal texts are one pointer).
    const std::string* rule_ = nullptr;
};

}  // namespace kelvara
