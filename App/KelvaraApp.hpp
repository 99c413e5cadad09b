#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>
#include <optional>
#include <vector>

#include "DesktopNotifications.hpp"
#include "LimitAlerts.hpp"
#include "Severity.hpp"

#include "ViewModel.hpp"
#include "WindowPresenter.hpp"

class QQmlEngine;
class QQuickView;
class QSystemTrayIcon;
class QAction;
class QMenu;

namespace kelvara {

// The application's scene: the tray item with its panel (or, on a desktop without a tray, the
// panel as an ordinary window), the model's loop, and the first-run setup at launch.
// `model` is the application model, seen through the same interface the views use.
class KelvaraApp : public QObject {
    Q_OBJECT

public:
    struct Options {
        // Whether to put an item into the desktop's tray; normally whether the desktop has one.
        bool useTray;
    };
    static Options defaultOptions();

    // The panel is built in `engine`, which must outlive this object (the model's windows
    // can share it); without one the scene makes its own.
    explicit KelvaraApp(ViewModel* model, QQmlEngine* engine = nullptr,
                        Options options = defaultOptions(), QObject* parent = nullptr);
    // The panel is built in the engine `source` makes when the panel first opens.
    KelvaraApp(ViewModel* model, QmlEngineSource source, Options options = defaultOptions(),
               QObject* parent = nullptr);
    ~KelvaraApp() override;

    // Builds the tray item and the panel, starts the model's loop and opens the setup window
    // while setup is unfinished. Call once, with the event loop about to run.
    void launch();

    void showPanel();
    void togglePanel();

    // The panel while it is open; none while it is closed (it is made again when it opens).
    QQuickView* panel() const { return panel_.get(); }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    // The panel's engine (made now if it was not yet).
    QQmlEngine* engine();

private slots:
    void panelClosing();
    void updateTrayItem();
    void notifyAboutLimits();
    void placeBesideSetup();
    void panelCloseRequested();
    void panelActiveChanged();

private:
    void createPanel();
    void createTray();
    void placePanel();
    // Tells the panel the tallest it may be: its screen's free area.
    void fitPanelToScreen();
    // The windowed panel's size is its content's: the user cannot resize it.
    void fixWindowedPanelSize();
    void hidePanel();

    QPointer<ViewModel> model_;
    Options options_;
    std::unique_ptr<QQmlEngine> ownEngine_;
    QmlEngineSource source_;
    QQmlEngine* engine_ = nullptr;
    std::unique_ptr<QQuickView> panel_;
    // Closed panels whose deletion is still to come.
    std::vector<QPointer<QQuickView>> droppedPanels_;
    std::unique_ptr<QMenu> trayMenu_;
    // The menu's disabled line per tool, before `toolLinesEnd_`, and the texts they show.
    QAction* toolLinesEnd_ = nullptr;
    std::vector<QAction*> toolLines_;
    QStringList shownToolLines_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    // What the tray's icon shows, so that it is drawn again only when that changes.
    struct TrayPicture {
        bool badged = false;
        std::optional<double> level;
        Severity severity = Severity::normal;
        bool operator==(const TrayPicture&) const = default;
    };
    std::optional<TrayPicture> shownPicture_;
    std::unique_ptr<JsonFileDefaultsStore> alertState_;
    std::unique_ptr<LimitAlerts> limitAlerts_;
    std::unique_ptr<DesktopNotifications> notifications_;
    std::unique_ptr<DesktopNotifications> windowNotice_;
    // When the panel last hid itself because it lost focus: a click on the tray item is what
    // usually takes the focus, and that click must not open the panel again at once.
    QElapsedTimer autoHidden_;
};

}  // namespace kelvara
