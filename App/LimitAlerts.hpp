#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "DefaultsStore.hpp"
#include "Severity.hpp"
#include "Usage.hpp"

namespace kelvara {

// One notification about a tool's limit.
struct LimitAlert {
    using Window = LimitLevel::Window;
    // In rising order; `reset` is a used-up limit that has reset.
    enum class Kind { warning, critical, usedUp, reset };

    ToolID tool;
    Window window;
    Kind kind;
    std::int64_t usedPercent = 0;
    double resetsAt = 0;  // epoch seconds; 0 for `reset`

    // "Codex: 5-hour limit at 82%", "Claude Code: weekly limit reached".
    QString summary() const;
    // "Resets at 18:40.", "Resets Tue 09:12.", or what a reset means.
    QString body(double now) const;

    friend bool operator==(const LimitAlert&, const LimitAlert&) = default;
};

// Decides which notifications are due as the snapshots change: one when a limit crosses the
// warning or the critical threshold or is used up (only the highest when several are crossed
// at once), and one when a used-up limit resets; each once per window. A window is known by
// its reset time. What was told is kept in the settings store, so a restart tells nothing
// that was already told in the same window.
class LimitAlerts {
public:
    static inline const QString stateKey = QStringLiteral("limitAlerts");

    explicit LimitAlerts(DefaultsStore& store) : store_(store) {}

    // The alerts due at `now` for these snapshots; records them as told.
    std::vector<LimitAlert> update(const std::vector<UsageSnapshot>& snapshots, double now,
                                   Thresholds thresholds);

private:
    DefaultsStore& store_;
};

}  // namespace kelvara
