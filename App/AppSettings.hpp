#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <set>
#include <vector>

#include "DefaultsStore.hpp"
#include "Readout.hpp"
#include "Severity.hpp"
#include "Usage.hpp"

namespace kelvara {

// The user's choices that survive a restart, one defaults key per property. Construction
// only reads (so the fallbacks follow the installed tools until the user picks something);
// every assignment writes its key at once, and only a real change notifies.
class AppSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The model owns the settings.")
    Q_PROPERTY(
        QStringList shownTools READ shownToolNames WRITE setShownToolNames NOTIFY shownToolsChanged)
    Q_PROPERTY(bool followsActiveTool READ followsActiveTool WRITE setFollowsActiveTool NOTIFY
                   followsActiveToolChanged)
    Q_PROPERTY(
        QString pinnedTool READ pinnedToolName WRITE setPinnedToolName NOTIFY pinnedToolChanged)
    Q_PROPERTY(bool didFinishSetup READ didFinishSetup WRITE setDidFinishSetup NOTIFY
                   didFinishSetupChanged)
    Q_PROPERTY(bool showsUsageInTray READ showsUsageInTray WRITE setShowsUsageInTray NOTIFY
                   showsUsageInTrayChanged)
    Q_PROPERTY(bool notifiesAboutLimits READ notifiesAboutLimits WRITE setNotifiesAboutLimits NOTIFY
                   notifiesAboutLimitsChanged)
    Q_PROPERTY(bool showsUsageAsUsed READ showsUsageAsUsed WRITE setShowsUsageAsUsed NOTIFY
                   showsUsageAsUsedChanged)
    // Whether the app keeps a history of usage that outlives the tools' deleted logs.
    Q_PROPERTY(bool keepsUsageHistory READ keepsUsageHistory WRITE setKeepsUsageHistory NOTIFY
                   keepsUsageHistoryChanged)
    // Whether the panel shows what the tokens would cost at API prices; on unless turned off.
    Q_PROPERTY(bool showsApiCost READ showsApiCost WRITE setShowsApiCost NOTIFY costsChanged)
    // Whether the app serves its figures for Prometheus to scrape; off unless turned on.
    Q_PROPERTY(
        bool metricsEnabled READ metricsEnabled WRITE setMetricsEnabled NOTIFY metricsChanged)
    Q_PROPERTY(QString metricsAddress READ metricsAddress NOTIFY metricsChanged)
    // Where the figures are served now ("http://127.0.0.1:9464/metrics"), empty when not;
    // and why they cannot be, empty when they are or are not asked for.
    Q_PROPERTY(QString metricsUrl READ metricsUrl NOTIFY metricsStateChanged)
    Q_PROPERTY(QString metricsError READ metricsError NOTIFY metricsStateChanged)
    Q_PROPERTY(double warningThreshold READ warningThreshold NOTIFY thresholdsChanged)
    Q_PROPERTY(double criticalThreshold READ criticalThreshold NOTIFY thresholdsChanged)
    Q_PROPERTY(QString saveError READ saveError NOTIFY saveErrorChanged)

public:
    static inline const QString shownToolsKey = QStringLiteral("shownTools");
    static inline const QString followsActiveToolKey = QStringLiteral("followsActiveTool");
    static inline const QString pinnedToolKey = QStringLiteral("pinnedTool");
    static inline const QString didFinishSetupKey = QStringLiteral("didFinishSetup");
    static inline const QString showsUsageInTrayKey = QStringLiteral("showsUsageInMenuBar");
    static inline const QString notifiesAboutLimitsKey = QStringLiteral("notifiesAboutLimits");
    static inline const QString showsUsageAsUsedKey = QStringLiteral("showsUsageAsUsed");
    static inline const QString keepsUsageHistoryKey = QStringLiteral("keepsUsageHistory");
    static inline const QString showsApiCostKey = QStringLiteral("showsApiCost");
    static inline const QString metricsEnabledKey = QStringLiteral("metricsEnabled");
    // "127.0.0.1:9464", "[::1]:9464" or another numeric address with its port.
    static inline const QString metricsAddressKey = QStringLiteral("metricsAddress");
    // An object of plan prices in dollars a month by tool raw value: {"cc": 200}.
    static inline const QString planPricesKey = QStringLiteral("planPricesPerMonth");
    static inline const QString warningThresholdKey = QStringLiteral("warningThreshold");
    static inline const QString criticalThresholdKey = QStringLiteral("criticalThreshold");

    // `installedTools` in allCases order, as the engine reports them. The store must
    // outlive the settings.
    AppSettings(DefaultsStore& defaults, const std::vector<ToolID>& installedTools,
                QObject* parent = nullptr);

    // The store the settings live in, for the application's other remembered state.
    DefaultsStore& store() const { return defaults_; }

    // The tools found now. Until the user has chosen, the shown tools and the pinned one
    // follow them (nothing is stored).
    void setInstalledTools(const std::vector<ToolID>& installedTools);

    const std::set<ToolID>& shownTools() const { return shownTools_; }
    void setShownTools(const std::set<ToolID>& tools);
    // Inserts or removes one tool; stores and notifies even when nothing changed.
    void setToolShown(ToolID tool, bool shown);

    bool followsActiveTool() const { return followsActiveTool_; }
    void setFollowsActiveTool(bool follows);

    ToolID pinnedTool() const { return pinnedTool_; }
    void setPinnedTool(ToolID tool);

    bool didFinishSetup() const { return didFinishSetup_; }
    void setDidFinishSetup(bool finished);

    bool showsUsageInTray() const { return showsUsageInTray_; }
    void setShowsUsageInTray(bool shows);

    // Desktop notifications when a limit nears or reaches its end; on unless turned off.
    bool notifiesAboutLimits() const { return notifiesAboutLimits_; }
    void setNotifiesAboutLimits(bool notifies);
    // Limits as the share used ("82% used", bars that grow) on every face, rather than the
    // share left; off unless turned on.
    bool showsUsageAsUsed() const { return showsUsageAsUsed_; }
    void setShowsUsageAsUsed(bool asUsed);

    bool keepsUsageHistory() const { return keepsUsageHistory_; }
    void setKeepsUsageHistory(bool keeps);

    bool showsApiCost() const { return costs_.shown; }
    void setShowsApiCost(bool shows);
    // The price the user pays for a tool's plan, dollars a month; 0 when none is given. A
    // price that is not a number from 0 to 100,000 is refused (nothing is stored).
    Q_INVOKABLE double planPrice(const QString& rawValue) const;
    Q_INVOKABLE void setPlanPrice(const QString& rawValue, double dollarsPerMonth);
    // Both, as the readout takes them.
    const CostSettings& costSettings() const { return costs_; }

    bool metricsEnabled() const { return metricsEnabled_; }
    void setMetricsEnabled(bool enabled);
    const QString& metricsAddress() const { return metricsAddress_; }
    void setMetricsAddress(const QString& address);
    // Set by the model as its metrics server starts, fails or stops.
    const QString& metricsUrl() const { return metricsUrl_; }
    const QString& metricsError() const { return metricsError_; }
    void setMetricsState(const QString& url, const QString& error);

    // The used percentages at which a limit turns warning and critical: 80 and 95 unless
    // stored otherwise (numbers from 1 to 100, the warning below the critical one).
    const Thresholds& thresholds() const { return thresholds_; }
    double warningThreshold() const { return thresholds_.warning; }
    double criticalThreshold() const { return thresholds_.critical; }
    Q_INVOKABLE void setThresholds(double warning, double critical);
    // The store read again (the file edited by hand): the thresholds it holds now apply at
    // once when they are usable.
    void reloadThresholds();

    // The system's reason the last change could not be saved (the setting then keeps its
    // saved value); empty once a change has been saved.
    const QString& saveError() const { return saveError_; }

    // The same properties in the raw-value form QML uses. Unknown raw values are skipped
    // (a pinned tool that isn't one changes nothing).
    QStringList shownToolNames() const;
    void setShownToolNames(const QStringList& rawValues);
    QString pinnedToolName() const;
    void setPinnedToolName(const QString& rawValue);
    Q_INVOKABLE void setToolShown(const QString& rawValue, bool shown);

signals:
    void shownToolsChanged();
    void followsActiveToolChanged();
    void pinnedToolChanged();
    void didFinishSetupChanged();
    void showsUsageInTrayChanged();
    void notifiesAboutLimitsChanged();
    void showsUsageAsUsedChanged();
    void keepsUsageHistoryChanged();
    void thresholdsChanged();
    void costsChanged();
    void metricsChanged();
    void metricsStateChanged();
    void saveErrorChanged();

private:
    // Writes one key; false when it could not be saved.
    bool save(const QString& key, const QJsonValue& value);

    DefaultsStore& defaults_;
    std::set<ToolID> shownTools_;
    bool followsActiveTool_ = false;
    bool metricsEnabled_ = false;
    QString metricsAddress_ = QStringLiteral("127.0.0.1:9464");
    QString metricsUrl_;
    QString metricsError_;
    ToolID pinnedTool_ = ToolID::claudeCode;
    bool didFinishSetup_ = false;
    bool showsUsageInTray_ = true;
    bool notifiesAboutLimits_ = true;
    bool showsUsageAsUsed_ = false;
    bool keepsUsageHistory_ = true;
    Thresholds thresholds_;
    CostSettings costs_;
    QString saveError_;
};

}  // namespace kelvara
