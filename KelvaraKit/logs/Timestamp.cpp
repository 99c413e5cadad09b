#include "Timestamp.hpp"

#include <cstddef>
#include <cstdint>

namespace kelvara {

namespace Timestamp {

namespace {

// The decimal value of [first, last); an empty range is 0, any non-digit makes it absent.
std::optional<std::int64_t> number(std::string_view text, std::size_t first, std::size_t last) {
    std::int64_t value = 0;
    for (std::size_t i = first; i < last; ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    std::int64_t y = month <= 2 ? year - 1 : year;
    std::int64_t era = floorDiv(y, 400);
    std::int64_t yoe = y - era * 400;
    std::int64_t mp = month <= 2 ? month + 9 : month - 3;
    std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::int64_t daysInMonth(std::int64_t year, std::int64_t month) {
    static constexpr std::int64_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::optional<double> parse(std::string_view text) {
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    auto year = number(text, 0, 4);
    auto month = number(text, 5, 7);
    auto day = number(text, 8, 10);
    auto hour = number(text, 11, 13);
    auto minute = number(text, 14, 16);
    auto second = number(text, 17, 19);
    if (!year || !month || !day || !hour || !minute || !second)
        return std::nullopt;
    // A date that does not exist is refused, not rolled over into another month or day.
    // A leap second (60) is taken as the first second of the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 60) {
        return std::nullopt;
    }

    std::size_t at = 19;
    double fraction = 0;
    if (text[at] == '.') {
        double factor = 0.1;
        const std::size_t digits = ++at;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            fraction += (text[at] - '0') * factor;
            factor /= 10;
        }
        if (at == digits || at >= text.size())
            return std::nullopt;  // a fraction needs a digit; a zone designator is required
    }

    // "Z" or "z", or an offset as +hh:mm, +hhmm or +hh; nothing may follow it.
    std::int64_t offset = 0;
    const char designator = text[at];
    const std::string_view zone = text.substr(at + 1);
    if (designator == '+' || designator == '-') {
        std::optional<std::int64_t> hours;
        std::optional<std::int64_t> minutes = 0;
        if (zone.size() == 5 && zone[2] == ':') {
            hours = number(zone, 0, 2);
            minutes = number(zone, 3, 5);
        } else if (zone.size() == 4 || zone.size() == 2) {
            hours = number(zone, 0, 2);
            minutes = number(zone, 2, zone.size());
        }
        if (!hours || !minutes || *hours > 23 || *minutes > 59)
            return std::nullopt;
        offset = *hours * 3600 + *minutes * 60;
        if (designator == '-')
            offset = -offset;
    } else if ((designator != 'Z' && designator != 'z') || !zone.empty()) {
        return std::nullopt;
    }

    std::int64_t days = daysFromCivil(*year, *month, *day);
    std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
    return fraction + static_cast<double>(seconds);
}

}  // namespace Timestamp

}  // namespace kelvara
