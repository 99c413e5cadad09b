#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>

namespace kelvara {

// The tools Kelvara knows, for views that list every tool whether installed or not.
class ToolCatalog : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Tools)
    QML_SINGLETON
    // Raw values in their standard order ("cc", "cx").
    Q_PROPERTY(QStringList allCases READ allCases CONSTANT)

public:
    using QObject::QObject;

    QStringList allCases() const;
    // The tool's name for people; an unknown raw value gives an empty text.
    Q_INVOKABLE QString displayName(const QString& rawValue) const;
    // The folders the tool's logs are looked for in, below "~" ("~/.codex/sessions").
    Q_INVOKABLE QStringList folders(const QString& rawValue) const;
    // The same, one text: "~/.codex/sessions and ~/.codex/archived_sessions".
    Q_INVOKABLE QString foldersText(const QString& rawValue, const QString& separator) const {
        return folders(rawValue).join(separator);
    }
};

}  // namespace kelvara
