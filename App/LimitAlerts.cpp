/*
 * Turns successive readouts into the notifications that are due, by comparing each limit with what
 * was last told about it. The constructor loads that memory from the state store, taking it over
 * from the settings if need be. `update` works on a copy of it, ranks each limit as a step,
 * collects alerts where the step rose or a used-up window ended, and stores the copy if it
 * differs. The alerts then word themselves through `summary` and `body`, while `topic` names both
 * the notification and the limit's entry in the memory.
 */
#include "LimitAlerts.hpp"

#include <QFile>
#include <QJsonObject>

#include "Folders.hpp"

namespace kelvara {

namespace {

// Compared with `>` and saved as plain numbers under `step`, so changing the order or the values
// would misread state that is already stored.
enum Step { none = 0, warning = 1, critical = 2, usedUp = 3 };

// `usedUp()` is asked first because it outranks whatever severity the limit carries.
Step stepOf(const LimitReadout& limit) {
    if (limit.usedUp())
        return usedUp;
    switch (limit.severity) {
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

QString windowName(LimitWindow window) {
    return window == LimitWindow::fiveHour ? QStringLiteral("5-hour limit")
                                           : QStringLiteral("weekly limit");
}

}  // namespace

QString LimitAlert::summary() const {
    const QString name = QString::fromStdString(std::string(tool.displayName()));
    switch (kind) {
        case Kind::warning:
        case Kind::critical:
            return name + QStringLiteral(": ") +
                   QString::fromStdString(Readout::limitPhrase(window, usedPercent, wording));
        case Kind::usedUp:
            return QStringLiteral("%1: %2 reached").arg(name, windowName(window));
        case Kind::reset:
            return QStringLiteral("%1: %2 has reset").arg(name, windowName(window));
    }
    return {};
}

// Also the key of the limit's entry in the saved state: with a different text, `update` would not
// find what was already told.
QString LimitAlert::topic() const {
    return QString::fromStdString(std::string(tool.rawValue())) + (window == LimitWindow::fiveHour
                                                                       ? QStringLiteral(".fiveHour")
                                                                       : QStringLiteral(".week"));
}

LimitAlerts::LimitAlerts(DefaultsStore& state, DefaultsStore* settings)
    : store_(state), told_(state.object(stateKey).toObject()) {
    if (!settings)
        return;
    const QJsonValue earlier = settings->object(stateKey);
    if (earlier.isUndefined())
        return;
    // An object already in `state` wins, and the settings' copy is then just removed. If the save
    // below fails, `told_` still holds the earlier entries for this run.
    if (!state.object(stateKey).isObject()) {
        told_ = earlier.toObject();
        state.setObject(stateKey, told_);
        if (!state.writeError().isEmpty() || state.object(stateKey) != QJsonValue(told_))
            return;  // not saved: the settings keep it until it is
    }
    settings->setObject(stateKey, QJsonValue(QJsonValue::Undefined));
}

QString LimitAlerts::standardPath() {
    return QFile::decodeName((Folders::kelvaraState() / "limit-alerts.json").c_str());
}

QString LimitAlert::body() const {
    if (kind == Kind::reset)
        return QStringLiteral("The full allowance is there again.");
    const QString clock = QString::fromStdString(resetsAtText);
    // A space means a day comes first, as in "Tue 09:12", which reads without "at"; "18:40" needs
    // it.
    if (clock.contains(u' '))
        return QStringLiteral("Resets %1.").arg(clock);
    return QStringLiteral("Resets at %1.").arg(clock);
}

std::vector<LimitAlert> LimitAlerts::update(const Readout& readout) {
    // Starting from a copy keeps the entries of tools and limits that this readout lacks.
    QJsonObject state = told_;
    std::vector<LimitAlert> alerts;
    const double now = readout.now;

    auto consider = [&](ToolID tool, LimitWindow window, const std::optional<LimitReadout>& limit) {
        if (!limit)
            return;
        const QString key = LimitAlert{tool, window, LimitAlert::Kind::reset, 0, 0, {}, {}}.topic();
        QJsonObject told = state.value(key).toObject();
        // A missing entry reads as reset time 0 and step 0; without `known` it would pass for a
        // window that ended long ago.
        const bool known = told.contains(QStringLiteral("resetsAt"));
        const double toldResetsAt = told.value(QStringLiteral("resetsAt")).toDouble();
        const int toldStep = told.value(QStringLiteral("step")).toInt();
        const bool toldWindowOver = known && toldResetsAt <= now;

        if (!limit->resetsAt) {
            // The window has passed and no new one has been reported yet.
            if (toldStep == usedUp && toldWindowOver) {
                alerts.push_back(
                    {tool, window, LimitAlert::Kind::reset, 0, 0, {}, readout.wording});
                // With the step cleared, neither the next readout nor the first one of the new
                // window announces this reset again.
                told[QStringLiteral("step")] = none;
                state[key] = told;
            }
            return;
        }
        int step = toldStep;
        // One call can give two alerts: with reset time 1000 and step 3 told, a readout at 1005
        // with a later reset and warning severity yields the reset, then the warning.
        if (!known || toldWindowOver) {
            if (toldStep == usedUp && toldWindowOver)
                alerts.push_back(
                    {tool, window, LimitAlert::Kind::reset, 0, 0, {}, readout.wording});
            step = none;
            // Kept as first seen, so that a steady window writes nothing.
            told[QStringLiteral("resetsAt")] = *limit->resetsAt;
        }
        const Step reached = stepOf(*limit);
        // The step only rises within a window: going from 2 to 1 and back to 2 tells nothing, and
        // a jump from 0 to 2 gives the critical alert alone.
        if (reached > step) {
            alerts.push_back({tool, window, kindOf(reached), limit->usedPercent, *limit->resetsAt,
                              limit->resetsAtText, readout.wording});
            step = reached;
        }
        told[QStringLiteral("step")] = step;
        state[key] = told;
    };

    for (const ToolReadout& tool : readout.tools) {
        consider(tool.snapshot.tool, LimitWindow::fiveHour, tool.fiveHourLimit);
        consider(tool.snapshot.tool, LimitWindow::weekly, tool.weeklyLimit);
    }
    if (state != told_) {
        // Remembered whether or not the write succeeds: a failed one is tried again at the
        // next change, and tells nothing twice meanwhile.
        told_ = state;
        store_.setObject(stateKey, state);
    }
    return alerts;
}

}  // namespace kelvara
