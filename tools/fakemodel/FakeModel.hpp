#pragma once

#include <QtQml/qqmlregistration.h>
#include <QJSValue>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>

#include "AppSettings.hpp"
#include "ViewModel.hpp"
#include "WindowPresenter.hpp"

namespace kelvara {

// Stands in for the application model where the views are tried or pictured: the view
// tests (as the QML type FakeModel), the scene's tests and the screenshots. Its state is
// writable under the model's own property names; what the views asked for is recorded.
// The settings are the real ones, kept in memory; both tools count as installed.
class FakeModel : public ViewModel {
    Q_OBJECT
    QML_ELEMENT

    // The shown tools' figures, home screen first, as snapshot() makes them; the fake
    // publishes their readout at `now` under the settings' thresholds.
    Q_PROPERTY(QVariantList snapshots READ snapshots WRITE setSnapshots NOTIFY readoutChanged)
    // The moment the readout is made at: the screenshots' and view tests' fixed moment unless
    // set otherwise.
    Q_PROPERTY(double now READ now WRITE setNow NOTIFY readoutChanged)
    Q_PROPERTY(QVariantMap meter READ meterMap WRITE setMeter NOTIFY meterChanged)
    Q_PROPERTY(bool meterIsSilent READ meterIsSilent WRITE setMeterIsSilent NOTIFY meterChanged)
    Q_PROPERTY(
        bool updateAvailable READ updateAvailable WRITE setUpdateAvailable NOTIFY meterChanged)
    Q_PROPERTY(bool hasLoaded READ hasLoaded WRITE setHasLoaded NOTIFY hasLoadedChanged)
    Q_PROPERTY(bool launchesAtLogin READ launchesAtLogin WRITE setLaunchesAtLoginState NOTIFY
                   launchesAtLoginChanged)
    Q_PROPERTY(QString launchAtLoginError READ launchAtLoginErrorText WRITE setLaunchAtLoginError
                   NOTIFY launchAtLoginErrorChanged)
    Q_PROPERTY(
        QVariantMap meterUpdate READ meterUpdateMap WRITE setMeterUpdate NOTIFY meterUpdateChanged)
    Q_PROPERTY(QVariant bundledFirmwareBuild READ bundledFirmwareBuild WRITE setBundledFirmwareBuild
                   NOTIFY bundledFirmwareChanged)
    Q_PROPERTY(QStringList installedTools READ installedToolNames WRITE setInstalledTools NOTIFY
                   installedToolsChanged)
    Q_PROPERTY(QVariant claudeLimitsObservedAt READ claudeLimitsObservedAt WRITE
                   setClaudeLimitsObservedAt NOTIFY claudeLimitsObservedAtChanged)

    Q_PROPERTY(bool hasTray READ hasTray WRITE setHasTray NOTIFY hasTrayChanged)
    Q_PROPERTY(double lastUpdated READ lastUpdated WRITE setLastUpdated NOTIFY freshnessChanged)
    Q_PROPERTY(bool lastRefreshFailed READ lastRefreshFailed WRITE setLastRefreshFailed NOTIFY
                   freshnessChanged)
    Q_PROPERTY(
        QString historyNotice READ historyNotice WRITE setHistoryNotice NOTIFY historyNoticeChanged)

    // What the views asked for.
    Q_PROPERTY(int startCount MEMBER startCount_ NOTIFY recordsChanged)
    Q_PROPERTY(int refreshCount MEMBER refreshCount_ NOTIFY recordsChanged)
    Q_PROPERTY(int updateMeterCount MEMBER updateMeterCount_ NOTIFY recordsChanged)
    Q_PROPERTY(int forgetHistoryCount MEMBER forgetHistoryCount_ NOTIFY recordsChanged)
    Q_PROPERTY(QVariantList loginRequests MEMBER loginRequests_ NOTIFY recordsChanged)
    // The texts copyText() was given, in order.
    Q_PROPERTY(QStringList copiedTexts MEMBER copiedTexts_ NOTIFY recordsChanged)
    // Window requests in order: "show settings", "close setup".
    Q_PROPERTY(QStringList log MEMBER log_ NOTIFY logChanged)
    // The callback of the last showTestPattern(), for the test to answer.
    Q_PROPERTY(QJSValue testPatternCallback READ testPatternCallback NOTIFY recordsChanged)
    // When set, start at login stays as it is, as a desktop that refuses does.
    Q_PROPERTY(bool refusesLogin MEMBER refusesLogin_ NOTIFY recordsChanged)
    // When set, the settings cannot be saved, and this is the system's reason.
    Q_PROPERTY(QString settingsWriteError MEMBER settingsWriteError_ NOTIFY recordsChanged)
    // When set, showTestPattern() answers at once with this value instead of waiting.
    Q_PROPERTY(QVariant testPatternAnswer MEMBER testPatternAnswer_ NOTIFY recordsChanged)

public:
    explicit FakeModel(QObject* parent = nullptr);
    ~FakeModel() override;

    const QVariantList& snapshots() const { return snapshots_; }
    double now() const { return now_; }
    void setNow(double now);
    QVariantMap meterMap() const override { return meter_; }
    bool meterConnected() const override;
    bool meterShowsEveryTool() const override;
    bool meterIsSilent() const override { return meterIsSilent_; }
    bool updateAvailable() const override { return updateAvailable_; }
    bool hasLoaded() const override { return hasLoaded_; }
    bool launchesAtLogin() const override { return launchesAtLogin_; }
    QString launchAtLoginErrorText() const override { return launchAtLoginError_; }
    QVariantMap meterUpdateMap() const override { return meterUpdate_; }
    QVariant bundledFirmwareBuild() const override { return bundledFirmwareBuild_; }
    QStringList installedToolNames() const override { return installedTools_; }
    AppSettings* settingsObject() const override { return settings_.get(); }
    double lastUpdated() const override { return lastUpdated_; }
    bool lastRefreshFailed() const override { return lastRefreshFailed_; }
    double refreshInterval() const override { return 5; }
    QString historyNotice() const override { return historyNotice_; }
    void setHistoryNotice(const QString& notice);
    void setLastUpdated(double at);
    void setLastRefreshFailed(bool failed);
    QVariant claudeLimitsObservedAt() const override { return claudeLimitsObservedAt_; }

    void setSnapshots(const QVariantList& snapshots);
    void setMeter(const QVariantMap& meter);
    void setMeterIsSilent(bool silent);
    void setUpdateAvailable(bool available);
    void setHasLoaded(bool loaded);
    void setLaunchesAtLoginState(bool enabled);
    void setLaunchAtLoginError(const QString& error);
    void setMeterUpdate(const QVariantMap& update);
    void setBundledFirmwareBuild(const QVariant& build);
    void setInstalledTools(const QStringList& tools);
    void setClaudeLimitsObservedAt(const QVariant& observedAt);

    void start() override;
    void refresh() override;
    void setLaunchesAtLogin(bool enabled) override;
    void showTestPattern(QJSValue callback) override;
    void updateMeter() override;
    void showWindow(const QString& kind) override;
    void closeWindow(const QString& kind) override;
    void copyText(const QString& text) override;
    void forgetHistory() override;

    // From now on showWindow() and closeWindow() also open and close the real windows, in
    // `engine` (which must outlive this model).
    void openWindowsIn(QQmlEngine* engine);
    WindowPresenter* windows() const { return windows_.get(); }

    int startCount() const { return startCount_; }
    QJSValue testPatternCallback() const { return testPatternCallback_; }
    // Answers every later showTestPattern() at once.
    void setTestPatternAnswer(bool written) { testPatternAnswer_ = written; }
    const QStringList& log() const { return log_; }

    // The figures of `tool` ("cc" or "cx"): plausible ones, under the snapshot's field
    // names (plus busiestWindowTokens and limitsObservedAt), overridden by `fields`. Reset
    // times are counted from `now` (windowResetsIn, weekResetsIn; -1: none).
    Q_INVOKABLE static QVariantMap snapshot(const QString& tool, const QVariantMap& fields = {});
    // One card (a toolReadout) of such figures, at `now`, for a view that shows one tool.
    Q_INVOKABLE QVariant card(const QString& tool, const QVariantMap& fields = {}) const;
    Q_INVOKABLE static QVariantMap connectedMeter(int firmware, int build);
    Q_INVOKABLE static QVariantMap noMeter();
    Q_INVOKABLE static QVariantMap meterUpdateState(const QString& state, double progress = 0,
                                                    const QString& message = {});

signals:
    void recordsChanged();
    void logChanged();

private:
    void record(const QString& entry);
    void publishReadout();

    QString settingsWriteError_;
    std::unique_ptr<DefaultsStore> defaults_;
    std::unique_ptr<WindowPresenter> windows_;
    std::unique_ptr<AppSettings> settings_;
    QVariantList snapshots_;
    double now_ = 1797602520;  // 2026-12-18 14:02 UTC
    QVariantMap meter_ = noMeter();
    bool meterIsSilent_ = false;
    bool updateAvailable_ = false;
    bool hasLoaded_ = true;
    bool launchesAtLogin_ = false;
    QString launchAtLoginError_;
    QVariantMap meterUpdate_ = meterUpdateState(QStringLiteral("idle"));
    QVariant bundledFirmwareBuild_ = 7;
    QStringList installedTools_{QStringLiteral("cc"), QStringLiteral("cx")};
    QVariant claudeLimitsObservedAt_ = QVariant::fromValue(nullptr);
    QStringList copiedTexts_;

    double lastUpdated_ = 0;
    bool lastRefreshFailed_ = false;
    int startCount_ = 0;
    int refreshCount_ = 0;
    int updateMeterCount_ = 0;
    int forgetHistoryCount_ = 0;
    QString historyNotice_;
    QVariantList loginRequests_;
    QStringList log_;
    QJSValue testPatternCallback_;
    bool refusesLogin_ = false;
    QVariant testPatternAnswer_;
};

}  // namespace kelvara
