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
    // A moment in epoch seconds on the local clock, as LocalTime::moment writes it: "13:02"
    // today, "Tue 09:12" within six days before or after, else the date ("12 Nov 2025");
    // "" for none (0).
    Q_INVOKABLE QString moment(double epochSeconds) const;
    // How long ago a past moment in epoch seconds was, in its largest whole unit: "5 minutes
    // ago", "3 hours ago", "2 days ago", "13 months ago", "2 years ago"; "" for none.
    Q_INVOKABLE QString ago(double epochSeconds) const;
    // The moment taken as now, in epoch seconds.
    Q_INVOKABLE double now() const;
    // Fixes now for every instance whose referenceTime is 0 (the screenshots); 0 undoes it.
    static void setDefaultReferenceTime(double epochSeconds);

    // The moment taken as now, in epoch seconds; 0 (the default) follows the real clock.
    // Screenshots and tests fix it so that clock times are the same every run.
    Q_PROPERTY(double referenceTime MEMBER referenceTime_ NOTIFY referenceTimeChanged)

signals:
    void referenceTimeChanged();

private:
    double referenceTime_ = 0;
};

}  // namespace kelvara
