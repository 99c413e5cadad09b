/*
 * Converts the readout's C++ values into types QML can hold: strings, doubles, variants and lists.
 * Each getter builds its result afresh from the wrapped readout, and absent values become null or
 * a default object.
 */
#include "ReadoutValues.hpp"

namespace kelvara {

namespace {

QString latin1(std::string_view text) {
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

QString levelName(Severity severity) {
    return latin1(name(severity));
}

// Tests presence, not value, so a moment of 0 stays a number. The nullptr variant reaches QML as
// null, where an empty QVariant would be undefined.
QVariant moment(const std::optional<double>& at) {
    return at ? QVariant(*at) : QVariant::fromValue(nullptr);
}

}  // namespace

QString toolName(ToolID tool) {
    return latin1(tool.rawValue());
}

QString LimitReadoutValue::severity() const {
    return levelName(limit_.severity);
}

QVariant LimitReadoutValue::resetsAt() const {
    return moment(limit_.resetsAt);
}

QString ToolReadoutValue::tool() const {
    return toolName(tool_.snapshot.tool);
}

QString ToolReadoutValue::displayName() const {
    return latin1(tool_.snapshot.tool.displayName());
}

QString ToolReadoutValue::severity() const {
    return levelName(tool_.severity);
}

LimitReadoutValue ToolReadoutValue::fiveHourLimit() const {
    return LimitReadoutValue(tool_.fiveHourLimit.value_or(LimitReadout{}));
}

// The placeholder for an absent limit is marked weekly so that isWeekly() still holds;
// hasWeeklyLimit() tells it from a real one.
LimitReadoutValue ToolReadoutValue::weeklyLimit() const {
    LimitReadout absent;
    absent.window = LimitWindow::weekly;
    return LimitReadoutValue(tool_.weeklyLimit.value_or(absent));
}

QVariant ToolReadoutValue::lastActivity() const {
    return moment(tool_.snapshot.lastActivity);
}

QVariantList ToolReadoutValue::days() const {
    QVariantList list;
    // QML numbers are doubles, which hold whole counts exactly up to 2^53.
    for (std::int64_t tokens : tool_.snapshot.days)
        list.append(static_cast<double>(tokens));
    return list;
}

QStringList ToolReadoutValue::dayNames() const {
    QStringList names;
    for (const std::string& name : tool_.dayNames)
        names.append(QString::fromStdString(name));
    return names;
}

// The snapshot's text may join its words with underscores: "Jun_2026" becomes "Jun 2026".
QString ToolReadoutValue::since() const {
    return QString::fromStdString(tool_.snapshot.since).replace(u'_', u' ');
}

QVariantList cardsOf(const Readout& readout) {
    QVariantList cards;
    for (const ToolReadout& tool : readout.tools)
        cards.append(QVariant::fromValue(ToolReadoutValue(tool)));
    return cards;
}

}  // namespace kelvara
