#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Usage.hpp"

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

// A limit's level from its used percentage: normal below `warning`, warning from it,
// critical from `critical` and whenever the limit is used up (100% or more), whatever the
// thresholds say. A percentage that is not a number reads normal.
Severity severityOf(double usedPercent, Thresholds thresholds = {});

// "normal", "warning", "critical": the words status bars and style sheets use.
std::string_view name(Severity severity);

// One of a tool's reported limits.
struct LimitLevel {
    enum class Window : std::uint8_t { fiveHour, week };

    Window window = Window::fiveHour;
    std::int64_t usedPercent = 0;  // 0...100, as in the snapshot
    std::int64_t resetsIn = -1;    // seconds, -1 when unknown
    Severity severity = Severity::normal;
    std::optional<double> resetsAt = std::nullopt;  // epoch seconds, when known: what faces show

    bool usedUp() const { return usedPercent >= 100; }

    friend bool operator==(const LimitLevel&, const LimitLevel&) = default;
};

// The tool's limit nearest to running out: the reported window (5-hour or weekly) with the
// higher used percentage; on a tie the one that resets later, since it holds the user up
// longer. None when the tool reports neither window.
std::optional<LimitLevel> nearestLimit(const UsageSnapshot& snapshot, Thresholds thresholds = {});

}  // namespace kelvara
