#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoreApplication>
#include <QJSValue>
#include <QObject>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "AppSettings.hpp"
#include "Readout.hpp"
#include "ReadoutValues.hpp"

namespace kelvara {

// What the views and the tray item see of the application: its published state and the
// operations they may ask for. The views declare `required property ViewModel model`, so
// the QML engine and qmllint know every name they use; the application's model implements
// it, and so does the one fake the view tests and the screenshots run on.
//
// A property added here is added to both implementations; the views never read a property
// back by its name from C++. The cycle's figures are one Readout: the model publishes it
// with setReadout(), the views read its cards (typed toolReadout values) and C++ (the tray,
// the alerts) reads readout() itself.
class ViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application makes its one model.")

    // One toolReadout per shown tool, the meter's home screen first.
    Q_PROPERTY(QVariantList cards READ cards NOTIFY readoutChanged)
    // The tokens of all the shown tools today.
    Q_PROPERTY(double allToolsTodayTokens READ allToolsTodayTokens NOTIFY readoutChanged)
    // {connected, port, firmware (the meter's protocol version), build}.
    Q_PROPERTY(QVariantMap meter READ meterMap NOTIFY meterChanged)
    Q_PROPERTY(bool meterConnected READ meterConnected NOTIFY meterChanged)
    // The connected meter takes one line per tool (its protocol is version 2 or later).
    Q_PROPERTY(bool meterShowsEveryTool READ meterShowsEveryTool NOTIFY meterChanged)
    // A connected meter that has not announced the current protocol, while firmware is carried.
    Q_PROPERTY(bool meterIsSilent READ meterIsSilent NOTIFY meterChanged)
    // A current meter running an older build than the carried firmware.
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY meterChanged)
    Q_PROPERTY(bool hasLoaded READ hasLoaded NOTIFY hasLoadedChanged)
    Q_PROPERTY(bool launchesAtLogin READ launchesAtLogin NOTIFY launchesAtLoginChanged)
    Q_PROPERTY(
        QString launchAtLoginError READ launchAtLoginErrorText NOTIFY launchAtLoginErrorChanged)
    // {state: "idle" | "updating" | "failed" | "restarting" | "finished", progress: 0…1
    // (while updating, else 0), message (why it failed, else empty), build (the meter's
    // new build once finished, else 0)}.
    Q_PROPERTY(QVariantMap meterUpdate READ meterUpdateMap NOTIFY meterUpdateChanged)
    // The carried firmware's build number, or null when none is carried.
    Q_PROPERTY(
        QVariant bundledFirmwareBuild READ bundledFirmwareBuild NOTIFY bundledFirmwareChanged)
    // Raw values of the tools whose logs were found.
    Q_PROPERTY(QStringList installedTools READ installedToolNames NOTIFY installedToolsChanged)
    Q_PROPERTY(kelvara::AppSettings* settings READ settingsObject CONSTANT)
    // Whether the application has an item in the desktop's tray (else it runs in a window).
    Q_PROPERTY(bool hasTray READ hasTray NOTIFY hasTrayChanged)
    // Epoch seconds of the last good figures (0 before the first), whether the refresh after
    // them failed, and the seconds between refreshes: the panel says how fresh the figures are.
    Q_PROPERTY(double lastUpdated READ lastUpdated NOTIFY freshnessChanged)
    Q_PROPERTY(bool lastRefreshFailed READ lastRefreshFailed NOTIFY freshnessChanged)
    Q_PROPERTY(double refreshInterval READ refreshInterval CONSTANT)
    // When Claude Code's status line last reported its limits to Kelvara (epoch seconds), or
    // null when it never has.
    Q_PROPERTY(QVariant claudeLimitsObservedAt READ claudeLimitsObservedAt NOTIFY
                   claudeLimitsObservedAtChanged)
    // How another program runs kelvara-cli: its full path when it is installed beside the
    // app or on PATH ("/usr/bin/kelvara-cli"), else its bare name.
    Q_PROPERTY(QString cliCommand READ cliCommand CONSTANT)
    // What Settings says once about the history of usage (a file set aside or unusable, the
    // history forgotten); empty when there is nothing to say.
    Q_PROPERTY(QString historyNotice READ historyNotice NOTIFY historyNoticeChanged)
    // Why the user's prices.json is not used ("PATH: x: \"input\" is -1, not a price;
    // ignored, the carried prices are used"); empty when it is used or there is none.
    Q_PROPERTY(QString pricesNotice READ pricesNotice CONSTANT)

public:
    using QObject::QObject;

    // The last published readout (empty before the first).
    const Readout& readout() const { return readout_; }
    const QVariantList& cards() const { return cards_; }
    double allToolsTodayTokens() const { return static_cast<double>(readout_.todayTokens); }
    virtual QVariantMap meterMap() const = 0;
    virtual bool meterConnected() const = 0;
    virtual bool meterShowsEveryTool() const = 0;
    virtual bool meterIsSilent() const = 0;
    virtual bool updateAvailable() const = 0;
    virtual bool hasLoaded() const = 0;
    virtual bool launchesAtLogin() const = 0;
    virtual QString launchAtLoginErrorText() const = 0;
    virtual QVariantMap meterUpdateMap() const = 0;
    virtual QVariant bundledFirmwareBuild() const = 0;
    virtual QStringList installedToolNames() const = 0;
    virtual AppSettings* settingsObject() const = 0;
    bool hasTray() const { return hasTray_; }
    // Told by the scene that hosts the views.
    void setHasTray(bool hasTray) {
        if (hasTray == hasTray_)
            return;
        hasTray_ = hasTray;
        emit hasTrayChanged();
    }
    virtual double lastUpdated() const = 0;
    virtual bool lastRefreshFailed() const = 0;
    virtual double refreshInterval() const = 0;
    virtual QVariant claudeLimitsObservedAt() const = 0;
    QString cliCommand() const {
        const QString name = QStringLiteral("kelvara-cli");
        QString found =
            QStandardPaths::findExecutable(name, {QCoreApplication::applicationDirPath()});
        if (found.isEmpty())
            found = QStandardPaths::findExecutable(name);
        return found.isEmpty() ? name : found;
    }
    virtual QString historyNotice() const = 0;
    virtual QString pricesNotice() const { return {}; }

    // Starts the main loop; later calls do nothing.
    Q_INVOKABLE virtual void start() = 0;
    // Reads the shown tools now and sends them to the meter.
    Q_INVOKABLE virtual void refresh() = 0;
    Q_INVOKABLE virtual void setLaunchesAtLogin(bool enabled) = 0;
    // `callback(written)` runs once the meter was asked for its test pattern.
    Q_INVOKABLE virtual void showTestPattern(QJSValue callback) = 0;
    // Installs the carried firmware on the meter.
    Q_INVOKABLE virtual void updateMeter() = 0;
    // kind: "setup" or "settings"; other texts do nothing.
    Q_INVOKABLE virtual void showWindow(const QString& kind) = 0;
    Q_INVOKABLE virtual void closeWindow(const QString& kind) = 0;
    // Puts `text` on the system clipboard.
    Q_INVOKABLE virtual void copyText(const QString& text) = 0;
    // Deletes the stored history of usage; historyNotice then says how it went.
    Q_INVOKABLE virtual void forgetHistory() = 0;

signals:
    void readoutChanged();
    void meterChanged();
    void hasLoadedChanged();
    void launchesAtLoginChanged();
    void launchAtLoginErrorChanged();
    void meterUpdateChanged();
    void bundledFirmwareChanged();
    void installedToolsChanged();
    void freshnessChanged();
    void claudeLimitsObservedAtChanged();
    void hasTrayChanged();
    void historyNoticeChanged();

protected:
    // Publishes `readout`; notifies only when it shows something else than the last one.
    void setReadout(Readout readout) {
        if (readout.showsTheSameAs(readout_))
            return;
        readout_ = std::move(readout);
        cards_ = cardsOf(readout_);
        emit readoutChanged();
    }

private:
    bool hasTray_ = true;
    Readout readout_;
    QVariantList cards_;
};

}  // namespace kelvara
