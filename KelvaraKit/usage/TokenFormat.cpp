#include "TokenFormat.hpp"

#include <charconv>
#include <cmath>

namespace kelvara::TokenFormat {

namespace {

// printf's "%.Nf" depends on LC_NUMERIC, which Qt sets from the user's environment;
// to_chars rounds the same way but always writes ".".
std::string fixed(double value, int decimals, char suffix) {
    char text[64];
    // to_chars writes no terminating zero, so the text's end is result.ptr. Callers pass values
    // below 1000, which fit easily.
    auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    std::string out(text, result.ptr);
    out += suffix;
    return out;
}

}  // namespace

std::string shortForm(std::int64_t n) {
    if (n <= 999)
        return std::to_string(n);
    if (n <= 9'999)
        return fixed(static_cast<double>(n) / 1'000.0, 1, 'K');
    // Adding half the unit before the integer division rounds half up: 12,499 gives 12K, 12,500
    // gives 13K.
    if (n <= 999'999)
        return std::to_string((n + 500) / 1'000) + "K";
    if (n <= 99'999'999)
        return fixed(static_cast<double>(n) / 1'000'000.0, 1, 'M');
    if (n <= 999'999'999)
        return std::to_string((n + 500'000) / 1'000'000) + "M";
    // From this bound on, two decimals would round up to 1000.00B.
    if (n < 999'995'000'000)
        return fixed(static_cast<double>(n) / 1'000'000'000.0, 2, 'B');
    // A trillion and more is no real count (a saturated sum ends at 9.2E18): the order of
    // magnitude says it better than thirteen digits of billions.
    int exponent = 12;
    double mantissa = static_cast<double>(n) / 1e12;
    // Stops below 9.95 so that one decimal doesn't print 10.0: 9.96E12 becomes 0.996 and prints as
    // 1.0E13.
    while (mantissa >= 9.95) {
        mantissa /= 10;
        ++exponent;
    }
    return fixed(mantissa, 1, 'E') + std::to_string(exponent);
}

std::string duration(std::int64_t s) {
    if (s < 0)
        return "0m";
    std::int64_t m = s / 60;
    if (s <= 3'599)
        return std::to_string(m) + "m";
    // Hours run up to 47h 59m; 172,800 seconds gives 2d 0h.
    if (s <= 172'799)
        return std::to_string(s / 3600) + "h " + std::to_string(m % 60) + "m";
    return std::to_string(s / 86'400) + "d " + std::to_string((m % 1440) / 60) + "h";
}

}  // namespace kelvara::TokenFormat
