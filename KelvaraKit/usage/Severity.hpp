#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

// How close a limit is to running out. One rule for every place that shows a level: the
// panel's cards and bars, the tray icon and tooltip, notifications and status bars.
enum class Severity : std::uint8_t { normal, warning, critical };

// The used percentages at which a limit turns warning and critical (settings; these are
// the defaults).
struct Thresholds {
    double warning = 80;
    double critical = 95;

    friend bool operator==(const Thresholds&, const Thresholds&) = default;
};

// Why `thresholds` cannot be used, or none when they can: both are numbers from 1 to 100
// and the warning is below the critical one. The one rule of Settings and the status bar.
std::optional<std::string> thresholdsProblem(Thresholds thresholds);

// A limit's level from its used percentage: normal below `warning`, warning from it,
// critical from `critical` and whenever the limit is used up (100% or more), whatever the
// thresholds say. A percentage that is not a number reads normal.
Severity severityOf(double usedPercent, Thresholds thresholds = {});

// "normal", "warning", "critical": the words status bars and style sheets use.
std::string_view name(Severity severity);

}  // namespace kelvara
