#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>

namespace kelvara {

// The table of tools (Tools.hpp), for views that list every tool whether installed or not.
// The folders are those of the environment the process was started with.
class ToolCatalog : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Tools)
    QML_SINGLETON
    // Raw values in the table's order ("cc", "cx").
    Q_PROPERTY(QStringList allCases READ allCases CONSTANT)

public:
    using QObject::QObject;

    QStringList allCases() const;
    // The tool's name for people; an unknown raw value gives an empty text (as do the
    // others below).
    Q_INVOKABLE QString displayName(const QString& rawValue) const;
    // The tool's colour on the meter, "#RRGGBB".
    Q_INVOKABLE QString color(const QString& rawValue) const;
    // Whether the tool reports rate-limit windows at all; one that does not shows no limit
    // bars. False for an unknown raw value.
    Q_INVOKABLE bool hasRateLimits(const QString& rawValue) const;
    // The folders the tool's logs are read from, the home folder written "~"
    // ("~/.codex/sessions"), or where the tool's environment variable moved them.
    Q_INVOKABLE QStringList folders(const QString& rawValue) const;
    // The same, one text: "~/.codex/sessions and ~/.codex/archived_sessions".
    Q_INVOKABLE QString foldersText(const QString& rawValue, const QString& separator) const {
        return folders(rawValue).join(separator);
    }
    // The tool's own folder, the first it looks in ("~/.claude"), or the one its variable
    // names: where its settings are.
    Q_INVOKABLE QString folder(const QString& rawValue) const;
    // The environment variable that moved the tool's folders ("CODEX_HOME"), or empty.
    Q_INVOKABLE QString movedBy(const QString& rawValue) const;
};

}  // namespace kelvara
