#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace kelvara {

// The panel's token and duration texts, for QML: the same formatting the rest of Kelvara uses.
// Numbers arrive from QML as doubles; anything that is not a finite number counts as 0.
class TokenFormatter : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(TokenFormat)
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QString shortForm(double tokens) const;
    Q_INVOKABLE QString duration(double seconds) const;
};

}  // namespace kelvara
