#include "TokenFormatter.hpp"

#include "TokenFormat.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace kelvara {

namespace {

std::int64_t wholeNumber(double value) {
    if (!std::isfinite(value))
        return 0;
    // Beyond ±2^63 the conversion is undefined; such counts cannot come from real logs.
    constexpr double limit = 9.2e18;
    if (value >= limit)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -limit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::llround(value));
}

}  // namespace

QString TokenFormatter::shortForm(double tokens) const {
    return QString::fromStdString(TokenFormat::shortForm(wholeNumber(tokens)));
}

QString TokenFormatter::duration(double seconds) const {
    return QString::fromStdString(TokenFormat::duration(wholeNumber(seconds)));
}

}  // namespace kelvara
