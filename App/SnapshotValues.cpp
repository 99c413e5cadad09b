#include "SnapshotValues.hpp"

#include <QVariantList>

#include "SnapshotFields.hpp"

namespace kelvara {

namespace {

QString latin1(std::string_view text) {
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

QVariant value(std::int64_t number) {
    return QVariant::fromValue(qint64(number));
}

// Absent values reach QML as null.
QVariant value(const std::optional<std::int64_t>& number) {
    return number ? value(*number) : QVariant::fromValue(nullptr);
}

QVariant value(const std::optional<double>& number) {
    return number ? QVariant(*number) : QVariant::fromValue(nullptr);
}

QVariant value(ToolID tool) {
    return toolName(tool);
}

QVariant value(const std::string& text) {
    return QString::fromStdString(text);
}

QVariant value(const std::array<std::int64_t, 7>& numbers) {
    QVariantList list;
    for (std::int64_t number : numbers)
        list.append(value(number));
    return list;
}

}  // namespace

QString toolName(ToolID tool) {
    return latin1(tool.rawValue());
}

QVariantMap snapshotValues(const UsageSnapshot& snapshot) {
    QVariantMap map;
    forEachField(snapshot, [&map](const char* name, const auto& field) {
        map.insert(QString::fromLatin1(name), value(field));
    });
    map.insert(QStringLiteral("displayName"), latin1(snapshot.tool.displayName()));
    // When the reported percentages were observed, for the panel to say when they are old.
    map.insert(QStringLiteral("limitsObservedAt"), value(snapshot.limitsObservedAt));
    return map;
}

}  // namespace kelvara
