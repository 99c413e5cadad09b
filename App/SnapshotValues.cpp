/*
 * Turns a UsageSnapshot into the map QML reads, and rebuilds a snapshot from such a map. Both
 * directions walk the fields with forEachField, so a field has the same key both ways, and the
 * value() overloads pick its QVariant form by type. Of the entries added after that walk, the
 * busiest block and the three moments are read back, while the display name and the severities are
 * derived and ignored on the way in.
 */
#include "SnapshotValues.hpp"

#include <QVariantList>
#include <type_traits>

#include "SnapshotFields.hpp"

namespace kelvara {

namespace {

// A string_view need not end in a null byte, so its length is passed along.
QString latin1(std::string_view text) {
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

QVariant value(std::int64_t number) {
    // Settles the stored type: where std::int64_t is long, as on 64-bit Linux, it is a distinct
    // type from qint64 (long long), and fromValue would keep that difference.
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

QVariantMap snapshotValues(const UsageSnapshot& snapshot, Thresholds thresholds) {
    QVariantMap map;
    // The overload is chosen by the field's type. A field of a new kind needs one above and also a
    // branch in snapshotFromValues, which would otherwise skip it without an error.
    forEachField(snapshot, [&map](const char* name, const auto& field) {
        map.insert(QString::fromLatin1(name), value(field));
    });
    map.insert(QStringLiteral("displayName"), latin1(snapshot.tool.displayName()));
    map.insert(QStringLiteral("busiestWindowTokens"), value(snapshot.busiestWindowTokens));
    // A percentage that was not reported counts as normal, so these keys hold a level name even
    // without limits.
    auto levelName = [thresholds](const std::optional<std::int64_t>& used) {
        return latin1(
            name(used ? severityOf(static_cast<double>(*used), thresholds) : Severity::normal));
    };
    const auto nearest = nearestLimit(snapshot, thresholds);
    map.insert(QStringLiteral("severity"),
               latin1(name(nearest ? nearest->severity : Severity::normal)));
    map.insert(QStringLiteral("windowSeverity"), levelName(snapshot.windowUsedPercent));
    map.insert(QStringLiteral("weekSeverity"), levelName(snapshot.weekUsedPercent));
    // When the reported percentages were observed, for the panel to say when they are old.
    map.insert(QStringLiteral("limitsObservedAt"), value(snapshot.limitsObservedAt));
    // The moments the windows reset, which the clock times show (null when unknown).
    map.insert(QStringLiteral("windowResetsAt"), value(snapshot.windowResetsAt));
    map.insert(QStringLiteral("weekResetsAt"), value(snapshot.weekResetsAt));
    return map;
}

std::optional<UsageSnapshot> snapshotFromValues(const QVariantMap& values) {
    // Read before the rest because a UsageSnapshot is constructed from its tool; the walk below
    // has no branch for a ToolID.
    const auto tool =
        ToolID::fromRawValue(values.value(QStringLiteral("tool")).toString().toStdString());
    if (!tool)
        return std::nullopt;
    UsageSnapshot snapshot(*tool);
    // Writes `out` only when the value converts and is not null; otherwise `out` keeps what it
    // held.
    auto number = [](const QVariant& v, auto& out) {
        bool ok = false;
        const qint64 n = v.toLongLong(&ok);
        if (ok && !v.isNull())
            out = n;
    };
    forEachField(snapshot, [&](const char* name, auto& field) {
        using Field = std::decay_t<decltype(field)>;
        const QVariant v = values.value(QString::fromLatin1(name));
        if constexpr (std::is_same_v<Field, std::int64_t>) {
            number(v, field);
        } else if constexpr (std::is_same_v<Field, std::optional<std::int64_t>>) {
            // A missing key yields an invalid QVariant, so it clears the field just as an explicit
            // null does.
            if (v.isNull() || !v.isValid()) {
                field.reset();
            } else {
                std::int64_t n = 0;
                number(v, n);
                field = n;
            }
        } else if constexpr (std::is_same_v<Field, std::optional<double>>) {
            if (v.isNull() || !v.isValid())
                field.reset();
            else
                field = v.toDouble();
        } else if constexpr (std::is_same_v<Field, std::string>) {
            field = v.toString().toStdString();
        } else if constexpr (std::is_same_v<Field, std::array<std::int64_t, 7>>) {
            const QVariantList list = v.toList();
            // Bounded on both sides: with five entries the last two days keep their initial
            // numbers, and entries past the seventh are dropped.
            for (qsizetype k = 0; k < list.size() && k < 7; ++k)
                number(list.at(k), field[static_cast<std::size_t>(k)]);
        }
    });
    number(values.value(QStringLiteral("busiestWindowTokens")), snapshot.busiestWindowTokens);
    // A null, missing or unreadable moment leaves `out` as the new snapshot had it.
    auto moment = [&values](const char* key, std::optional<double>& out) {
        if (const QVariant at = values.value(QLatin1String(key)); !at.isNull()) {
            bool ok = false;
            const double seconds = at.toDouble(&ok);
            if (ok)
                out = seconds;
        }
    };
    moment("limitsObservedAt", snapshot.limitsObservedAt);
    moment("windowResetsAt", snapshot.windowResetsAt);
    moment("weekResetsAt", snapshot.weekResetsAt);
    return snapshot;
}

}  // namespace kelvara
