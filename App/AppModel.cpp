#include "AppModel.hpp"

#include <algorithm>

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlEngine>
#include <chrono>

#include "Allocator.hpp"
#include "Breakdown.hpp"
#include "BundledFirmware.hpp"
#include "ClaudeLimits.hpp"
#include "Clock.hpp"
#include "HomeScreen.hpp"
#include "MachineLabel.hpp"
#include "MeterProtocol.hpp"
#include "MetricsText.hpp"
#include "Prices.hpp"
#include "QueuedCall.hpp"
#include "ReadoutValues.hpp"
#include "RefreshCycle.hpp"
#include "ScrapeServer.hpp"

namespace kelvara {

namespace {

QVariant number(std::int64_t value) {
    return QVariant::fromValue(qint64(value));
}

}  // namespace

AppModel::AppModel(Dependencies dependencies, QObject* parent)
    : ViewModel(parent),
      clock_(dependencies.clock ? std::move(dependencies.clock) : std::function(&wallClockNow)),
      updatePause_(dependencies.updatePause) {
    windows_ = dependencies.qmlEngine || !dependencies.qmlEngineSource.engine
                   ? std::make_unique<WindowPresenter>(dependencies.qmlEngine,
                                                       std::move(dependencies.windowContent))
                   : std::make_unique<WindowPresenter>(std::move(dependencies.qmlEngineSource),
                                                       std::move(dependencies.windowContent));

    loginItem_ = dependencies.loginItem ? std::move(dependencies.loginItem)
                                        : std::make_shared<XdgAutostartLoginItem>();
    launchesAtLogin_ = loginItem_->isEnabled();

    const auto firmwarePath =
        dependencies.firmware ? dependencies.firmware : BundledFirmware::path();
    if (firmwarePath)
        bundledFirmware_ = BundledFirmware::load(*firmwarePath);

    claudeLimitsFile_ = dependencies.claudeLimitsFile;
    calendar_ = dependencies.calendar;
    engine_ = std::make_unique<UsageEngine>(
        UsageSources::factory(dependencies.home, dependencies.claudeLimitsFile),
        std::move(dependencies.calendar));
    // API prices for the cards' costs: the carried table, with the user's prices.json. A
    // bad file is named and ignored.
    {
        std::string problem;
        metricsPrices_ = PriceTable::withOverrides(PriceTable::overrideFile(), &problem);
        engine_->setPrices(metricsPrices_);
        if (!problem.empty()) {
            qWarning("kelvara: %s", problem.c_str());
            pricesNotice_ = QString::fromStdString(problem);
        }
    }
    // Queued before the request's completion, so it arrives first.
    engine_->setFailureObserver(queuedWhileAlive(
        this, [this](std::set<ToolID> failed) { failedTools_ = std::move(failed); }));
    // A log of a format a source does not know (a tool that changed its format) is said
    // once, in the system's log.
    engine_->setNoticeObserver([](std::vector<std::string> notices) {
        for (const std::string& notice : notices)
            qWarning("%s", notice.c_str());
    });
    link_ = std::make_unique<MeterLink>(std::move(dependencies.findDevice));

    installedTools_ = engine_->installedTools();

    defaults_ = dependencies.defaults ? std::move(dependencies.defaults)
                                      : std::make_shared<JsonFileDefaultsStore>();
    settings_ = std::make_unique<AppSettings>(*defaults_, installedTools_);
    watchSettingsFile();

    if (!dependencies.historyFile.empty()) {
        history_ = std::make_shared<HistoryStore>(dependencies.historyFile, dependencies.home);
        applyKeepsUsageHistory();
        connect(settings_.get(), &AppSettings::keepsUsageHistoryChanged, this,
                &AppModel::applyKeepsUsageHistory);
    }

    // QML only reads these through properties; they stay ours.
    QQmlEngine::setObjectOwnership(settings_.get(), QQmlEngine::CppOwnership);
    // The levels in the readout follow the user's thresholds.
    connect(settings_.get(), &AppSettings::thresholdsChanged, this, &AppModel::publishReadout);
    connect(settings_.get(), &AppSettings::showsUsageAsUsedChanged, this,
            &AppModel::publishReadout);
    connect(settings_.get(), &AppSettings::costsChanged, this, &AppModel::publishReadout);
    connect(settings_.get(), &AppSettings::metricsChanged, this, &AppModel::applyMetrics);
    applyMetrics();

    loopTimer_.setSingleShot(true);
    loopTimer_.setTimerType(Qt::PreciseTimer);
    loopTimer_.setInterval(dependencies.loopInterval);
    connect(&loopTimer_, &QTimer::timeout, this, &AppModel::runLoopCycle);
}

AppModel::~AppModel() {
    // The windows' content refers to this model: drop them while it is still whole. Then
    // stop the link and the engine, whose threads may be posting completions to this object
    // right now; the object stays valid until they have joined, and the queued calls die
    // with it.
    windows_.reset();
    loopTimer_.stop();
    metricsServer_.reset();
    link_.reset();
    engine_.reset();
}

bool AppModel::meterIsSilent() const {
    return bundledFirmware_ && meter_.isConnected() && !meter_.showsEveryTool();
}

bool AppModel::updateAvailable() const {
    return bundledFirmware_ && !meterUpdate_.isBusy() && meter_.showsEveryTool() &&
           meter_.connection->build < bundledFirmware_->build;
}

void AppModel::start() {
    if (loopStarted_)
        return;
    loopStarted_ = true;
    runLoopCycle();
}

void AppModel::runLoopCycle() {
    // Re-armed only once the cycle has ended, so the pause runs from its end.
    refresh([this] {
        if (!returnedFirstReadMemory_) {
            // The first read's buffers are freed by now; the engine's thread gives their
            // pages back, off the GUI thread.
            returnedFirstReadMemory_ = true;
            engine_->submit([] { returnFreedMemory(); });
        }
        loopTimer_.start();
    });
}

void AppModel::refresh(std::function<void()> done) {
    // No reading and no meter traffic while the meter is being flashed.
    if (meterUpdate_.isUpdating()) {
        if (done)
            done();
        return;
    }
    // A tool installed while Kelvara runs shows up at the next cycle: its folders are looked
    // for each time, on the engine's thread, before the snapshots are read.
    engine_->submit([engine = engine_.get(),
                     tell = queuedWhileAlive(this, [this](std::vector<ToolID> installed) {
                         setInstalledTools(std::move(installed));
                     })] { tell(engine->installedTools()); });
    const std::set<ToolID> tools = settings_->shownTools();
    const HomeScreen::Choice homeScreen{settings_->followsActiveTool(), settings_->pinnedTool()};
    const double now = clock_();
    // At start, the figures of the first tool to be read are shown while the others are
    // still read; the meter gets its first batch when all are in.
    UsageEngine::Completion firstFinished;
    if (!hasLoaded_) {
        firstFinished =
            queuedWhileAlive(this, [this, now, tools, homeScreen](UsageEngine::Snapshots first) {
                if (hasLoaded_)
                    return;
                setPublished(RefreshCycle::publish(std::move(first), tools, homeScreen,
                                                   settings_->thresholds(), now, calendar_()),
                             now);
                setHasLoaded(true);
            });
    }
    engine_->snapshots(
        tools, now,
        queuedWhileAlive(
            this,
            [this, now, tools, homeScreen, done = std::move(done)](UsageEngine::Snapshots result) {
                // A source that failed gave its last snapshot again (or
                // none): the figures stay those of the last good
                // refresh.
                const bool failed = !failedTools_.empty();
                setFreshness(failed ? lastUpdated_ : now, failed);
                publish(std::move(result), now, tools, homeScreen, done);
            }),
        std::move(firstFinished));
    collectHistoryNotice();
}

void AppModel::applyKeepsUsageHistory() {
    engine_->setStore(settings_->keepsUsageHistory() ? history_ : nullptr);
}

void AppModel::collectHistoryNotice() {
    if (!history_ || !settings_->keepsUsageHistory())
        return;
    auto tell = queuedWhileAlive(
        this, [this](std::string notice) { setHistoryNotice(QString::fromStdString(notice)); });
    engine_->submit([history = history_, tell] {
        if (std::string notice = history->takeNotice(); !notice.empty())
            tell(std::move(notice));
    });
}

void AppModel::forgetHistory() {
    if (!history_)
        return;
    auto done = queuedWhileAlive(this, [this](bool forgotten) {
        setHistoryNotice(forgotten ? tr("The history of your usage was forgotten.")
                                   : tr("The history of your usage could not be forgotten."));
        refresh();
    });
    engine_->submit([history = history_, done] { done(history->forget()); });
}

void AppModel::applyMetrics() {
    // The old server first: a new one at the same address needs its port.
    metricsServer_.reset();
    if (!settings_->metricsEnabled()) {
        settings_->setMetricsState({}, {});
        return;
    }
    // Binding and listening do not wait on anyone: the GUI thread may do them.
    std::string problem;
    metricsServer_ = ScrapeServer::start(settings_->metricsAddress().toStdString(), problem);
    if (!metricsServer_) {
        settings_->setMetricsState(
            {}, tr("Cannot serve metrics at %1: %2")
                    .arg(settings_->metricsAddress(), QString::fromStdString(problem)));
        return;
    }
    if (!metricsServer_->loopback()) {
        qWarning("kelvara: serving metrics at %s, which other computers can reach",
                 qPrintable(settings_->metricsAddress()));
    }
    if (metricsMachine_.empty())
        metricsMachine_ = machineLabel();
    settings_->setMetricsState(QString::fromStdString(metricsServer_->url()), {});
    if (hasLoaded_)
        publishMetrics();
}

void AppModel::publishMetrics() {
    if (!metricsServer_)
        return;
    std::set<ToolID> tools;
    for (const UsageSnapshot& snapshot : snapshots_)
        tools.insert(snapshot.tool);
    auto tell = queuedWhileAlive(this, [this](std::string text) {
        if (metricsServer_)
            metricsServer_->setText(std::move(text));
    });
    // The tokens by model come from the sources' entries, which only the engine's thread
    // reads; the text comes back here, and the server only ever gets it handed over.
    (void)engine_->withSources(tools, [snapshots = snapshots_, prices = metricsPrices_,
                                       labels = MetricsLabels{.machine = metricsMachine_},
                                       tell](const std::vector<const UsageSource*>& sources) {
        std::vector<ToolMetrics> metrics;
        for (const UsageSnapshot& snapshot : snapshots) {
            ToolMetrics tool{snapshot, {}};
            for (const UsageSource* source : sources) {
                if (source->tool() != snapshot.tool)
                    continue;
                Breakdown breakdown(BreakdownBy::model, Calendar::utc(), prices);
                breakdown.add(source->tool(), source->entries());
                tool.byModel = breakdown.rows();
            }
            metrics.push_back(std::move(tool));
        }
        tell(metricsText(metrics, labels));
    });
}

void AppModel::setHistoryNotice(const QString& notice) {
    if (notice == historyNotice_)
        return;
    historyNotice_ = notice;
    emit historyNoticeChanged();
}

void AppModel::publish(std::vector<UsageSnapshot> result, double now, const std::set<ToolID>& tools,
                       const HomeScreen::Choice& homeScreen, std::function<void()> done) {
    readClaudeLimits();
    setPublished(RefreshCycle::publish(std::move(result), tools, homeScreen,
                                       settings_->thresholds(), now, calendar_()),
                 now);
    publishMetrics();
    link_->send(snapshots_,
                queuedWhileAlive(this, [this, done = std::move(done)](MeterStatus status) {
                    setMeter(status);
                    setHasLoaded(true);
                    if (done)
                        done();
                }));
}

void AppModel::setLaunchesAtLogin(bool enabled) {
    std::optional<QString> error =
        enabled ? loginItem_->registerApp() : loginItem_->unregisterApp();
    // What the desktop really did, which may differ from what was asked (an entry it
    // could not write).
    setLoginItemState(loginItem_->isEnabled(), std::move(error));
}

void AppModel::setLoginItemState(bool enabled, std::optional<QString> error) {
    if (error != launchAtLoginError_) {
        launchAtLoginError_ = std::move(error);
        emit launchAtLoginErrorChanged();
    }
    if (enabled != launchesAtLogin_) {
        launchesAtLogin_ = enabled;
        emit launchesAtLoginChanged();
    }
}

void AppModel::showTestPattern(QJSValue callback) {
    // The JS value stays on the GUI thread: only an identifier travels to the link.
    showTestPattern([callback](bool written) mutable {
        if (callback.isCallable())
            callback.call({QJSValue(written)});
    });
}

void AppModel::showTestPattern(std::function<void(bool)> done) {
    const std::uint64_t id = nextCallbackID_++;
    testPatternCallbacks_.emplace(id, std::move(done));
    link_->showTestPattern(queuedWhileAlive(this, [this, id](bool written) {
        link_->status(queuedWhileAlive(this, [this, id, written](MeterStatus status) {
            setMeter(status);
            auto callback = testPatternCallbacks_.extract(id);
            if (!callback.empty() && callback.mapped())
                callback.mapped()(written);
        }));
    }));
}

std::function<void(double)> AppModel::progressHandler() {
    return queuedWhileAlive(this, [this](double progress) {
        // A report that arrives after the update ended is dropped.
        if (meterUpdate_.isUpdating())
            setMeterUpdate(MeterUpdate::updating(progress));
    });
}

void AppModel::updateMeter() {
    if (meterUpdate_.isUpdating())
        return;
    if (!bundledFirmware_)
        return;
    setMeterUpdate(MeterUpdate::updating(0));
    link_->update(
        *bundledFirmware_, progressHandler(),
        queuedWhileAlive(this, [this](std::optional<std::string> error) { finishUpdate(error); }));
}

void AppModel::finishUpdate(const std::optional<std::string>& error) {
    setMeterUpdate(error ? MeterUpdate::failed(QString::fromStdString(*error))
                         : MeterUpdate::restarting());
    // Give the freshly started firmware a moment before the link greets it again.
    QTimer::singleShot(updatePause_, Qt::PreciseTimer, this, [this] { refresh(); });
}

void AppModel::readClaudeLimits() {
    // A few hundred bytes, once a cycle: cheap enough for the GUI thread.
    std::optional<double> observedAt;
    if (auto observation = ClaudeLimits::read(claudeLimitsFile_))
        observedAt = observation->observedAt();
    if (observedAt == claudeLimitsObservedAt_)
        return;
    claudeLimitsObservedAt_ = observedAt;
    emit claudeLimitsObservedAtChanged();
}

QVariant AppModel::claudeLimitsObservedAt() const {
    return claudeLimitsObservedAt_ ? QVariant(*claudeLimitsObservedAt_)
                                   : QVariant::fromValue(nullptr);
}

void AppModel::copyText(const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

void AppModel::setPublished(RefreshCycle::Published published, double now) {
    snapshots_ = std::move(published.ordered);
    readoutNow_ = now;
    setReadout(std::move(published.readout));
}

void AppModel::watchSettingsFile() {
    const QString file = defaults_->filePath();
    if (file.isEmpty())
        return;
    // The folder too: an editor that saves by replacing the file ends the file's watch, and
    // a file made after the start is seen there. (A folder not made yet is left alone: the
    // first write makes it, private.)
    settingsWatch_ = std::make_unique<QFileSystemWatcher>();
    const QString folder = QFileInfo(file).absolutePath();
    if (QFileInfo(folder).isDir())
        settingsWatch_->addPath(folder);
    if (QFileInfo::exists(file))
        settingsWatch_->addPath(file);
    auto changed = [this, file] {
        if (QFileInfo::exists(file) && !settingsWatch_->files().contains(file))
            settingsWatch_->addPath(file);
        settings_->reloadThresholds();
    };
    connect(settingsWatch_.get(), &QFileSystemWatcher::fileChanged, this, changed);
    connect(settingsWatch_.get(), &QFileSystemWatcher::directoryChanged, this, changed);
}

void AppModel::publishReadout() {
    setReadout(Readout::make(
        snapshots_, settings_->thresholds(), readoutNow_, calendar_(), settings_->costSettings(),
        settings_->showsUsageAsUsed() ? LimitWording::used : LimitWording::left));
}

void AppModel::setFreshness(double lastUpdated, bool failed) {
    if (lastUpdated == lastUpdated_ && failed == lastRefreshFailed_)
        return;
    lastUpdated_ = lastUpdated;
    lastRefreshFailed_ = failed;
    emit freshnessChanged();
}

void AppModel::setMeter(const MeterStatus& meter) {
    setMeterUpdate(meterUpdate_.after(meter));
    if (meter == meter_)
        return;
    meter_ = meter;
    emit meterChanged();
}

void AppModel::setInstalledTools(std::vector<ToolID> installed) {
    if (installed == installedTools_)
        return;
    installedTools_ = std::move(installed);
    settings_->setInstalledTools(installedTools_);
    emit installedToolsChanged();
}

void AppModel::setHasLoaded(bool loaded) {
    if (loaded == hasLoaded_)
        return;
    hasLoaded_ = loaded;
    emit hasLoadedChanged();
}

void AppModel::setMeterUpdate(const MeterUpdate& update) {
    if (update == meterUpdate_)
        return;
    const bool wasBusy = meterUpdate_.isBusy();
    meterUpdate_ = update;
    emit meterUpdateChanged();
    if (wasBusy != meterUpdate_.isBusy())
        emit meterChanged();  // whether an update is offered
}

QVariantMap AppModel::meterMap() const {
    const auto& connection = meter_.connection;
    return {
        {QStringLiteral("connected"), meter_.isConnected()},
        {QStringLiteral("port"), connection ? QString::fromStdString(connection->port) : QString()},
        {QStringLiteral("firmware"), number(connection ? connection->protocolVersion : 0)},
        {QStringLiteral("build"), number(connection ? connection->build : 0)},
    };
}

QVariantMap AppModel::meterUpdateMap() const {
    return {
        {QStringLiteral("state"), meterUpdate_.phaseName()},
        {QStringLiteral("progress"), meterUpdate_.isUpdating() ? meterUpdate_.progress : 0.0},
        {QStringLiteral("message"), meterUpdate_.message},
        {QStringLiteral("build"), number(meterUpdate_.build)},
    };
}

QVariant AppModel::bundledFirmwareBuild() const {
    if (!bundledFirmware_)
        return QVariant::fromValue(nullptr);
    return number(bundledFirmware_->build);
}

QStringList AppModel::installedToolNames() const {
    QStringList names;
    for (ToolID tool : installedTools_)
        names.append(toolName(tool));
    return names;
}

}  // namespace kelvara
