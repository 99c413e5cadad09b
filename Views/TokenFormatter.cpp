/*
 * Turns numbers from QML into display texts. Counts and durations are rounded to 64-bit integers
 * and handed to TokenFormat, clock times go to LocalTime, and ages are worded here from a table of
 * units. Ages and clock times are both measured against now(), so fixing the reference time moves
 * them together.
 */
#include "TokenFormatter.hpp"

#include "Clock.hpp"
#include "LocalTime.hpp"
#include "TokenFormat.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kelvara {

namespace {

// NaN and both infinities give 0, while finite values past ±9.2e18 are pinned to the integer
// limits. Halves round away from zero, so 2.5 gives 3.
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

namespace {
std::atomic<double> defaultReferenceTime{0};
}  // namespace

void TokenFormatter::setDefaultReferenceTime(double epochSeconds) {
    defaultReferenceTime = epochSeconds;
}

double TokenFormatter::now() const {
    // The instance's own time wins over the process-wide one; the clock is read only when neither
    // is set.
    if (referenceTime_ > 0)
        return referenceTime_;
    if (const double fixed = defaultReferenceTime; fixed > 0)
        return fixed;
    return wallClockNow();
}

QString TokenFormatter::ago(double epochSeconds) const {
    if (!std::isfinite(epochSeconds) || epochSeconds <= 0 || epochSeconds > 1e13)
        return {};
    // A moment later than now counts as 0 seconds old and reads "0 minutes ago".
    const double seconds = std::max(0.0, now() - epochSeconds);
    struct Unit {
        double seconds;
        const char* one;
        const char* many;
        double upTo;  // counted in this unit below this many seconds
    };
    static constexpr double day = 86'400;
    static constexpr Unit units[] = {
        {60, "%1 minute ago", "%1 minutes ago", 3'600},
        {3'600, "%1 hour ago", "%1 hours ago", 2 * day},
        {day, "%1 day ago", "%1 days ago", 60 * day},
        {30.44 * day, "%1 month ago", "%1 months ago", 730 * day},
        {365.25 * day, "%1 year ago", "%1 years ago", 1e300},
    };
    // The first unit whose bound lies above the age is used: 47 hours is 169,200 s, under 172,800,
    // so it stays "47 hours ago".
    for (const Unit& unit : units) {
        if (seconds < unit.upTo) {
            const auto count = static_cast<long long>(std::floor(seconds / unit.seconds));
            return tr(count == 1 ? unit.one : unit.many).arg(count);
        }
    }
    return {};
}

QString TokenFormatter::moment(double epochSeconds) const {
    // Negated so that NaN, which fails every comparison, is refused too.
    if (!(epochSeconds > 0))
        return {};  // 0: none
    return QString::fromStdString(LocalTime::moment(epochSeconds, now()));
}

}  // namespace kelvara
