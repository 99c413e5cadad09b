#include "FakeModel.hpp"

#include <QJsonObject>

#include "MeterStatus.hpp"
#include "SnapshotValues.hpp"

namespace kelvara {

namespace {

// The settings' store, in memory: nothing a view test does reaches the user's files.
// While `failure` is set, writes fail with it as their reason, as on a read-only disk.
class MemoryStore : public DefaultsStore {
public:
    explicit MemoryStore(const QString* failure) : failure_(failure) {}
    QJsonValue object(const QString& key) const override { return values_.value(key); }
    void setObject(const QString& key, const QJsonValue& value) override {
        writeError_ = *failure_;
        if (writeError_.isEmpty())
            values_.insert(key, value);
    }
    QString writeError() const override { return writeError_; }

private:
    const QString* failure_;
    QJsonObject values_;
    QString writeError_;
};

}  // namespace

FakeModel::FakeModel(QObject* parent)
    : ViewModel(parent),
      defaults_(std::make_unique<MemoryStore>(&settingsWriteError_)),
      settings_(std::make_unique<AppSettings>(
          *defaults_, std::vector<ToolID>{ToolID::claudeCode, ToolID::codex})) {}

// The windows go first: their views refer to this model.
FakeModel::~FakeModel() {
    windows_.reset();
}

bool FakeModel::meterConnected() const {
    return meter_.value(QStringLiteral("connected")).toBool();
}

bool FakeModel::meterShowsEveryTool() const {
    return meterConnected() &&
           showsEveryTool(meter_.value(QStringLiteral("firmware")).toLongLong());
}

void FakeModel::setSnapshots(const QVariantList& snapshots) {
    snapshots_ = snapshots;
    emit snapshotsChanged();
}

void FakeModel::setMeter(const QVariantMap& meter) {
    meter_ = meter;
    emit meterChanged();
}

void FakeModel::setMeterIsSilent(bool silent) {
    meterIsSilent_ = silent;
    emit meterChanged();
}

void FakeModel::setUpdateAvailable(bool available) {
    updateAvailable_ = available;
    emit meterChanged();
}

void FakeModel::setHasLoaded(bool loaded) {
    hasLoaded_ = loaded;
    emit hasLoadedChanged();
}

void FakeModel::setLaunchesAtLoginState(bool enabled) {
    launchesAtLogin_ = enabled;
    emit launchesAtLoginChanged();
}

void FakeModel::setLaunchAtLoginError(const QString& error) {
    launchAtLoginError_ = error;
    emit launchAtLoginErrorChanged();
}

void FakeModel::setMeterUpdate(const QVariantMap& update) {
    meterUpdate_ = update;
    emit meterUpdateChanged();
}

void FakeModel::setBundledFirmwareBuild(const QVariant& build) {
    bundledFirmwareBuild_ = build;
    emit bundledFirmwareChanged();
}

void FakeModel::setInstalledTools(const QStringList& tools) {
    installedTools_ = tools;
    emit installedToolsChanged();
}

void FakeModel::setClaudeLimitsObservedAt(const QVariant& observedAt) {
    claudeLimitsObservedAt_ = observedAt;
    emit claudeLimitsObservedAtChanged();
}

void FakeModel::start() {
    ++startCount_;
    emit recordsChanged();
}

void FakeModel::refresh() {
    ++refreshCount_;
    emit recordsChanged();
}

void FakeModel::setLaunchesAtLogin(bool enabled) {
    loginRequests_.append(enabled);
    emit recordsChanged();
    if (!refusesLogin_)
        setLaunchesAtLoginState(enabled);
}

void FakeModel::showTestPattern(QJSValue callback) {
    if (testPatternAnswer_.isValid()) {
        if (callback.isCallable())
            callback.call({QJSValue(testPatternAnswer_.toBool())});
        return;
    }
    testPatternCallback_ = callback;
    emit recordsChanged();
}

void FakeModel::updateMeter() {
    ++updateMeterCount_;
    emit recordsChanged();
}

void FakeModel::openWindowsIn(QQmlEngine* engine) {
    windows_ = std::make_unique<WindowPresenter>(engine);
}

void FakeModel::showWindow(const QString& kind) {
    record(QStringLiteral("show ") + kind);
    if (windows_)
        windows_->show(kind, this);
}

void FakeModel::closeWindow(const QString& kind) {
    record(QStringLiteral("close ") + kind);
    if (windows_)
        windows_->close(kind);
}

void FakeModel::copyText(const QString& text) {
    copiedTexts_.append(text);
    emit recordsChanged();
}

void FakeModel::forgetHistory() {
    ++forgetHistoryCount_;
    emit recordsChanged();
}

void FakeModel::setHistoryNotice(const QString& notice) {
    historyNotice_ = notice;
    emit historyNoticeChanged();
}

void FakeModel::record(const QString& entry) {
    log_.append(entry);
    emit logChanged();
}

void FakeModel::setLastUpdated(double at) {
    lastUpdated_ = at;
    emit freshnessChanged();
}

void FakeModel::setLastRefreshFailed(bool failed) {
    lastRefreshFailed_ = failed;
    emit freshnessChanged();
}

QVariantMap FakeModel::snapshot(const QString& tool, const QVariantMap& fields) {
    // The moment the screenshots and the view tests take as now.
    constexpr double now = 1797602520;
    UsageSnapshot figures(ToolID::fromRawValue(tool.toStdString()).value_or(ToolID::claudeCode));
    figures.lastActivity = now - 600;
    figures.windowTokens = 1'834'000;
    figures.windowResetsIn = 7'440;
    figures.sessionTokens = 412'000;
    figures.todayTokens = 2'460'000;
    figures.todaySessions = 1;
    figures.weekTokens = 18'700'000;
    QVariantMap map = snapshotValues(figures);
    for (auto field = fields.begin(); field != fields.end(); ++field)
        map.insert(field.key(), field.value());
    // A countdown given without its moment resets that long after now, as the real model's
    // snapshots say.
    for (const auto& [in, at] : {std::pair{"windowResetsIn", "windowResetsAt"},
                                 std::pair{"weekResetsIn", "weekResetsAt"}}) {
        const QString countdown = QLatin1String(in);
        const QString moment = QLatin1String(at);
        if (fields.contains(moment))
            continue;
        const double seconds = map.value(countdown).toDouble();
        map.insert(moment, seconds >= 0 && !map.value(countdown).isNull()
                               ? QVariant(now + seconds)
                               : QVariant::fromValue(nullptr));
    }
    // Through the snapshot again, so that the levels follow the figures as the real
    // model's do; texts it doesn't know (a display name) stay as given.
    if (const auto overridden = snapshotFromValues(map)) {
        QVariantMap derived = snapshotValues(*overridden);
        for (auto field = fields.begin(); field != fields.end(); ++field) {
            if (!derived.contains(field.key()) || field.key() == QStringLiteral("displayName"))
                derived.insert(field.key(), field.value());
        }
        return derived;
    }
    return map;
}

QVariantMap FakeModel::connectedMeter(int firmware, int build) {
    return {{QStringLiteral("connected"), true},
            {QStringLiteral("port"), QStringLiteral("/dev/ttyACM0")},
            {QStringLiteral("firmware"), firmware},
            {QStringLiteral("build"), build}};
}

QVariantMap FakeModel::noMeter() {
    return {{QStringLiteral("connected"), false},
            {QStringLiteral("port"), QString()},
            {QStringLiteral("firmware"), 0},
            {QStringLiteral("build"), 0}};
}

QVariantMap FakeModel::meterUpdateState(const QString& state, double progress,
                                        const QString& message) {
    return {{QStringLiteral("state"), state},
            {QStringLiteral("progress"), progress},
            {QStringLiteral("message"), message}};
}

}  // namespace kelvara
