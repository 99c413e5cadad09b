#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "DefaultsStore.hpp"
#include "Readout.hpp"

namespace kelvara {

// One notification about a tool's limit.
struct LimitAlert {
    // In rising order; `reset` is a used-up limit that has reset.
    enum class Kind { warning, critical, usedUp, reset };

    ToolID tool;
    LimitWindow window;
    Kind kind;
    std::int64_t usedPercent = 0;
    double resetsAt = 0;       // epoch seconds; 0 for `reset`
    std::string resetsAtText;  // as the readout says it: "18:40", "Tue 09:12"; empty for `reset`
    LimitWording wording = LimitWording::left;  // the readout's

    // "Codex: 18% of the 5-hour limit left" (as used: "… 82% of the 5-hour limit used"),
    // "Claude Code: weekly limit reached".
    QString summary() const;
    // "Resets at 18:40.", "Resets Tue 09:12.", or what a reset means.
    QString body() const;
    // Critical urgency for a limit nearly or wholly used; a warning or a reset is normal
    // news and expires as such.
    bool isUrgent() const { return kind == Kind::critical || kind == Kind::usedUp; }
    // One per tool and window: each notification replaces the one before of the same limit.
    QString topic() const;

    friend bool operator==(const LimitAlert&, const LimitAlert&) = default;
};

// Decides which notifications are due as the readouts change: one when a limit crosses the
// warning or the critical threshold or is used up (only the highest when several are crossed
// at once), and one when a used-up limit resets; each once per window. A window is known by
// its reset time: until the reset told of has passed, every report is of that same window
// (a window is never replaced before it resets), so reports that disagree by a second or
// two on the same reset still count once. What was told is state, not a setting: it is kept
// in its own store (the app's is in Kelvara's state folder), so a restart tells nothing that
// was already told in the same window. Within a run the memory is what counts: a store that
// can't be written never makes the same notification go out again. GUI thread.
class LimitAlerts {
public:
    static inline const QString stateKey = QStringLiteral("limitAlerts");

    // `state` keeps what was told. Earlier versions kept it in the settings: when `state`
    // holds nothing yet and `settings` does, it moves over, and leaves the settings only
    // once it is saved in `state`.
    explicit LimitAlerts(DefaultsStore& state, DefaultsStore* settings = nullptr);

    // The alerts due for this readout (its levels, reset times and `now`); records them as
    // told.
    std::vector<LimitAlert> update(const Readout& readout);

    // The state file of the app: $XDG_STATE_HOME/kelvara/limit-alerts.json.
    static QString standardPath();

private:
    DefaultsStore& store_;
    QJsonObject told_;
};

}  // namespace kelvara
