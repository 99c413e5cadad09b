/*
 * Turns loosely typed maps of figures into the readout the views draw, and keeps a list or count
 * of what those views ask for. A test sets figures, the moment or a setting; publishReadout() then
 * converts the stored maps into snapshots and makes the readout again as a whole. State that is
 * not part of the readout is stored and announced by its own signal. Requests from the views go
 * the other way: they are recorded, and real windows are touched only after openWindowsIn().
 * Settings run on a store in memory whose failure reason the test can change at will.
 */
#include "FakeModel.hpp"

#include <QJsonObject>

#include <type_traits>

#include "MeterStatus.hpp"
#include "ReadoutValues.hpp"
#include "SnapshotFields.hpp"

namespace kelvara {

namespace {

// The settings' store, in memory: nothing a view test does reaches the user's files.
// While `failure` is set, writes fail with it as their reason, as on a read-only disk.
class MemoryStore : public DefaultsStore {
public:
    // Holds a pointer, not a copy, so a reason set or cleared in mid-test counts from the next
    // write on. It must not be null and must outlive the store.
    explicit MemoryStore(const QString* failure) : failure_(failure) {}
    QJsonValue object(const QString& key) const override { return values_.value(key); }
    // The error describes the latest write only: a write that succeeds clears the reason left by
    // an earlier one. A failed write leaves the old value under the key.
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

// The snapshot the figures of snapshot() describe, with its reset times counted from `now`.
// Missing or mistyped figures keep their initial values.
UsageSnapshot snapshotOf(const QVariantMap& values, double now) {
    UsageSnapshot snapshot(
        ToolID::fromRawValue(values.value(QStringLiteral("tool")).toString().toStdString())
            .value_or(ToolID::claudeCode));
    // Writes `out` only for a real number, so text such as "abc" leaves it alone. The null check
    // keeps an explicit null from being taken as 0.
    auto number = [](const QVariant& v, std::int64_t& out) {
        bool ok = false;
        const qint64 n = v.toLongLong(&ok);
        if (ok && !v.isNull())
            out = n;
    };
    // The field's own name is the key in the map, and its type picks the conversion at compile
    // time. A field of a type without a branch here is passed over silently, so a new type of
    // field needs a new branch.
    forEachField(snapshot, [&](const char* name, auto& field) {
        using Field = std::decay_t<decltype(field)>;
        const QVariant v = values.value(QString::fromLatin1(name));
        if constexpr (std::is_same_v<Field, std::int64_t>) {
            number(v, field);
        } else if constexpr (std::is_same_v<Field, std::optional<std::int64_t>>) {
            // Missing and null both mean "no figure", which has to stay distinct from a figure of
            // 0.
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
            // A list shorter than seven fills the first entries and leaves the others; entries
            // past the seventh are ignored.
            for (qsizetype k = 0; k < list.size() && k < 7; ++k)
                number(list.at(k), field[static_cast<std::size_t>(k)]);
        }
    });
    number(values.value(QStringLiteral("busiestWindowTokens")), snapshot.busiestWindowTokens);
    // A moment is replaced only by a value that converts to a number; missing or null keeps what
    // the snapshot already has.
    auto moment = [&values](const char* key, std::optional<double>& out) {
        if (const QVariant at = values.value(QLatin1String(key)); !at.isNull()) {
            bool ok = false;
            const double seconds = at.toDouble(&ok);
            if (ok)
                out = seconds;
        }
    };
    moment("limitsObservedAt", snapshot.limitsObservedAt);
    // A countdown given without its moment resets that long after now, as the real model's
    // snapshots say.
    moment("windowResetsAt", snapshot.windowResetsAt);
    moment("weekResetsAt", snapshot.weekResetsAt);
    // An explicit moment wins over the countdown. With windowResetsIn 7440 and now 1797602520 the
    // window resets at 1797609960; a countdown of -1 gives no moment at all.
    if (!snapshot.windowResetsAt && snapshot.windowResetsIn >= 0)
        snapshot.windowResetsAt = now + static_cast<double>(snapshot.windowResetsIn);
    if (!snapshot.weekResetsAt && snapshot.weekResetsIn >= 0)
        snapshot.weekResetsAt = now + static_cast<double>(snapshot.weekResetsIn);
    // "spending": {"today": dollars, "month": dollars, "unpriced": [model names], and per
    // period ("todayByModel", "weekByModel", "todayByProject", "weekByProject") a list of
    // {"name", "tokens", "other"}}.
    if (const QVariantMap spent = values.value(QStringLiteral("spending")).toMap();
        !spent.isEmpty()) {
        ToolSpending spending;
        // One sum gathers the names of the unpriced models and is copied into both today and
        // month, so both list the same models. The dollars must be set after the copy, which would
        // otherwise overwrite them.
        CostSum unpriced;
        for (const QVariant& model : spent.value(QStringLiteral("unpriced")).toList())
            unpriced.addUnpriced(ModelID(model.toString().toStdString()));
        spending.today = unpriced;
        spending.today.dollars = spent.value(QStringLiteral("today")).toDouble();
        spending.month = unpriced;
        spending.month.dollars = spent.value(QStringLiteral("month")).toDouble();
        // Keeps the order of the given list. A missing key gives an empty list; within an item, a
        // missing name becomes empty, missing tokens 0 and a missing "other" false.
        auto shares = [&spent](const char* key) {
            std::vector<UsageShare> list;
            for (const QVariant& item : spent.value(QLatin1String(key)).toList()) {
                const QVariantMap share = item.toMap();
                UsageShare made;
                made.name = share.value(QStringLiteral("name")).toString().toStdString();
                made.tokens = share.value(QStringLiteral("tokens")).toLongLong();
                made.isOther = share.value(QStringLiteral("other")).toBool();
                list.push_back(std::move(made));
            }
            return list;
        };
        spending.todayByModel = shares("todayByModel");
        spending.weekByModel = shares("weekByModel");
        spending.todayByProject = shares("todayByProject");
        spending.weekByProject = shares("weekByProject");
        snapshot.spending = std::move(spending);
    }
    return snapshot;
}

// Goes through qint64 because std::int64_t can be `long`, for which QVariant has no constructor of
// its own.
QVariant value(std::int64_t number) {
    return QVariant::fromValue(qint64(number));
}

}  // namespace

FakeModel::FakeModel(QObject* parent)
    : ViewModel(parent),
      defaults_(std::make_unique<MemoryStore>(&settingsWriteError_)),
      settings_(std::make_unique<AppSettings>(
          *defaults_, std::vector<ToolID>{ToolID::claudeCode, ToolID::codex})) {
    // Thresholds, wording and costs all go into Readout::make(), so a change to one of them has to
    // make the readout again.
    connect(settings_.get(), &AppSettings::thresholdsChanged, this, &FakeModel::publishReadout);
    connect(settings_.get(), &AppSettings::showsUsageAsUsedChanged, this,
            &FakeModel::publishReadout);
    connect(settings_.get(), &AppSettings::costsChanged, this, &FakeModel::publishReadout);
}

// The windows go first: their views refer to this model.
FakeModel::~FakeModel() {
    // Left to the order of the members, settings_ would be destroyed before windows_, while the
    // views could still be reading it.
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
    publishReadout();
}

void FakeModel::setNow(double now) {
    now_ = now;
    publishReadout();
}

// Converts from the stored maps each time because reset times depend on now_. If now_ moves on by
// 60 seconds, a window given only a countdown of 7440 also resets 60 seconds later.
void FakeModel::publishReadout() {
    std::vector<UsageSnapshot> figures;
    for (const QVariant& values : snapshots_)
        figures.push_back(snapshotOf(values.toMap(), now_));
    setReadout(
        Readout::make(std::move(figures), settings_->thresholds(), now_, Calendar::current(),
                      settings_->costSettings(),
                      settings_->showsUsageAsUsed() ? LimitWording::used : LimitWording::left));
}

// Leaves the published readout alone. Taking the front relies on make() returning a card for the
// single snapshot it is given.
QVariant FakeModel::card(const QString& tool, const QVariantMap& fields) const {
    Readout readout =
        Readout::make({snapshotOf(snapshot(tool, fields), now_)}, settings_->thresholds(), now_,
                      Calendar::current(), settings_->costSettings(),
                      settings_->showsUsageAsUsed() ? LimitWording::used : LimitWording::left);
    return QVariant::fromValue(ToolReadoutValue(std::move(readout.tools.front())));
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

// The test's way to set the state: nothing is added to loginRequests_, unlike
// setLaunchesAtLogin(), which the views call.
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

// The request is recorded before the refusal is looked at, so a refused one shows up in
// loginRequests_ too, though the state does not change.
void FakeModel::setLaunchesAtLogin(bool enabled) {
    loginRequests_.append(enabled);
    emit recordsChanged();
    if (!refusesLogin_)
        setLaunchesAtLoginState(enabled);
}

void FakeModel::showTestPattern(QJSValue callback) {
    // An invalid variant means "no answer yet", so false is a proper answer. When answered at
    // once, the callback is neither stored nor announced; otherwise it replaces the one stored
    // before.
    if (testPatternAnswer_.isValid()) {
        if (callback.isCallable())
            callback.call({QJSValue(testPatternAnswer_.toBool())});
        return;
    }
    testPatternCallback_ = callback;
    emit recordsChanged();
}

// Only counts; the update's state moves when the test calls setMeterUpdate().
void FakeModel::updateMeter() {
    ++updateMeterCount_;
    emit recordsChanged();
}

void FakeModel::openWindowsIn(QQmlEngine* engine) {
    windows_ = std::make_unique<WindowPresenter>(engine);
}

// The request is logged whether or not there is a presenter, so tests without real windows can
// still check it.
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

// Counts the request and erases nothing; the snapshots and the notice stay as they are.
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
    // Ten minutes before the moment the screenshots and the view tests take as now.
    QVariantMap map{
        {QStringLiteral("tool"),
         ToolID::fromRawValue(tool.toStdString()) ? tool : QStringLiteral("cc")},
        {QStringLiteral("lastActivity"), 1797602520.0 - 600},
        {QStringLiteral("windowTokens"), value(1'834'000)},
        {QStringLiteral("windowResetsIn"), value(7'440)},
        {QStringLiteral("windowUsedPercent"), QVariant::fromValue(nullptr)},
        {QStringLiteral("weekUsedPercent"), QVariant::fromValue(nullptr)},
        {QStringLiteral("weekResetsIn"), value(-1)},
        {QStringLiteral("sessionTokens"), value(412'000)},
        {QStringLiteral("todayTokens"), value(2'460'000)},
        {QStringLiteral("todaySessions"), value(1)},
        {QStringLiteral("weekTokens"), value(18'700'000)},
    };
    // Applied last, so `fields` wins over everything above, even the tool, and may add new keys.
    // For example, weekResetsIn 86400 replaces the -1, and the week then resets a day after now.
    for (auto field = fields.begin(); field != fields.end(); ++field)
        map.insert(field.key(), field.value());
    return map;
}

QVariantMap FakeModel::connectedMeter(int firmware, int build) {
    return {{QStringLiteral("connected"), true},
            {QStringLiteral("port"), QStringLiteral("/dev/ttyACM0")},
            {QStringLiteral("firmware"), firmware},
            {QStringLiteral("build"), build}};
}

// Has the same keys as connectedMeter(), so a view finds a value of the expected kind under each
// of them. It is also the meter a new model starts with.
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
