#include "LimitAlerts.hpp"

#include <QJsonObject>
#include <cmath>

#include "LocalTime.hpp"

namespace kelvara {

namespace {

// Reset times of one window as reported at different moments may differ a little (a tool
// that reports the seconds left rather than the moment, a state kept by an earlier version
// that stored now plus the rounded remaining seconds); a new window resets at least an hour
// later.
constexpr double sameWindowTolerance = 120;

enum Step { none = 0, warning = 1, critical = 2, usedUp = 3 };

Step stepOf(std::int64_t used, Thresholds thresholds) {
    if (used >= 100)
        return usedUp;
    switch (severityOf(static_cast<double>(used), thresholds)) {
        case Severity::critical:
            return critical;
        case Severity::warning:
            return warning;
        case Severity::normal:
            break;
    }
    return none;
}

LimitAlert::Kind kindOf(Step step) {
    switch (step) {
        case warning:
            return LimitAlert::Kind::warning;
        case critical:
            return LimitAlert::Kind::critical;
        default:
            return LimitAlert::Kind::usedUp;
    }
}

QString windowName(LimitLevel::Window window) {
    return window == LimitLevel::Window::fiveHour ? QStringLiteral("5-hour limit")
                                                  : QStringLiteral("weekly limit");
}

}  // namespace

QString LimitAlert::summary() const {
    const QString name = QString::fromStdString(std::string(tool.displayName()));
    switch (kind) {
        case Kind::warning:
        case Kind::critical:
            return QStringLiteral("%1: %2 at %3%").arg(name, windowName(window)).arg(usedPercent);
        case Kind::usedUp:
            return QStringLiteral("%1: %2 reached").arg(name, windowName(window));
        case Kind::reset:
            return QStringLiteral("%1: %2 has reset").arg(name, windowName(window));
    }
    return {};
}

QString LimitAlert::body(double now) const {
    if (kind == Kind::reset)
        return QStringLiteral("The full allowance is there again.");
    const QString clock = QString::fromStdString(LocalTime::moment(resetsAt, now));
    if (clock.contains(u' '))
        return QStringLiteral("Resets %1.").arg(clock);
    return QStringLiteral("Resets at %1.").arg(clock);
}

std::vector<LimitAlert> LimitAlerts::update(const std::vector<UsageSnapshot>& snapshots, double now,
                                            Thresholds thresholds) {
    QJsonObject state = store_.object(stateKey).toObject();
    const QJsonObject before = state;
    std::vector<LimitAlert> alerts;

    auto consider = [&](ToolID tool, LimitLevel::Window window,
                        const std::optional<std::int64_t>& used,
                        const std::optional<double>& resetsAt) {
        if (!used)
            return;
        const QString key = QString::fromStdString(std::string(tool.rawValue())) +
                            (window == LimitLevel::Window::fiveHour ? QStringLiteral(".fiveHour")
                                                                    : QStringLiteral(".week"));
        QJsonObject told = state.value(key).toObject();
        const bool known = told.contains(QStringLiteral("resetsAt"));
        const double toldResetsAt = told.value(QStringLiteral("resetsAt")).toDouble();
        const int toldStep = told.value(QStringLiteral("step")).toInt();
        const bool previousWindowOver = known && toldResetsAt <= now + sameWindowTolerance;

        if (!resetsAt) {
            // The window has passed and no new one has been reported yet.
            if (toldStep == usedUp && previousWindowOver) {
                alerts.push_back({tool, window, LimitAlert::Kind::reset, 0, 0});
                told[QStringLiteral("step")] = none;
                state[key] = told;
            }
            return;
        }
        int step = toldStep;
        if (!known || std::fabs(toldResetsAt - *resetsAt) > sameWindowTolerance) {
            if (toldStep == usedUp && previousWindowOver)
                alerts.push_back({tool, window, LimitAlert::Kind::reset, 0, 0});
            step = none;
            // Kept as first seen, so that a steady window writes nothing.
            told[QStringLiteral("resetsAt")] = *resetsAt;
        }
        const Step reached = stepOf(*used, thresholds);
        if (reached > step) {
            alerts.push_back({tool, window, kindOf(reached), *used, *resetsAt});
            step = reached;
        }
        told[QStringLiteral("step")] = step;
        state[key] = told;
    };

    for (const auto& snapshot : snapshots) {
        consider(snapshot.tool, LimitLevel::Window::fiveHour, snapshot.windowUsedPercent,
                 snapshot.windowResetsAt);
        consider(snapshot.tool, LimitLevel::Window::week, snapshot.weekUsedPercent,
                 snapshot.weekResetsAt);
    }
    if (state != before)
        store_.setObject(stateKey, state);
    return alerts;
}

}  // namespace kelvara
