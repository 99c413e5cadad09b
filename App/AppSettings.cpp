/*
 * Holds the user's choices in memory and mirrors them in a DefaultsStore. The constructor loads
 * each stored value and falls back where one is missing or unusable. After that the setters write
 * through save() and announce changes with Qt signals, some of which AppModel answers by remaking
 * the readout, switching the history or restarting the metrics server. While nothing is stored,
 * the shown and pinned tools follow what is installed. Only the thresholds are read from the store
 * again later, through reloadThresholds().
 */
#include "AppSettings.hpp"

#include <QJsonArray>
#include <QJsonObject>
#include <optional>

namespace kelvara {

namespace {

// Gives nullopt for a name that is no known tool, which is how the callers drop or ignore such
// names.
std::optional<ToolID> toolNamed(const QString& rawValue) {
    return ToolID::fromRawValue(rawValue.toStdString());
}

// The length is passed along, so the raw value needs no terminating null.
QString nameOf(ToolID tool) {
    return QString::fromLatin1(tool.rawValue().data(), qsizetype(tool.rawValue().size()));
}

bool usable(Thresholds thresholds) {
    return !thresholdsProblem(thresholds);
}

}  // namespace

// The store is kept by reference and must outlive this object. Nothing is written here: a fallback
// stays a fallback until the user chooses.
AppSettings::AppSettings(DefaultsStore& defaults, const std::vector<ToolID>& installedTools,
                         QObject* parent)
    : QObject(parent), defaults_(defaults) {
    // A stored array wins even when it names no known tool: the user chose to show none.
    if (auto stored = defaults_.stringArray(shownToolsKey)) {
        for (const QString& rawValue : *stored) {
            if (auto tool = toolNamed(rawValue))
                shownTools_.insert(*tool);
        }
    } else {
        shownTools_.insert(installedTools.begin(), installedTools.end());
    }

    // Checked for its type first, so a missing or differently typed value leaves the member's
    // initial value in place. The other isBoolean checks below work the same way.
    if (defaults_.isBoolean(followsActiveToolKey)) {
        followsActiveTool_ = defaults_.boolean(followsActiveToolKey);
    }

    std::optional<ToolID> pinned;
    if (auto stored = defaults_.string(pinnedToolKey))
        pinned = toolNamed(*stored);
    // A stored name that is no known tool counts as none. The order is the stored tool, then the
    // first installed one, then Claude Code when nothing is installed.
    if (!pinned && !installedTools.empty())
        pinned = installedTools.front();
    pinnedTool_ = pinned.value_or(ToolID::claudeCode);

    didFinishSetup_ = defaults_.boolean(didFinishSetupKey);

    if (defaults_.isBoolean(showsUsageInTrayKey)) {
        showsUsageInTray_ = defaults_.boolean(showsUsageInTrayKey);
    }

    if (defaults_.isBoolean(notifiesAboutLimitsKey))
        notifiesAboutLimits_ = defaults_.boolean(notifiesAboutLimitsKey);
    showsUsageAsUsed_ = defaults_.boolean(showsUsageAsUsedKey);
    if (defaults_.isBoolean(keepsUsageHistoryKey))
        keepsUsageHistory_ = defaults_.boolean(keepsUsageHistoryKey);
    metricsEnabled_ = defaults_.boolean(metricsEnabledKey);
    if (auto address = defaults_.string(metricsAddressKey); address && !address->isEmpty())
        metricsAddress_ = *address;
    if (defaults_.isBoolean(showsApiCostKey))
        costs_.shown = defaults_.boolean(showsApiCostKey);
    // Anything but an object turns into an empty one here, and the loop then does nothing.
    const QJsonObject plans = defaults_.object(planPricesKey).toObject();
    for (auto plan = plans.begin(); plan != plans.end(); ++plan) {
        const auto tool = ToolID::fromRawValue(plan.key().toStdString());
        // A price that is not a number becomes -1 and fails the range check. So 20 is kept, while
        // the text "20", 0 and 100001 are skipped.
        const double price = plan.value().toDouble(-1);
        if (tool && price > 0 && price <= 100'000)
            costs_.planPerMonth[*tool] = price;
    }

    const QJsonValue warning = defaults_.object(warningThresholdKey);
    const QJsonValue critical = defaults_.object(criticalThresholdKey);
    // A missing half is filled from the initial values before the pair is judged as a whole. If
    // the two do not fit together, neither is taken.
    const Thresholds stored{warning.isDouble() ? warning.toDouble() : thresholds_.warning,
                            critical.isDouble() ? critical.toDouble() : thresholds_.critical};
    if (usable(stored))
        thresholds_ = stored;
}

// Returns whether the write went through. An empty error is compared like the others, so a good
// write after a failed one clears saveError_ and signals that too.
bool AppSettings::save(const QString& key, const QJsonValue& value) {
    defaults_.setObject(key, value);
    const QString error = defaults_.writeError();
    if (error != saveError_) {
        saveError_ = error;
        emit saveErrorChanged();
    }
    return error.isEmpty();
}

namespace {

QJsonArray namesOf(const std::set<ToolID>& tools) {
    // A std::set iterates in allCases order, which is also ascending raw-value order.
    QJsonArray names;
    for (ToolID tool : tools)
        names.append(nameOf(tool));
    return names;
}

}  // namespace

// Each setter saves first and takes the value only once it is saved: what the views show
// is what the next start will find.

void AppSettings::setInstalledTools(const std::vector<ToolID>& installedTools) {
    // Applies only while the user has made no choice of their own. The new set is not saved, so it
    // goes on following the installed tools.
    if (!defaults_.stringArray(shownToolsKey)) {
        const std::set<ToolID> shown(installedTools.begin(), installedTools.end());
        if (shown != shownTools_) {
            shownTools_ = shown;
            emit shownToolsChanged();
        }
    }
    // The same rule as in the constructor: a stored name that is no known tool does not count as a
    // pin.
    const bool pinnedStored = defaults_.string(pinnedToolKey) &&
                              ToolID::fromRawValue(defaults_.string(pinnedToolKey)->toStdString());
    if (!pinnedStored && !installedTools.empty() && installedTools.front() != pinnedTool_) {
        pinnedTool_ = installedTools.front();
        emit pinnedToolChanged();
    }
}

void AppSettings::setShownTools(const std::set<ToolID>& tools) {
    if (!save(shownToolsKey, namesOf(tools)))
        return;
    // Compared before the assignment and signalled after it, so slots read the new value. An equal
    // set has still been written, and from then on setInstalledTools() leaves it alone.
    const bool changed = tools != shownTools_;
    shownTools_ = tools;
    if (changed)
        emit shownToolsChanged();
}

void AppSettings::setToolShown(ToolID tool, bool shown) {
    // Changed in a copy, so a failed save leaves shownTools_ as it was.
    std::set<ToolID> tools = shownTools_;
    if (shown) {
        tools.insert(tool);
    } else {
        tools.erase(tool);
    }
    if (save(shownToolsKey, namesOf(tools)))
        shownTools_ = std::move(tools);
    // Sent even when the save failed: a view that already flipped its switch reads the old state
    // back.
    emit shownToolsChanged();
}

void AppSettings::setFollowsActiveTool(bool follows) {
    if (!save(followsActiveToolKey, follows))
        return;
    const bool changed = follows != followsActiveTool_;
    followsActiveTool_ = follows;
    if (changed)
        emit followsActiveToolChanged();
}

void AppSettings::setPinnedTool(ToolID tool) {
    if (!save(pinnedToolKey, nameOf(tool)))
        return;
    const bool changed = tool != pinnedTool_;
    pinnedTool_ = tool;
    if (changed)
        emit pinnedToolChanged();
}

void AppSettings::setDidFinishSetup(bool finished) {
    if (!save(didFinishSetupKey, finished))
        return;
    const bool changed = finished != didFinishSetup_;
    didFinishSetup_ = finished;
    if (changed)
        emit didFinishSetupChanged();
}

void AppSettings::setShowsUsageInTray(bool shows) {
    if (!save(showsUsageInTrayKey, shows))
        return;
    const bool changed = shows != showsUsageInTray_;
    showsUsageInTray_ = shows;
    if (changed)
        emit showsUsageInTrayChanged();
}

void AppSettings::setShowsApiCost(bool shows) {
    if (!save(showsApiCostKey, shows))
        return;
    const bool changed = shows != costs_.shown;
    costs_.shown = shows;
    if (changed)
        emit costsChanged();
}

double AppSettings::planPrice(const QString& rawValue) const {
    const auto tool = ToolID::fromRawValue(rawValue.toStdString());
    if (!tool)
        return 0;
    const auto found = costs_.planPerMonth.find(*tool);
    return found == costs_.planPerMonth.end() ? 0 : found->second;
}

void AppSettings::setPlanPrice(const QString& rawValue, double dollarsPerMonth) {
    const auto tool = ToolID::fromRawValue(rawValue.toStdString());
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!tool || !(dollarsPerMonth >= 0 && dollarsPerMonth <= 100'000))
        return;
    std::map<ToolID, double> plans = costs_.planPerMonth;
    // Zero means no plan price: the tool's entry is removed, and planPrice() then gives 0 for it.
    if (dollarsPerMonth > 0)
        plans[*tool] = dollarsPerMonth;
    else
        plans.erase(*tool);
    QJsonObject stored;
    for (const auto& [planTool, price] : plans)
        stored.insert(QString::fromUtf8(planTool.rawValue().data(),
                                        static_cast<qsizetype>(planTool.rawValue().size())),
                      price);
    if (!save(planPricesKey, stored))
        return;
    const bool changed = plans != costs_.planPerMonth;
    costs_.planPerMonth = std::move(plans);
    if (changed)
        emit costsChanged();
}

void AppSettings::setKeepsUsageHistory(bool keeps) {
    if (!save(keepsUsageHistoryKey, keeps))
        return;
    const bool changed = keeps != keepsUsageHistory_;
    keepsUsageHistory_ = keeps;
    if (changed)
        emit keepsUsageHistoryChanged();
}

void AppSettings::setMetricsEnabled(bool enabled) {
    if (!save(metricsEnabledKey, enabled))
        return;
    const bool changed = enabled != metricsEnabled_;
    metricsEnabled_ = enabled;
    // AppModel answers by dropping the metrics server and starting it anew, so an unchanged value
    // must not signal.
    if (changed)
        emit metricsChanged();
}

void AppSettings::setMetricsAddress(const QString& address) {
    if (!save(metricsAddressKey, address))
        return;
    const bool changed = address != metricsAddress_;
    metricsAddress_ = address;
    if (changed)
        emit metricsChanged();
}

// Reported by AppModel::applyMetrics and never saved. It has its own signal because metricsChanged
// would set applyMetrics off again.
void AppSettings::setMetricsState(const QString& url, const QString& error) {
    if (url == metricsUrl_ && error == metricsError_)
        return;
    metricsUrl_ = url;
    metricsError_ = error;
    emit metricsStateChanged();
}

void AppSettings::setNotifiesAboutLimits(bool notifies) {
    if (!save(notifiesAboutLimitsKey, notifies))
        return;
    const bool changed = notifies != notifiesAboutLimits_;
    notifiesAboutLimits_ = notifies;
    if (changed)
        emit notifiesAboutLimitsChanged();
}

void AppSettings::setShowsUsageAsUsed(bool asUsed) {
    if (!save(showsUsageAsUsedKey, asUsed))
        return;
    const bool changed = asUsed != showsUsageAsUsed_;
    showsUsageAsUsed_ = asUsed;
    if (changed)
        emit showsUsageAsUsedChanged();
}

void AppSettings::reloadThresholds() {
    if (!defaults_.reload())
        return;
    const QJsonValue warning = defaults_.object(warningThresholdKey);
    const QJsonValue critical = defaults_.object(criticalThresholdKey);
    // Fresh defaults rather than the current values: a threshold deleted from the file goes back
    // to its default.
    const Thresholds defaults;
    const Thresholds stored{warning.isDouble() ? warning.toDouble() : defaults.warning,
                            critical.isDouble() ? critical.toDouble() : defaults.critical};
    // An unusable pair leaves the current one in force. An equal pair is common, as the watch also
    // fires for other changes in the folder.
    if (!usable(stored) || stored == thresholds_)
        return;
    thresholds_ = stored;
    emit thresholdsChanged();
}

void AppSettings::setThresholds(double warning, double critical) {
    const Thresholds wanted{warning, critical};
    if (!usable(wanted) || wanted == thresholds_)
        return;
    // Both or neither: a half-saved pair could be one the next start refuses.
    const Thresholds before = thresholds_;
    if (!save(warningThresholdKey, warning))
        return;
    if (!save(criticalThresholdKey, critical)) {
        // Goes past save(), so saveError_ keeps telling of the write that failed.
        defaults_.setObject(warningThresholdKey, before.warning);
        return;
    }
    thresholds_ = wanted;
    emit thresholdsChanged();
}

QStringList AppSettings::shownToolNames() const {
    QStringList names;
    for (ToolID tool : shownTools_)
        names.append(nameOf(tool));
    return names;
}

void AppSettings::setShownToolNames(const QStringList& rawValues) {
    std::set<ToolID> tools;
    for (const QString& rawValue : rawValues) {
        if (auto tool = toolNamed(rawValue))
            tools.insert(*tool);
    }
    // A list without a known name gives an empty set, which is stored as the choice to show none.
    setShownTools(tools);
}

QString AppSettings::pinnedToolName() const {
    return nameOf(pinnedTool_);
}

void AppSettings::setPinnedToolName(const QString& rawValue) {
    if (auto tool = toolNamed(rawValue))
        setPinnedTool(*tool);
}

void AppSettings::setToolShown(const QString& rawValue, bool shown) {
    if (auto tool = toolNamed(rawValue))
        setToolShown(*tool, shown);
}

}  // namespace kelvara
