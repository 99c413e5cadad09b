#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Calendar.hpp"
#include "Severity.hpp"
#include "Usage.hpp"

namespace kelvara {

// What every face shows of one refresh cycle, computed once from the cycle's snapshots:
// the panel's cards, the tray's gauge and tooltip, the limit alerts, `kelvara-cli bar` and
// `watch` all read a Readout and apply no rule of their own. Plain values, made on any
// thread and read on any (the app makes its one on the GUI thread). Times are epoch
// seconds and stay absolute; the texts are those of the cycle's one `now`, on the C
// library's local clock ($TZ).

// Which of a tool's reported limits.
enum class LimitWindow : std::uint8_t { fiveHour, weekly };

// How every face words a limit: the share left (the default: "18% left", bars that shrink
// as usage grows) or the share used ("82% used", bars that grow), as the user chose. The
// meter's lines are not words and keep their used percentages.
enum class LimitWording : std::uint8_t { left, used };

// One reported limit of a tool.
struct LimitReadout {
    LimitWindow window = LimitWindow::fiveHour;
    std::int64_t usedPercent = 0;    // 0...100, rounded
    std::optional<double> resetsAt;  // none once the window has passed and no new one is known
    Severity severity = Severity::normal;
    // When the limit would be used up at the pace so far (limitAtCurrentPace), when that
    // comes before its reset.
    std::optional<double> runsOutAt;
    // The same moments as the panel reads them: "18:40" on the day of `now`, else "Tue
    // 09:12"; the time to the reset as "3h 5m"; empty when the moment is not known.
    std::string resetsAtText;
    std::string resetsInText;
    std::string runsOutAtText;
    // The limit in the readout's wording, as a card's heading says it: "18% left of 5-hour
    // limit" / "82% used of 5-hour limit"; used up, what it blocks: "Blocked until Mon 23:19
    // · weekly limit" ("Blocked · 5-hour limit" without a known reset).
    std::string headline;
    // The share the bar fills in that wording, 0...100: what is left, or what is used.
    std::int64_t shownPercent = 0;

    bool usedUp() const { return usedPercent >= 100; }
    friend bool operator==(const LimitReadout&, const LimitReadout&) = default;
};

// One tool, as its card and its lines show it.
struct ToolReadout {
    explicit ToolReadout(UsageSnapshot snapshot) : snapshot(std::move(snapshot)) {}

    UsageSnapshot snapshot;  // the figures, as the engine built them
    std::optional<LimitReadout> fiveHourLimit;
    std::optional<LimitReadout> weeklyLimit;
    // The limit nearest to running out: the higher used percentage; on a tie the one that
    // resets later (an unknown reset counts as the soonest), since it holds the user up
    // longer. None when the tool reports neither.
    std::optional<LimitWindow> nearestLimit;
    // The order the faces list the limits in: the one that binds first (the nearest limit
    // when it is past the warning threshold or used up, so "Blocked until … · weekly
    // limit" opens the card), else the five-hour limit before the weekly one. Only the
    // limits the tool reports.
    std::vector<LimitWindow> limitOrder;
    Severity severity = Severity::normal;  // the nearest limit's; normal without limits
    // The current five-hour window (reported or estimated) ends here; none when none is
    // active. With its texts, as a limit's.
    std::optional<double> windowResetsAt;
    std::string windowResetsAtText;
    std::string windowResetsInText;
    // The seven days of `snapshot.days`: the busiest (the oldest of equal days) and
    // whether it has any tokens, and each day's abbreviated weekday ("Tue"), oldest first.
    std::size_t busiestDay = 0;
    bool hasBusiestDay = false;
    std::array<std::string, 7> dayNames;
    // When the reported limits were observed, once that is longer ago than
    // UsageRules::limitsStaleAfterSeconds; none while they are recent or none are reported.
    std::optional<double> limitsAsOf;
    std::string limitsAsOfText;  // as LocalTime::moment says it: "13:02", "12 Nov 2025"
    // Whether the last session is still current (UsageRules::currentSessionSeconds); also
    // true when there never was one.
    bool sessionIsCurrent = true;
    // The tray's tooltip line ("Codex: 9% of the 5-hour limit left, resets 18:40 · week
    // 62% left") and the status bar's ("Codex: 5-hour 91% used, resets 18:40 · week 38%
    // used, resets Tue 09:12 (as of 13:02)").
    std::string trayLine;
    std::string barLine;
    // Where the tokens went and what they would cost at API prices, when the snapshot has
    // its spending and costs are shown (CostSettings): the cost line and the plan's
    // multiple (Spending.hpp's costLine and planLine; "" when not shown), and the largest
    // models and projects of today and of the seven days as shareLine says them.
    bool showsCost = false;
    std::string costText;
    std::string planText;
    std::vector<std::string> todayByModel, weekByModel, todayByProject, weekByProject;

    const std::optional<LimitReadout>& limit(LimitWindow window) const {
        return window == LimitWindow::fiveHour ? fiveHourLimit : weeklyLimit;
    }
    friend bool operator==(const ToolReadout&, const ToolReadout&) = default;
};

// What the user chose about costs: whether they are shown, and each tool's plan price in
// dollars a month (absent or 0: none given).
struct CostSettings {
    bool shown = true;
    std::map<ToolID, double> planPerMonth;
    friend bool operator==(const CostSettings&, const CostSettings&) = default;
};

struct Readout {
    double now = 0;
    Thresholds thresholds;
    LimitWording wording = LimitWording::left;
    std::vector<ToolReadout> tools;  // as given: the meter's home screen first
    std::int64_t todayTokens = 0;    // of all the tools

    // The limit nearest to running out among all the tools (the same rule as a tool's
    // nearest limit): the tool's index and the limit. None when no tool reports one.
    struct Nearest {
        std::size_t tool = 0;
        LimitReadout limit;
        friend bool operator==(const Nearest&, const Nearest&) = default;
    };
    std::optional<Nearest> nearest;

    // The tray's gauge: the nearest limit's used share (0...1) in its severity; when no tool
    // reports a limit, the home tool's current five-hour tokens as a share of its busiest
    // five-hour block, in the normal level. In steps of a hundredth. None without tools.
    std::optional<double> gaugeLevel;
    Severity gaugeSeverity = Severity::normal;

    // The status bar's text ("CX 5h 91%", "CC week limit reached · resets Tue 09:12",
    // "CC 5h 1.2M"), its level and percentage, and its tooltip (one line per tool).
    std::string barText;
    Severity barSeverity = Severity::normal;
    std::int64_t barPercentage = 0;
    std::string barTooltip;

    // Everything but `now`: a later cycle that shows the same is the same readout.
    bool showsTheSameAs(const Readout& other) const {
        return thresholds == other.thresholds && wording == other.wording && tools == other.tools &&
               todayTokens == other.todayTokens && nearest == other.nearest &&
               gaugeLevel == other.gaugeLevel && gaugeSeverity == other.gaugeSeverity &&
               barText == other.barText && barSeverity == other.barSeverity &&
               barPercentage == other.barPercentage && barTooltip == other.barTooltip;
    }

    // The readout of `snapshots` (the meter's home screen first) under `thresholds` at
    // `now`, the snapshots' own moment; the day names are those of `calendar`; limits in
    // `wording`.
    static Readout make(std::vector<UsageSnapshot> snapshots, Thresholds thresholds, double now,
                        const Calendar& calendar, const CostSettings& costs = {},
                        LimitWording wording = LimitWording::left);

    // "18% of the 5-hour limit left" / "82% of the 5-hour limit used"; used up: "5-hour limit
    // reached". The words of a limit in a sentence (notifications, the tray's lines).
    static std::string limitPhrase(LimitWindow window, std::int64_t usedPercent,
                                   LimitWording wording);
};

}  // namespace kelvara
