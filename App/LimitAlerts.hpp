#pragma once

#include <QJsonObject>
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
    // Critical urgency for a limit nearly or wholly used; a warning or a reset is normal
    // news and expires as such.
    bool isUrgent() const { return kind == Kind::critical || kind == Kind::usedUp; }
    // One per tool and window: each notification replaces the one before of the same limit.
    QString topic() const;

    friend bool operator==(const LimitAlert&, const LimitAlert&) = default;
};

// Decides which notifications are due as the snapshots change: one when a limit crosses the
// warning or the critical threshold or is used up (only the highest when several are crossed
// at once), and one when a used-up limit resets; each once per window. A window is known by
// its reset time. What was told is state, not a setting: it is kept in its own store (the
// app's is in Kelvara's state folder), so a restart tells nothing that was already told in
// the same window. Within a run the memory is what counts: a store that can't be written
// never makes the same notification go out again.
class LimitAlerts {
public:
    static inline const QString stateKey = QStringLiteral("limitAlerts");

    // `state` keeps what was told. Earlier versions kept it in the settings: when `state`
    // holds nothing yet and `settings` does, it moves over, and leaves the settings only
    // once it is saved in `state`.
    explicit LimitAlerts(DefaultsStore& state, DefaultsStore* settings = nullptr);

    // The alerts due at `now` for these snapshots; records them as told.
    std::vector<LimitAlert> update(const std::vector<UsageSnapshot>& snapshots, double now,
                                   Thresholds thresholds);

    // The state file of the app: $XDG_STATE_HOME/kelvara/limit-alerts.json.
    static QString standardPath();

private:
    DefaultsStore& store_;
    QJsonObject told_;
};

}  // namespace kelvara
