#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include "Readout.hpp"
#include "Tools.hpp"

namespace kelvara {

// The readout's parts as QML value types, so that the views name their fields against a
// declared type and qmllint refuses a misspelt one. Each wraps its part of the readout and
// only reads it; GUI thread (they are made where the readout is published). Token counts
// and epoch seconds reach QML as numbers, absent moments as null, levels as "normal",
// "warning" or "critical".

// One reported limit of a tool (LimitReadout).
class LimitReadoutValue {
    Q_GADGET
    QML_VALUE_TYPE(limitReadout)
    // Whether this is the weekly limit (else the five-hour one).
    Q_PROPERTY(bool isWeekly READ isWeekly CONSTANT)
    Q_PROPERTY(double usedPercent READ usedPercent CONSTANT)
    Q_PROPERTY(bool usedUp READ usedUp CONSTANT)
    Q_PROPERTY(QString severity READ severity CONSTANT)
    // Epoch seconds, or null when the reset is not known.
    Q_PROPERTY(QVariant resetsAt READ resetsAt CONSTANT)
    // "18:40", or "Tue 09:12" on another day; "" when not known.
    Q_PROPERTY(QString resetsAtText READ resetsAtText CONSTANT)
    // "3h 5m"; "" when not known.
    Q_PROPERTY(QString resetsInText READ resetsInText CONSTANT)
    // When the limit runs out at the pace so far ("17:20"); "" when it lasts to its reset.
    Q_PROPERTY(QString runsOutAtText READ runsOutAtText CONSTANT)
    // In the user's wording: "18% left of 5-hour limit", "Blocked until Mon 23:19 · weekly
    // limit"; and the share its bar fills (what is left, or what is used), 0...100.
    Q_PROPERTY(QString headline READ headline CONSTANT)
    Q_PROPERTY(double shownPercent READ shownPercent CONSTANT)

public:
    LimitReadoutValue() = default;
    explicit LimitReadoutValue(LimitReadout limit) : limit_(std::move(limit)) {}

    bool isWeekly() const { return limit_.window == LimitWindow::weekly; }
    double usedPercent() const { return static_cast<double>(limit_.usedPercent); }
    bool usedUp() const { return limit_.usedUp(); }
    QString severity() const;
    QVariant resetsAt() const;
    QString resetsAtText() const { return QString::fromStdString(limit_.resetsAtText); }
    QString resetsInText() const { return QString::fromStdString(limit_.resetsInText); }
    QString runsOutAtText() const { return QString::fromStdString(limit_.runsOutAtText); }
    QString headline() const { return QString::fromStdString(limit_.headline); }
    double shownPercent() const { return static_cast<double>(limit_.shownPercent); }

    friend bool operator==(const LimitReadoutValue&, const LimitReadoutValue&) = default;

private:
    LimitReadout limit_;
};

// One tool's card (ToolReadout).
class ToolReadoutValue {
    Q_GADGET
    QML_VALUE_TYPE(toolReadout)
    // The tool's raw value ("cc") and display name ("Claude Code").
    Q_PROPERTY(QString tool READ tool CONSTANT)
    Q_PROPERTY(QString displayName READ displayName CONSTANT)
    // The level of the limit nearest to running out; "normal" without limits.
    Q_PROPERTY(QString severity READ severity CONSTANT)
    // The tool records rate limits at all; one that does not has no window and no limit bars.
    Q_PROPERTY(bool recordsLimits READ recordsLimits CONSTANT)
    Q_PROPERTY(bool hasFiveHourLimit READ hasFiveHourLimit CONSTANT)
    Q_PROPERTY(kelvara::LimitReadoutValue fiveHourLimit READ fiveHourLimit CONSTANT)
    Q_PROPERTY(bool hasWeeklyLimit READ hasWeeklyLimit CONSTANT)
    Q_PROPERTY(kelvara::LimitReadoutValue weeklyLimit READ weeklyLimit CONSTANT)
    // Whether the weekly limit comes first, as the one that binds (ToolReadout::limitOrder).
    Q_PROPERTY(bool weeklyFirst READ weeklyFirst CONSTANT)
    // The current five-hour window (reported or estimated): whether one is active, its
    // tokens and when it ends.
    Q_PROPERTY(bool windowIsActive READ windowIsActive CONSTANT)
    Q_PROPERTY(double windowTokens READ windowTokens CONSTANT)
    Q_PROPERTY(QString windowResetsAtText READ windowResetsAtText CONSTANT)
    Q_PROPERTY(QString windowResetsInText READ windowResetsInText CONSTANT)
    // When stale reported limits were observed ("13:02"); "" while they are recent.
    Q_PROPERTY(QString limitsAsOfText READ limitsAsOfText CONSTANT)
    Q_PROPERTY(double todayTokens READ todayTokens CONSTANT)
    Q_PROPERTY(double sessionTokens READ sessionTokens CONSTANT)
    Q_PROPERTY(bool sessionIsCurrent READ sessionIsCurrent CONSTANT)
    // Epoch seconds of the last activity, or null when there was none.
    Q_PROPERTY(QVariant lastActivity READ lastActivity CONSTANT)
    // The last seven days: their total, their tokens and weekday names (oldest first), the
    // busiest one's index, whether it has any tokens, and its weekday.
    Q_PROPERTY(double sevenDayTokens READ sevenDayTokens CONSTANT)
    Q_PROPERTY(QVariantList days READ days CONSTANT)
    Q_PROPERTY(QStringList dayNames READ dayNames CONSTANT)
    Q_PROPERTY(int busiestDay READ busiestDay CONSTANT)
    Q_PROPERTY(bool hasBusiestDay READ hasBusiestDay CONSTANT)
    Q_PROPERTY(QString busiestDayName READ busiestDayName CONSTANT)
    Q_PROPERTY(double lifetimeTokens READ lifetimeTokens CONSTANT)
    // The month of the first use, "Jun 2026".
    Q_PROPERTY(QString since READ since CONSTANT)
    // The API-equivalent cost, when shown: "≈ $41.20 at API prices today · $612 this month",
    // and "3.1× your plan's price this month" when the plan's price is given ("" if not).
    Q_PROPERTY(bool showsCost READ showsCost CONSTANT)
    Q_PROPERTY(QString costText READ costText CONSTANT)
    Q_PROPERTY(QString planText READ planText CONSTANT)
    // Where the tokens went: the largest models and projects, today and over the seven days,
    // each "claude-sonnet-4-5 · 1.2M · 62%"; empty before anything was counted.
    Q_PROPERTY(bool hasBreakdown READ hasBreakdown CONSTANT)
    Q_PROPERTY(QStringList todayByModel READ todayByModel CONSTANT)
    Q_PROPERTY(QStringList weekByModel READ weekByModel CONSTANT)
    Q_PROPERTY(QStringList todayByProject READ todayByProject CONSTANT)
    Q_PROPERTY(QStringList weekByProject READ weekByProject CONSTANT)

public:
    ToolReadoutValue() : tool_(UsageSnapshot(ToolID::claudeCode)) {}
    explicit ToolReadoutValue(ToolReadout tool) : tool_(std::move(tool)) {}

    const ToolReadout& readout() const { return tool_; }

    QString tool() const;
    QString displayName() const;
    QString severity() const;
    bool recordsLimits() const { return tool_.snapshot.tool.description().hasRateLimits; }
    bool hasFiveHourLimit() const { return tool_.fiveHourLimit.has_value(); }
    LimitReadoutValue fiveHourLimit() const;
    bool hasWeeklyLimit() const { return tool_.weeklyLimit.has_value(); }
    LimitReadoutValue weeklyLimit() const;
    bool weeklyFirst() const {
        return !tool_.limitOrder.empty() && tool_.limitOrder.front() == LimitWindow::weekly;
    }
    bool windowIsActive() const { return tool_.windowResetsAt.has_value(); }
    double windowTokens() const { return static_cast<double>(tool_.snapshot.windowTokens); }
    QString windowResetsAtText() const { return QString::fromStdString(tool_.windowResetsAtText); }
    QString windowResetsInText() const { return QString::fromStdString(tool_.windowResetsInText); }
    QString limitsAsOfText() const { return QString::fromStdString(tool_.limitsAsOfText); }
    double todayTokens() const { return static_cast<double>(tool_.snapshot.todayTokens); }
    double sessionTokens() const { return static_cast<double>(tool_.snapshot.sessionTokens); }
    bool sessionIsCurrent() const { return tool_.sessionIsCurrent; }
    QVariant lastActivity() const;
    double sevenDayTokens() const { return static_cast<double>(tool_.snapshot.weekTokens); }
    QVariantList days() const;
    QStringList dayNames() const;
    int busiestDay() const { return static_cast<int>(tool_.busiestDay); }
    bool hasBusiestDay() const { return tool_.hasBusiestDay; }
    QString busiestDayName() const { return QString::fromStdString(tool_.snapshot.busiestDay); }
    double lifetimeTokens() const { return static_cast<double>(tool_.snapshot.lifetimeTokens); }
    QString since() const;
    bool showsCost() const { return tool_.showsCost; }
    QString costText() const { return QString::fromStdString(tool_.costText); }
    QString planText() const { return QString::fromStdString(tool_.planText); }
    bool hasBreakdown() const { return !tool_.weekByModel.empty(); }
    QStringList todayByModel() const { return lines(tool_.todayByModel); }
    QStringList weekByModel() const { return lines(tool_.weekByModel); }
    QStringList todayByProject() const { return lines(tool_.todayByProject); }
    QStringList weekByProject() const { return lines(tool_.weekByProject); }

    friend bool operator==(const ToolReadoutValue&, const ToolReadoutValue&) = default;

private:
    static QStringList lines(const std::vector<std::string>& texts) {
        QStringList list;
        for (const std::string& text : texts)
            list.append(QString::fromStdString(text));
        return list;
    }

    ToolReadout tool_;
};

// The tool's raw value ("cc", "cx"), as QML and the settings name it.
QString toolName(ToolID tool);

// The cards of `readout`, one toolReadout per tool in its order, as a list QML indexes.
QVariantList cardsOf(const Readout& readout);

}  // namespace kelvara
