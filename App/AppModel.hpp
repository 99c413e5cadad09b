#pragma once

#include <QFileSystemWatcher>
#include <QJSValue>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "AppSettings.hpp"
#include "Calendar.hpp"
#include "DefaultsStore.hpp"
#include "FirmwareImage.hpp"
#include "HistoryStore.hpp"
#include "HomeScreen.hpp"
#include "LoginItem.hpp"
#include "MeterLink.hpp"
#include "MeterStatus.hpp"
#include "MeterUpdate.hpp"
#include "Prices.hpp"
#include "RefreshCycle.hpp"
#include "ScrapeServer.hpp"
#include "Usage.hpp"
#include "UsageEngine.hpp"
#include "UsageSources.hpp"
#include "ViewModel.hpp"
#include "WindowPresenter.hpp"

class QQmlEngine;

namespace kelvara {

// What the model takes from its surroundings; tests replace these.
struct AppModelDependencies {
    std::filesystem::path home = Folders::home();
    // Where `kelvara-cli statusline` records Claude Code's limits.
    std::filesystem::path claudeLimitsFile = UsageSources::defaultClaudeLimitsFile();
    // The history of usage; empty: none is kept.
    std::filesystem::path historyFile = HistoryStore::defaultPath();
    UsageEngine::CalendarProvider calendar = &Calendar::current;
    MeterLink::DeviceFinder findDevice = &MeterLink::firstCandidate;
    std::shared_ptr<DefaultsStore> defaults;  // null: the JSON file in the user's config
    std::shared_ptr<LoginItem> loginItem;     // null: XDG autostart
    std::function<double()> clock;            // wall-clock epoch seconds; null: the system's
    std::chrono::milliseconds loopInterval{5000};
    std::chrono::milliseconds updatePause{2000};
    // The firmware file to carry instead of the one BundledFirmware::path() finds.
    std::optional<std::filesystem::path> firmware;
    QQmlEngine* qmlEngine = nullptr;  // shared by the windows; null: they get their own
    QmlEngineSource qmlEngineSource;  // used instead when qmlEngine is null and this is set
    WindowPresenter::Content windowContent;
};

// The application's live state and its work, on the GUI thread. Every few seconds it asks
// the engine for snapshots of the shown tools, orders them for the meter's home screen,
// publishes them and sends them to the meter, and keeps what the meter reported back. It
// also installs the carried firmware on the meter. The GUI thread never waits for the
// engine or the link: their completions come back as queued calls, which are dropped
// with the model.
class AppModel : public ViewModel {
    Q_OBJECT

public:
    using Dependencies = AppModelDependencies;

    explicit AppModel(Dependencies dependencies = {}, QObject* parent = nullptr);
    ~AppModel() override;

    AppSettings& settings() const { return *settings_; }
    WindowPresenter& windows() const { return *windows_; }
    const std::vector<ToolID>& installedTools() const { return installedTools_; }
    const std::vector<UsageSnapshot>& snapshots() const { return snapshots_; }
    const MeterStatus& meter() const { return meter_; }
    bool hasLoaded() const override { return hasLoaded_; }
    bool launchesAtLogin() const override { return launchesAtLogin_; }
    const std::optional<QString>& launchAtLoginError() const { return launchAtLoginError_; }
    const MeterUpdate& meterUpdate() const { return meterUpdate_; }
    bool meterConnected() const override { return meter_.isConnected(); }
    bool meterShowsEveryTool() const override { return meter_.showsEveryTool(); }
    bool meterIsSilent() const override;
    bool updateAvailable() const override;

    // Starts the main loop once: a cycle now, and each next one an interval after the
    // previous one ended. Later calls do nothing.
    void start() override;
    // One cycle: read the shown tools, order, publish, send to the meter. Skipped while the
    // meter's software is being updated.
    void refresh() override { refresh({}); }
    // `done` runs on the GUI thread when the cycle has ended (also when it was skipped).
    void refresh(std::function<void()> done);
    void setLaunchesAtLogin(bool enabled) override;
    // Asks the meter for its test pattern, then stores the link's status; `callback` gets
    // whether the request was written, on the GUI thread.
    void showTestPattern(QJSValue callback) override;
    void showTestPattern(std::function<void(bool)> done);
    // Installs the carried firmware on the meter; does nothing while an update runs or
    // when no firmware is carried.
    void updateMeter() override;
    void showWindow(const QString& kind) override { windows_->show(kind, this); }
    void closeWindow(const QString& kind) override { windows_->close(kind); }
    void copyText(const QString& text) override;
    // Deletes the stored history on the engine's thread; historyNotice says how it went.
    void forgetHistory() override;
    QString historyNotice() const override { return historyNotice_; }
    QString pricesNotice() const override { return pricesNotice_; }

    // The handler the model gives the link for flash progress reports: callable from any
    // thread while the model exists; each report is applied on the GUI thread, and only
    // while the update is still running.
    std::function<void(double)> progressHandler();

    // The observed properties in the form QML reads them.
    double lastUpdated() const override { return lastUpdated_; }
    bool lastRefreshFailed() const override { return lastRefreshFailed_; }
    double refreshInterval() const override {
        return static_cast<double>(loopTimer_.interval()) / 1000.0;
    }
    QVariantMap meterMap() const override;
    QString launchAtLoginErrorText() const override {
        return launchAtLoginError_.value_or(QString());
    }
    QVariantMap meterUpdateMap() const override;
    QVariant bundledFirmwareBuild() const override;
    QStringList installedToolNames() const override;
    AppSettings* settingsObject() const override { return settings_.get(); }
    QVariant claudeLimitsObservedAt() const override;

private:
    void runLoopCycle();
    // The cycle's read, published (RefreshCycle) and sent to the meter.
    void publish(std::vector<UsageSnapshot> snapshots, double now, const std::set<ToolID>& tools,
                 const HomeScreen::Choice& homeScreen, std::function<void()> done);
    void finishUpdate(const std::optional<std::string>& error);

    // What the cycle that read at `now` published: kept, and its readout shown.
    void setPublished(RefreshCycle::Published published, double now);
    // The readout of the snapshots kept, again (the thresholds changed).
    void publishReadout();
    // Hand edits of the settings file apply at once: the thresholds are read again.
    void watchSettingsFile();
    void setFreshness(double lastUpdated, bool failed);
    void setMeter(const MeterStatus& meter);
    void setHasLoaded(bool loaded);
    void setInstalledTools(std::vector<ToolID> installed);
    void setLoginItemState(bool enabled, std::optional<QString> error);
    void setMeterUpdate(const MeterUpdate& update);
    // Looks at the state file of Claude Code's limits again.
    void readClaudeLimits();
    void setHistoryNotice(const QString& notice);
    // Hands the engine the store when the user keeps a history, none otherwise.
    void applyKeepsUsageHistory();
    // Starts or stops the metrics server as the settings say.
    void applyMetrics();
    // Hands the metrics server the figures of the snapshots just published.
    void publishMetrics();
    // Asks the engine's thread for what the store has to tell, after the cycle just asked for.
    void collectHistoryNotice();

    std::unique_ptr<WindowPresenter> windows_;
    std::vector<UsageSnapshot> snapshots_;
    double readoutNow_ = 0;  // the moment snapshots_ were read at
    UsageEngine::CalendarProvider calendar_;
    double lastUpdated_ = 0;
    std::set<ToolID> failedTools_;  // of the last request, from the engine
    bool lastRefreshFailed_ = false;
    MeterStatus meter_ = MeterStatus::notFound();
    bool hasLoaded_ = false;
    std::shared_ptr<LoginItem> loginItem_;
    bool launchesAtLogin_ = false;
    std::optional<QString> launchAtLoginError_;
    MeterUpdate meterUpdate_;
    std::optional<FirmwareImage> bundledFirmware_;
    std::unique_ptr<UsageEngine> engine_;
    std::shared_ptr<HistoryStore> history_;  // used on the engine's thread only
    QString historyNotice_;
    QString pricesNotice_;
    std::unique_ptr<MeterLink> link_;
    std::vector<ToolID> installedTools_;
    std::shared_ptr<DefaultsStore> defaults_;
    std::unique_ptr<QFileSystemWatcher> settingsWatch_;
    std::unique_ptr<AppSettings> settings_;
    std::filesystem::path claudeLimitsFile_;
    std::optional<double> claudeLimitsObservedAt_;
    std::unique_ptr<ScrapeServer> metricsServer_;  // while the user has it serve metrics
    PriceTable metricsPrices_ = PriceTable::pinned();
    std::string metricsMachine_;

    std::function<double()> clock_;
    std::chrono::milliseconds updatePause_;
    QTimer loopTimer_;
    bool loopStarted_ = false;
    bool returnedFirstReadMemory_ = false;
    // Test-pattern callbacks wait here, on the GUI thread, while the link works.
    std::map<std::uint64_t, std::function<void(bool)>> testPatternCallbacks_;
    std::uint64_t nextCallbackID_ = 0;
};

}  // namespace kelvara
