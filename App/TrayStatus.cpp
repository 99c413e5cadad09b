/*
 * Sums up the usage snapshots for the tray: look() gives the gauge its level and severity,
 * tooltip() a title followed by one line() per snapshot. Percentages arrive as used shares; the
 * gauge keeps them so, while the text tells what is left. Token counts stand in when limits are
 * missing, for look() only if no snapshot has one, for line() snapshot by snapshot.
 */
#include "TrayStatus.hpp"

#include <algorithm>
#include <optional>

#include "LocalTime.hpp"
#include "TokenFormat.hpp"

namespace kelvara::TrayStatus {

namespace {

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

QString resetText(const std::optional<double>& resetsAt, double now) {
    // Empty without a reset time, so callers append the result unconditionally.
    if (!resetsAt)
        return {};
    return QStringLiteral(", resets ") + text(LocalTime::moment(*resetsAt, now));
}

// "9% of the 5-hour limit left", or "5-hour limit reached".
QString leftOf(std::int64_t used, const QString& limit) {
    // 91 used gives "9% of the ... left"; a negative share counts as 0 and gives 100%.
    if (used >= 100)
        return limit + QStringLiteral(" reached");
    return QStringLiteral("%1% of the %2 left")
        .arg(100 - std::max<std::int64_t>(used, 0))
        .arg(limit);
}

}  // namespace

MenuBarIcon::Look look(const std::vector<UsageSnapshot>& snapshots, Thresholds thresholds) {
    if (snapshots.empty())
        return {};
    std::optional<LimitLevel> nearest;
    for (const auto& snapshot : snapshots) {
        const auto limit = nearestLimit(snapshot, thresholds);
        if (!limit)
            continue;
        // The highest used share wins. Of two limits at 80%, the one with the longer wait until
        // its reset is taken; on a full tie the earlier snapshot stays.
        if (!nearest || limit->usedPercent > nearest->usedPercent ||
            (limit->usedPercent == nearest->usedPercent && limit->resetsIn > nearest->resetsIn))
            nearest = limit;
    }
    if (nearest)
        return {static_cast<double>(nearest->usedPercent) / 100.0, nearest->severity};
    const UsageSnapshot& home = snapshots.front();
    // The second test also keeps the divisor above zero. 30 tokens against a busiest block of 120
    // give 0.25, and a current block beyond the busiest stops at 1.
    if (home.windowResetsIn >= 0 && home.busiestWindowTokens > 0) {
        return {std::min(1.0, static_cast<double>(home.windowTokens) /
                                  static_cast<double>(home.busiestWindowTokens)),
                Severity::normal};
    }
    return {0.0, Severity::normal};
}

QString line(const UsageSnapshot& snapshot, double now) {
    const QString name = text(std::string(snapshot.tool.displayName())) + QStringLiteral(": ");
    if (snapshot.windowUsedPercent) {
        QString result = name +
                         leftOf(*snapshot.windowUsedPercent, QStringLiteral("5-hour limit")) +
                         resetText(snapshot.windowResetsAt, now);
        if (snapshot.weekUsedPercent) {
            const std::int64_t week = *snapshot.weekUsedPercent;
            result +=
                week >= 100
                    ? QStringLiteral(" · weekly limit reached")
                    : QStringLiteral(" · week %1% left").arg(100 - std::max<std::int64_t>(week, 0));
        }
        return result;
    }
    // Reached only without a five-hour percentage, so here the weekly limit leads and brings its
    // own reset time.
    if (snapshot.weekUsedPercent) {
        return name + leftOf(*snapshot.weekUsedPercent, QStringLiteral("weekly limit")) +
               resetText(snapshot.weekResetsAt, now);
    }
    return name + text(TokenFormat::shortForm(snapshot.todayTokens)) +
           QStringLiteral(" tokens today");
}

QString tooltip(const std::vector<UsageSnapshot>& snapshots, bool badged, double now) {
    QString result = MenuBarIcon::accessibilityText(badged);
    for (const auto& snapshot : snapshots)
        result += u'\n' + line(snapshot, now);
    return result;
}

}  // namespace kelvara::TrayStatus
