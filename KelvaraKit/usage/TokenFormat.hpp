#pragma once

#include <cstdint>
#include <string>

namespace kelvara::TokenFormat {

// Token counts as the panel shows them: 999, 1.2K, 12K, 1.4M, 120M, 1.23B.
// Always "." as the decimal separator, whatever the user's locale.
std::string shortForm(std::int64_t tokens);

// Remaining time: 59m, 2h 15m, 3d 4h. Negative durations give "0m".
std::string duration(std::int64_t seconds);

// A moment on the local clock, as a reset time reads: "18:40" on the same local day as
// `now`, else with the weekday, "Tue 09:12". The local zone is the C library's ($TZ).
std::string clockTime(double at, double now);

}  // namespace kelvara::TokenFormat
