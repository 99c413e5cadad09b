/*
 * Turns a used percentage into a level and the level into its word, and checks a pair of
 * thresholds before use. The functions share no state.
 */
#include "Severity.hpp"

#include <cmath>

namespace kelvara {

Severity severityOf(double usedPercent, Thresholds thresholds) {
    if (std::isnan(usedPercent))
        return Severity::normal;
    // Tested before the warning level, since 96 passes both default thresholds and must read
    // critical.
    if (usedPercent >= 100 || usedPercent >= thresholds.critical)
        return Severity::critical;
    if (usedPercent >= thresholds.warning)
        return Severity::warning;
    return Severity::normal;
}

std::string_view name(Severity severity) {
    switch (severity) {
        case Severity::normal:
            return "normal";
        case Severity::warning:
            return "warning";
        case Severity::critical:
            return "critical";
    }
    return "normal";
}

std::optional<std::string> thresholdsProblem(Thresholds thresholds) {
    // A NaN threshold fails these comparisons and so is refused too.
    auto percent = [](double value) { return value >= 1 && value <= 100; };
    if (!percent(thresholds.warning) || !percent(thresholds.critical))
        return "the thresholds are used percentages from 1 to 100";
    // Equal thresholds are refused as well: at 80 and 80 no percentage could read warning.
    if (!(thresholds.warning < thresholds.critical))
        return "the warning threshold must be below the critical one";
    return std::nullopt;
}

}  // namespace kelvara
