#include "TokenFormatter.hpp"

#include "Pace.hpp"
#include "TokenFormat.hpp"

#include <QDateTime>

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

double TokenFormatter::now() const {
    if (referenceTime_ > 0)
        return referenceTime_;
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

QString TokenFormatter::clockTime(double seconds) const {
    if (!std::isfinite(seconds))
        return {};
    const double at = now();
    return QString::fromStdString(TokenFormat::clockTime(at + seconds, at));
}

QString TokenFormatter::moment(double epochSeconds) const {
    if (!std::isfinite(epochSeconds))
        return {};
    return QString::fromStdString(TokenFormat::clockTime(epochSeconds, now()));
}

QString TokenFormatter::asOf(const QVariant& epochSeconds) const {
    // Claude Code runs its status line on every change of a session: figures this old mean
    // no session has been busy since, and the limits may have moved on elsewhere.
    constexpr double staleAfter = 10 * 60;
    bool isNumber = false;
    const double at = epochSeconds.toDouble(&isNumber);
    if (!isNumber || !std::isfinite(at) || at <= 0 || !(now() - at > staleAfter))
        return {};
    return moment(at);
}

QString TokenFormatter::paceLimit(double usedPercent, double resetsIn, bool week) const {
    const double at = now();
    const auto runsOut = limitAtCurrentPace(
        usedPercent, week ? weekWindowSeconds : fiveHourWindowSeconds, resetsIn, at);
    if (!runsOut)
        return {};
    return QString::fromStdString(TokenFormat::clockTime(*runsOut, at));
}

}  // namespace kelvara
