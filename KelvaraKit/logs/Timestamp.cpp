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

// Days since 1970-01-01 of a proleptic Gregorian date (fields are not range-checked).
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    std::int64_t y = month <= 2 ? year - 1 : year;
    std::int64_t era = floorDiv(y, 400);
    std::int64_t yoe = y - era * 400;
    std::int64_t mp = month <= 2 ? month + 9 : month - 3;
    std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<double> parse(std::string_view text) {
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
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

    std::size_t at = 19;
    double fraction = 0;
    if (text[at] == '.') {
        double factor = 0.1;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            fraction += (text[at] - '0') * factor;
            factor /= 10;
        }
        if (at >= text.size())
            return std::nullopt;  // a zone designator is required
    }

    std::int64_t offset = 0;
    char designator = text[at];
    if (designator == '+' || designator == '-') {
        if (text.size() - at < 6)
            return std::nullopt;
        auto hours = number(text, at + 1, at + 3);
        auto minutes = number(text, at + 4, at + 6);  // the separator byte is not checked
        if (!hours || !minutes)
            return std::nullopt;
        offset = *hours * 3600 + *minutes * 60;
        if (designator == '-')
            offset = -offset;
    } else if (designator != 'Z') {
        return std::nullopt;
    }

    std::int64_t days = daysFromCivil(*year, *month, *day);
    std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
    return fraction + static_cast<double>(seconds);
}

}  // namespace Timestamp

}  // namespace kelvara
