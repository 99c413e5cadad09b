#pragma once

#include <string>

#include "Calendar.hpp"

namespace kelvara {

// Moments as the user reads them on the local clock: the one formatter of times of day
// for the panel, the tray, the alerts, `bar`, `watch` and the status line. Fixed English
// text and 24-hour times, whatever the locale. Any thread.
namespace LocalTime {

// A moment near `now` as a reset time or an "as of" reads: "18:40" on the same local day
// as `now`, "Tue 09:12" within six days before or after it (where the weekday names one
// day only), else its date, "3 Feb 2027". The minute shown is the one the moment falls
// in: 18:00:00 is "18:00", 17:59:59.9 is "17:59". A moment beyond the year 9999 is
// "after 9999"; one before the year 1, or not finite (or a `now` that is not), is "".
std::string moment(double at, double now, const Calendar& calendar);
// The same in the local zone $TZ sets (Calendar::current()).
std::string moment(double at, double now);

// The time of day alone, "18:40:05", for lines printed as things happen; "" where
// moment() gives no date.
std::string timeOfDay(double at, const Calendar& calendar);
std::string timeOfDay(double at);

}  // namespace LocalTime

}  // namespace kelvara
