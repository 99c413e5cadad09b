#include "Severity.hpp"

#include <cmath>

namespace kelvara {

Severity severityOf(double usedPercent, Thresholds thresholds) {
    if (std::isnan(usedPercent))
        return Severity::normal;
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

namespace {

// A reset that is unknown (-1) counts as the soonest, so a known later reset wins the tie.
bool holdsLonger(const LimitLevel& a, const LimitLevel& b) {
    if (a.usedPercent != b.usedPercent)
        return a.usedPercent > b.usedPercent;
    return a.resetsIn > b.resetsIn;
}

}  // namespace

std::optional<LimitLevel> nearestLimit(const UsageSnapshot& snapshot, Thresholds thresholds) {
    std::optional<LimitLevel> nearest;
    auto consider = [&](LimitLevel::Window window, std::optional<std::int64_t> used,
                        std::int64_t resetsIn, std::optional<double> resetsAt) {
        if (!used)
            return;
        LimitLevel level{window, *used, resetsIn,
                         severityOf(static_cast<double>(*used), thresholds), resetsAt};
        if (!nearest || holdsLonger(level, *nearest))
            nearest = level;
    };
    consider(LimitLevel::Window::fiveHour, snapshot.windowUsedPercent, snapshot.windowResetsIn,
             snapshot.windowResetsAt);
    consider(LimitLevel::Window::week, snapshot.weekUsedPercent, snapshot.weekResetsIn,
             snapshot.weekResetsAt);
    return nearest;
}

}  // namespace kelvara
