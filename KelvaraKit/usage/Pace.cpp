/*
 * Extends the average use so far in a straight line to 100% and returns that moment if it precedes
 * the reset.
 */
#include "Pace.hpp"

#include <cmath>

namespace kelvara {

std::optional<double> limitAtCurrentPace(double usedPercent, double windowSeconds, double resetsIn,
                                         double now) {
    if (!std::isfinite(usedPercent) || !std::isfinite(windowSeconds) || !std::isfinite(resetsIn) ||
        !std::isfinite(now) || windowSeconds <= 0 || resetsIn < 0 || resetsIn > windowSeconds)
        return std::nullopt;
    const double elapsed = windowSeconds - resetsIn;
    if (elapsed < windowSeconds / 10 || usedPercent <= 0 || usedPercent >= 100)
        return std::nullopt;
    // With 40% used after 3,600 s of an 18,000 s window, 60 × 3,600 / 40 = 5,400 s remain, well
    // before the reset in 14,400 s.
    const double untilUsedUp = (100 - usedPercent) * elapsed / usedPercent;
    if (untilUsedUp >= resetsIn)
        return std::nullopt;
    return now + untilUsedUp;
}

}  // namespace kelvara
