/*
 * Turns usage snapshots into the finished texts, percentages and levels that a Readout carries.
 * Readout::make sends each snapshot through toolReadout, which builds its limits, picks the
 * nearest, settles their order and only then composes the lines that depend on all three;
 * addSpending then fills in costs and shares. A second pass compares the tools' nearest limits by
 * the same holdsLonger rule, and the winner drives the gauge and the bar text. Without any
 * reported limit, the first tool's token counts take over. Decisions rest on the raw used
 * percentage, while the left or used wording changes only what is shown.
 */
#include "Readout.hpp"

#include <algorithm>
#include <cmath>

#include "LocalTime.hpp"
#include "Pace.hpp"
#include "Saturating.hpp"
#include "SnapshotBuilder.hpp"
#include "Spending.hpp"
#include "TokenFormat.hpp"
#include "Tools.hpp"
#include "UsageRules.hpp"

namespace kelvara {

namespace {

// An unknown moment becomes an empty text, and the code that composes lines tests that text, not
// the optional, to decide whether a reset can be mentioned.
std::string clockTime(const std::optional<double>& at, double now, const Calendar& calendar) {
    return at ? LocalTime::moment(*at, now, calendar) : std::string();
}

std::string timeLeft(const std::optional<double>& at, double now) {
    return at ? TokenFormat::duration(Saturating::truncate(*at - now)) : std::string();
}

double windowSeconds(LimitWindow window) {
    return static_cast<double>(window == LimitWindow::fiveHour ? UsageRules::fiveHourWindowSeconds
                                                               : UsageRules::weeklyWindowSeconds);
}

std::string limitName(LimitWindow window) {
    return window == LimitWindow::fiveHour ? "5-hour limit" : "weekly limit";
}

// "Blocked until Mon 23:19 · weekly limit", "18% left of 5-hour limit".
std::string headlineOf(const LimitReadout& limit, LimitWording wording) {
    if (limit.usedUp()) {
        // Without a reset there is no moment to be blocked until, so the limit is only said to be
        // reached. The name is spelled out here because it opens the headline, while limitName is
        // lower case for use inside a sentence.
        if (limit.resetsAtText.empty())
            return limit.window == LimitWindow::fiveHour ? "5-hour limit reached"
                                                         : "Weekly limit reached";
        return "Blocked until " + limit.resetsAtText + " · " + limitName(limit.window);
    }
    return std::to_string(limit.shownPercent) +
           (wording == LimitWording::left ? "% left of " : "% used of ") + limitName(limit.window);
}

std::optional<LimitReadout> limitOf(LimitWindow window, const std::optional<std::int64_t>& used,
                                    const std::optional<double>& resetsAt, Thresholds thresholds,
                                    double now, const Calendar& calendar, LimitWording wording) {
    // The percentage alone decides whether a limit exists: a reset time without one gives no
    // limit, while a reported 0 does give one.
    if (!used)
        return std::nullopt;
    LimitReadout limit;
    limit.window = window;
    limit.usedPercent = *used;
    limit.resetsAt = resetsAt;
    limit.severity = severityOf(static_cast<double>(*used), thresholds);
    // The pace can only be worked out against a known reset, from which the time left in the
    // window follows. A limit already used up has no later moment at which it would run out.
    if (resetsAt && !limit.usedUp()) {
        limit.runsOutAt = limitAtCurrentPace(static_cast<double>(*used), windowSeconds(window),
                                             *resetsAt - now, now);
    }
    limit.resetsAtText = clockTime(resetsAt, now, calendar);
    limit.resetsInText = timeLeft(resetsAt, now);
    limit.runsOutAtText = clockTime(limit.runsOutAt, now, calendar);
    // Only the shown share is clamped; usedPercent stays as reported, so usedUp and holdsLonger
    // see the raw figure. A reported 104 gives a used share of 100 and so 0 left; a reported 82
    // gives 18 left.
    const std::int64_t usedShare = std::clamp<std::int64_t>(limit.usedPercent, 0, 100);
    limit.shownPercent = wording == LimitWording::left ? 100 - usedShare : usedShare;
    // Must come last: the headline reads usedPercent, resetsAtText and shownPercent as set above.
    limit.headline = headlineOf(limit, wording);
    return limit;
}

// Whether `a` holds the user up longer than `b`: the higher used percentage; on a tie the
// later reset, an unknown one counting as the soonest.
bool holdsLonger(const LimitReadout& a, const LimitReadout& b) {
    if (a.usedPercent != b.usedPercent)
        return a.usedPercent > b.usedPercent;
    // Resets are epoch seconds, so -1 sorts below any real one. The comparison is strict: on a
    // full tie neither limit holds longer, and callers that replace their candidate only on true
    // keep the earlier one.
    return a.resetsAt.value_or(-1) > b.resetsAt.value_or(-1);
}

std::string resetText(const LimitReadout& limit) {
    return limit.resetsAtText.empty() ? std::string() : ", resets " + limit.resetsAtText;
}

// A limit after the first in a line: "week 62% left", "5-hour 20% used", "weekly limit
// reached".
std::string shortPhrase(const LimitReadout& limit, LimitWording wording) {
    // A used-up limit in this place is named without its reset, which keeps the line short;
    // barLimitText gives the reset for each limit.
    if (limit.usedUp())
        return limitName(limit.window) + " reached";
    return std::string(limit.window == LimitWindow::fiveHour ? "5-hour " : "week ") +
           std::to_string(limit.shownPercent) +
           (wording == LimitWording::left ? "% left" : "% used");
}

// The binding limit first: "Codex: blocked until Mon 23:19 · weekly limit · 5-hour 80%
// left", "Codex: 9% of the 5-hour limit left, resets 18:40 · week 62% left".
std::string trayLine(const ToolReadout& tool, LimitWording wording) {
    const UsageSnapshot& s = tool.snapshot;
    const std::string name = std::string(s.tool.displayName()) + ": ";
    if (tool.limitOrder.empty())
        return name + TokenFormat::shortForm(s.todayTokens) + " tokens today";
    // limitOrder holds only windows whose limit is set, so the result can be dereferenced without
    // a check.
    const LimitReadout& first = *tool.limit(tool.limitOrder.front());
    std::string line = name;
    // When a used-up limit has no known reset, the other branch still words it correctly:
    // limitPhrase says it is reached and resetText adds nothing.
    if (first.usedUp() && !first.resetsAtText.empty())
        line += "blocked until " + first.resetsAtText + " · " + limitName(first.window);
    else
        line += Readout::limitPhrase(first.window, first.usedPercent, wording) + resetText(first);
    for (std::size_t k = 1; k < tool.limitOrder.size(); ++k)
        line += " · " + shortPhrase(*tool.limit(tool.limitOrder[k]), wording);
    return line;
}

// Unlike the tray's phrases, this keeps the percentage even for a used-up limit, as in "5-hour 0%
// left, resets 18:40".
std::string barLimitText(const LimitReadout& limit, LimitWording wording) {
    const bool left = wording == LimitWording::left;
    return std::string(limit.window == LimitWindow::fiveHour ? "5-hour " : "week ") +
           std::to_string(limit.shownPercent) + (left ? "% left" : "% used") + resetText(limit);
}

std::string barLine(const ToolReadout& tool, double now, const Calendar& calendar,
                    LimitWording wording) {
    const UsageSnapshot& s = tool.snapshot;
    std::string line = std::string(s.tool.displayName()) + ": ";
    if (!tool.fiveHourLimit && !tool.weeklyLimit)
        return line + TokenFormat::shortForm(s.todayTokens) + " tokens today";
    std::string limits;
    for (LimitWindow window : tool.limitOrder)
        limits += (limits.empty() ? "" : " · ") + barLimitText(*tool.limit(window), wording);
    line += limits;
    // One age is given for the whole line, since both limits share the snapshot's single
    // observation time.
    if (tool.limitsAsOf)
        line += " (as of " + LocalTime::moment(*tool.limitsAsOf, now, calendar) + ")";
    return line;
}

std::string shortName(ToolID tool) {
    return tool.description().shortLabel;
}

void addSpending(ToolReadout& tool, const CostSettings& costs) {
    if (!tool.snapshot.spending)
        return;
    const ToolSpending& spending = *tool.snapshot.spending;
    // The setting governs only the cost and plan texts; the shares by model and project below are
    // filled in either way.
    if (costs.shown) {
        tool.showsCost = true;
        tool.costText = costLine(spending);
        const auto plan = costs.planPerMonth.find(tool.snapshot.tool);
        if (plan != costs.planPerMonth.end())
            tool.planText = planLine(spending, plan->second);
    }
    // The total must be complete before the first line is made, as each line is given the sum of
    // its own list: shares of 300 and 100 tokens are both set against 400.
    auto lines = [](const std::vector<UsageShare>& shares, bool isProject) {
        std::int64_t total = 0;
        for (const UsageShare& share : shares)
            total = Saturating::add(total, share.tokens);
        std::vector<std::string> out;
        for (const UsageShare& share : shares)
            out.push_back(shareLine(share, total, isProject));
        return out;
    };
    tool.todayByModel = lines(spending.todayByModel, false);
    tool.weekByModel = lines(spending.weekByModel, false);
    tool.todayByProject = lines(spending.todayByProject, true);
    tool.weekByProject = lines(spending.weekByProject, true);
}

ToolReadout toolReadout(UsageSnapshot snapshot, Thresholds thresholds, double now,
                        const std::array<double, 7>& starts, const Calendar& calendar,
                        LimitWording wording) {
    // The snapshot is moved into the result first, so everything below must read it through `s`
    // and not through the emptied parameter.
    ToolReadout tool(std::move(snapshot));
    const UsageSnapshot& s = tool.snapshot;
    tool.fiveHourLimit = limitOf(LimitWindow::fiveHour, s.windowUsedPercent, s.windowResetsAt,
                                 thresholds, now, calendar, wording);
    tool.weeklyLimit = limitOf(LimitWindow::weekly, s.weekUsedPercent, s.weekResetsAt, thresholds,
                               now, calendar, wording);
    // The five-hour limit is tried first and so wins a full tie. With both at 80%, a weekly limit
    // that resets later replaces it.
    for (const auto* limit : {&tool.fiveHourLimit, &tool.weeklyLimit}) {
        if (*limit && (!tool.nearestLimit || holdsLonger(**limit, *tool.limit(*tool.nearestLimit))))
            tool.nearestLimit = (*limit)->window;
    }
    if (tool.nearestLimit)
        tool.severity = tool.limit(*tool.nearestLimit)->severity;
    // Being used up is tested apart from the severity, so a limit at 100% leads the list even if
    // the thresholds leave it at the normal level.
    const bool nearestBinds = tool.nearestLimit && (tool.severity != Severity::normal ||
                                                    tool.limit(*tool.nearestLimit)->usedUp());
    if (nearestBinds)
        tool.limitOrder.push_back(*tool.nearestLimit);
    // Adds the remaining limits in fixed order, skipping the one already placed. A binding weekly
    // limit gives weekly, five-hour; when nothing binds, the five-hour limit comes first even if
    // the weekly one is nearer to running out.
    for (LimitWindow window : {LimitWindow::fiveHour, LimitWindow::weekly}) {
        if (tool.limit(window) && !(nearestBinds && window == *tool.nearestLimit))
            tool.limitOrder.push_back(window);
    }
    // Taken from the snapshot and not from fiveHourLimit, because a window can have an end without
    // a reported percentage.
    tool.windowResetsAt = s.windowResetsAt;
    tool.windowResetsAtText = clockTime(s.windowResetsAt, now, calendar);
    tool.windowResetsInText = timeLeft(s.windowResetsAt, now);

    const UsageRules::SevenDays week = UsageRules::sevenDays(s.days);
    tool.busiestDay = week.busiest;
    // The busiest index points at some day even in a week without tokens; this flag tells the two
    // cases apart.
    tool.hasBusiestDay = s.days[week.busiest] > 0;
    for (std::size_t k = 0; k < starts.size(); ++k)
        tool.dayNames[k] = calendar.format("EEE", starts[k]);

    // An observation time that is not finite or not above zero counts as unknown. Without that
    // test a time of 0 would pass as decades old and date the limits to 1970.
    if ((tool.fiveHourLimit || tool.weeklyLimit) && s.limitsObservedAt &&
        std::isfinite(*s.limitsObservedAt) && *s.limitsObservedAt > 0 &&
        now - *s.limitsObservedAt > UsageRules::limitsStaleAfterSeconds) {
        tool.limitsAsOf = s.limitsObservedAt;
        tool.limitsAsOfText = LocalTime::moment(*s.limitsObservedAt, now, calendar);
    }
    // The negated comparison also takes in a NaN, and it short-circuits, so lastActivity is
    // dereferenced only when it holds a positive time.
    tool.sessionIsCurrent = !(s.lastActivity.value_or(0) > 0) ||
                            now - *s.lastActivity < UsageRules::currentSessionSeconds;
    // Both lines read limitOrder and the limits, and barLine also limitsAsOf, so they are composed
    // after everything else is set.
    tool.trayLine = trayLine(tool, wording);
    tool.barLine = barLine(tool, now, calendar, wording);
    return tool;
}

}  // namespace

std::string Readout::limitPhrase(LimitWindow window, std::int64_t usedPercent,
                                 LimitWording wording) {
    if (usedPercent >= 100)
        return limitName(window) + " reached";
    // With 100 and above already handled, this leaves 0...99, so the share left is at least 1 and
    // the phrase cannot say that 0% is left.
    const std::int64_t used = std::max<std::int64_t>(usedPercent, 0);
    if (wording == LimitWording::left)
        return std::to_string(100 - used) + "% of the " + limitName(window) + " left";
    return std::to_string(used) + "% of the " + limitName(window) + " used";
}

Readout Readout::make(std::vector<UsageSnapshot> snapshots, Thresholds thresholds, double now,
                      const Calendar& calendar, const CostSettings& costs, LimitWording wording) {
    Readout readout;
    readout.now = now;
    readout.thresholds = thresholds;
    readout.wording = wording;
    // Worked out once, so that all tools name their days from the same seven starts.
    const std::array<double, 7> starts = SnapshotBuilder::dayStarts(now, calendar);
    readout.tools.reserve(snapshots.size());
    for (UsageSnapshot& snapshot : snapshots) {
        readout.tools.push_back(
            toolReadout(std::move(snapshot), thresholds, now, starts, calendar, wording));
        addSpending(readout.tools.back(), costs);
        readout.todayTokens =
            Saturating::add(readout.todayTokens, readout.tools.back().snapshot.todayTokens);
    }
    for (std::size_t i = 0; i < readout.tools.size(); ++i) {
        const ToolReadout& tool = readout.tools[i];
        if (!tool.nearestLimit)
            continue;
        const LimitReadout& limit = *tool.limit(*tool.nearestLimit);
        // Nearest keeps a position in `tools` and a copy of the limit, so the vector must not be
        // reordered afterwards. On a full tie the tool given first stays.
        if (!readout.nearest || holdsLonger(limit, readout.nearest->limit))
            readout.nearest = Nearest{i, limit};
    }

    // Returning here leaves gaugeLevel unset and keeps tools.front() below from being called on an
    // empty vector.
    if (readout.tools.empty()) {
        std::vector<std::string> names;
        for (ToolID tool : ToolID::allCases())
            names.emplace_back(tool.displayName());
        readout.barTooltip = "No usage logs of " + ToolTable::oneOf(names) + " found";
        return readout;
    }
    for (const ToolReadout& tool : readout.tools)
        readout.barTooltip += (readout.barTooltip.empty() ? "" : "\n") + tool.barLine;

    if (readout.nearest) {
        const LimitReadout& limit = readout.nearest->limit;
        // The needle moves in steps of a hundredth of its scale: finer steps do not show at
        // the tray's size, and each new picture is sent to the tray and drawn there.
        readout.gaugeLevel = std::round(static_cast<double>(limit.usedPercent)) / 100.0;
        readout.gaugeSeverity = limit.severity;
        const ToolID tool = readout.tools[readout.nearest->tool].snapshot.tool;
        readout.barText =
            shortName(tool) + (limit.window == LimitWindow::fiveHour ? " 5h " : " week ");
        if (limit.usedUp()) {
            readout.barText += "limit reached";
            if (!limit.resetsAtText.empty())
                readout.barText += " · resets " + limit.resetsAtText;
        } else {
            readout.barText += std::to_string(limit.shownPercent) +
                               (wording == LimitWording::left ? "% left" : "% used");
        }
        readout.barSeverity = limit.severity;
        // The used percentage whatever the wording: at 82 used the text may say "18% left", while
        // this is 82 and the gauge stands at 0.82.
        readout.barPercentage = limit.usedPercent;
        return readout;
    }
    // No tool reports a limit: the home tool's current five-hour tokens, measured against the
    // busiest five-hour block of its history. Not a limit, so it takes no level.
    const UsageSnapshot& home = readout.tools.front().snapshot;
    // Zero and not unset, which is the state without tools; it is raised below only while a window
    // is active.
    readout.gaugeLevel = 0.0;
    if (!home.tool.description().hasRateLimits) {
        // A tool that records no limits has no window either: its tokens of today.
        readout.barText =
            shortName(home.tool) + " today " + TokenFormat::shortForm(home.todayTokens);
        return readout;
    }
    readout.barText = shortName(home.tool) + " 5h " + TokenFormat::shortForm(home.windowTokens);
    // Guards the division when the history has no busiest block. With 300,000 tokens against a
    // busiest 400,000 the percentage is 75 and the level 0.75; a block that outgrows the busiest
    // one is held at 100 and 1.0.
    if (home.busiestWindowTokens > 0) {
        const double fraction =
            static_cast<double>(home.windowTokens) / static_cast<double>(home.busiestWindowTokens);
        readout.barPercentage = std::min<std::int64_t>(100, std::llround(fraction * 100));
        // Without a window end no window is active, so the gauge stays at zero although the
        // percentage is still given.
        if (home.windowResetsAt)
            readout.gaugeLevel = std::round(std::min(1.0, fraction) * 100) / 100;
    }
    return readout;
}

}  // namespace kelvara
