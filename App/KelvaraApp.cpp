#include "KelvaraApp.hpp"

#include "Allocator.hpp"
#include "Clock.hpp"
#include "Files.hpp"
#include "Folders.hpp"
#include "TrayIcon.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QLocalSocket>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace kelvara {

namespace {

const QUrl menuViewUrl(QStringLiteral("qrc:/Kelvara/Views/MenuView.qml"));
constexpr int panelGap = 4;
// A tray click that arrives this soon after the panel hid itself is the click that hid it.
constexpr qint64 reopenGuardMs = 300;

}  // namespace

KelvaraApp::Options KelvaraApp::defaultOptions() {
    return Options{QSystemTrayIcon::isSystemTrayAvailable()};
}

KelvaraApp::KelvaraApp(ViewModel* model, QQmlEngine* engine, Options options, QObject* parent)
    : KelvaraApp(model, QmlEngineSource{}, options, parent) {
    if (engine)
        source_.engine = [engine] { return engine; };
}

KelvaraApp::KelvaraApp(ViewModel* model, QmlEngineSource source, Options options, QObject* parent)
    : QObject(parent), model_(model), options_(options), source_(std::move(source)) {}

QQmlEngine* KelvaraApp::engine() {
    if (engine_)
        return engine_;
    if (source_.engine)
        engine_ = source_.engine();
    if (!engine_) {
        ownEngine_ = std::make_unique<QQmlEngine>();
        engine_ = ownEngine_.get();
    }
    // Qt.quit() from the panel ("Quit", Ctrl+Q) ends the application.
    connect(engine_, &QQmlEngine::quit, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    return engine_;
}

KelvaraApp::~KelvaraApp() {
    // The tray and its menu go before the panel, whose view goes before the engine.
    tray_.reset();
    trayMenu_.reset();
    panel_.reset();
    // A panel dropped just before the event loop ended was not deleted by it.
    for (const QPointer<QQuickView>& panel : droppedPanels_)
        delete panel.data();
}

void KelvaraApp::launch() {
    model_->setHasTray(options_.useTray);
    // The first read of the logs runs on the engine's thread while the views load; its
    // results arrive through the event loop, after everything below is connected.
    model_->start();
    if (options_.useTray) {
        // The tray's panel is made when it opens and dropped when it closes (see hidePanel).
        createTray();
    } else {
        createPanel();
        showPanel();
    }
    connect(model_, &ViewModel::readoutChanged, this, &KelvaraApp::notifyAboutLimits);
    if (!model_->settingsObject()->didFinishSetup()) {
        model_->showWindow(QStringLiteral("setup"));
        if (!options_.useTray)
            placeBesideSetup();
    }
}

void KelvaraApp::placeBesideSetup() {
    // The windowed panel and the setup window side by side, the pair centred, rather than
    // setup on top of the panel.
    QQuickView* setup = nullptr;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        auto* view = qobject_cast<QQuickView*>(window);
        if (view && view != panel_.get() && view->isVisible() && view->rootObject() &&
            view->rootObject()->objectName() == QStringLiteral("setupView"))
            setup = view;
    }
    QScreen* screen = setup ? setup->screen() : nullptr;
    if (!setup || !screen)
        return;
    const QRect area = screen->availableGeometry();
    // Borders included, as far as the desktop has told them.
    const QMargins frame = panel_->frameMargins();
    const int gap = 24 + frame.left() + frame.right() + setup->frameMargins().left();
    const int width = panel_->width() + gap + setup->width();
    const int left = std::max(area.left(), area.center().x() - width / 2);
    const int top = std::max(area.top(), setup->y());
    panel_->setPosition(left, top);
    setup->setPosition(std::min(left + panel_->width() + gap, area.right() + 1 - setup->width()),
                       top);
}

void KelvaraApp::panelClosing() {
    if (!options_.useTray && model_) {
        // The window is the application: without a tray there is nothing to come back to, so
        // closing it quits, unless Kelvara is to keep the meter going from the next login on.
        if (!model_->launchesAtLogin()) {
            emit engine()->quit();
            return;
        }
        if (!windowNotice_)
            windowNotice_ = std::make_unique<DesktopNotifications>(
                QDBusConnection::sessionBus(), [](const QString& summary, const QString& body) {
                    qInfo("%s %s", qPrintable(summary), qPrintable(body));
                });
        windowNotice_->show(tr("Kelvara is still running"),
                            tr("It keeps your meter up to date in the background. Open Kelvara "
                               "again to see its window."),
                            false);
    }
    // Closed by the user or the desktop (a window manager's key, with a tray): like any other
    // closing, the panel is dropped until it opens again.
    if (panel_)
        hidePanel();
}

void KelvaraApp::createPanel() {
    panel_ = std::make_unique<QQuickView>(engine(), nullptr);
    QQuickView* view = panel_.get();
    panel_->setTitle(QStringLiteral("Kelvara"));
    panel_->setResizeMode(QQuickView::SizeViewToRootObject);
    if (options_.useTray) {
        panel_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    } else {
        // A window of its own whose size follows its content: nothing to maximize or resize.
        panel_->setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
        // The title bar's height is known once the desktop has framed the window, which
        // moves it.
        connect(view, &QWindow::yChanged, this, [this, view] {
            if (view == panel_.get())
                fitPanelToScreen();
        });
    }
    panel_->setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model_.data())}});
    panel_->setSource(menuViewUrl);
    for (const auto& error : panel_->errors())
        qWarning("%s", qPrintable(error.toString()));
    if (QQuickItem* root = panel_->rootObject()) {
        connect(root, SIGNAL(panelCloseRequested()), this, SLOT(panelCloseRequested()));
        // The panel follows its content's height; it keeps its place under the tray item.
        connect(root, &QQuickItem::heightChanged, this, [this, view] {
            if (view != panel_.get())
                return;
            if (!options_.useTray) {
                fixWindowedPanelSize();
            } else if (view->isVisible()) {
                placePanel();
            }
        });
    }
    if (!options_.useTray) {
        if (QQuickItem* root = panel_->rootObject())
            connect(root, &QQuickItem::widthChanged, this, [this] {
                fixWindowedPanelSize();
                // The panel widens as its cards arrive: still beside setup, not under it.
                placeBesideSetup();
            });
        fixWindowedPanelSize();
    }
    connect(panel_.get(), &QWindow::activeChanged, this, &KelvaraApp::panelActiveChanged);
    // (By name: the close event's type is private to Qt Quick.)
    connect(panel_.get(), SIGNAL(closing(QQuickCloseEvent*)), this, SLOT(panelClosing()));
}

void KelvaraApp::createTray() {
    tray_ = std::make_unique<QSystemTrayIcon>();
    trayMenu_ = std::make_unique<QMenu>();
    // Some trays show only the item's menu and never report a click, so the menu opens the
    // panel too.
    trayMenu_->addAction(tr("Open Kelvara"), this, &KelvaraApp::showPanel);
    // The figures follow, a line per tool (updateTrayItem), for trays that only open the menu.
    toolLinesEnd_ = trayMenu_->addSeparator();
    trayMenu_->addAction(tr("Settings…"), this, [this] {
        if (model_)
            model_->showWindow(QStringLiteral("settings"));
    });
    trayMenu_->addAction(tr("Quit"), qApp, &QCoreApplication::quit);
    tray_->setContextMenu(trayMenu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](auto reason) {
        if (reason == QSystemTrayIcon::Trigger)
            togglePanel();
    });
    connect(model_, &ViewModel::readoutChanged, this, &KelvaraApp::updateTrayItem);
    connect(model_, &ViewModel::meterChanged, this, &KelvaraApp::updateTrayItem);
    connect(model_->settingsObject(), &AppSettings::showsUsageInTrayChanged, this,
            &KelvaraApp::updateTrayItem);
    connect(model_->settingsObject(), &AppSettings::thresholdsChanged, this,
            &KelvaraApp::updateTrayItem);
    updateTrayItem();
    tray_->show();
}

void KelvaraApp::updateTrayItem() {
    if (!tray_ || !model_)
        return;
    const bool badged = model_->updateAvailable();
    const AppSettings& settings = *model_->settingsObject();
    const Readout& readout = model_->readout();
    // "Show usage in the tray" chooses whether the gauge shows the level.
    TrayIcon::Look look;
    if (settings.showsUsageInTray())
        look = {readout.gaugeLevel, readout.gaugeSeverity};
    const TrayPicture picture{badged, look.level, look.severity};
    if (picture != shownPicture_) {
        shownPicture_ = picture;
        QIcon icon;
        // Drawn at each usual tray cell height (16, 22, 24, 32, 48 px), so that no tray
        // scales a picture made for another size and blurs it.
        for (qreal ratio : {1.0, 22.0 / 16, 1.5, 2.0, 3.0})
            icon.addPixmap(QPixmap::fromImage(TrayIcon::trayImage(badged, ratio, look)));
        tray_->setIcon(icon);
    }
    QString tooltip = TrayIcon::accessibilityText(badged);
    for (const ToolReadout& tool : readout.tools)
        tooltip += u'\n' + QString::fromStdString(tool.trayLine);
    if (tooltip != tray_->toolTip())
        tray_->setToolTip(tooltip);
    QStringList lines;
    for (const ToolReadout& tool : readout.tools)
        lines << QString::fromStdString(tool.trayLine);
    if (lines != shownToolLines_) {
        shownToolLines_ = lines;
        // The figures change every few seconds while a tool is used, the tools shown
        // rarely: a line's text is set in place, and the menu gains or loses an entry
        // only when the number of tools changes.
        while (toolLines_.size() > size_t(lines.size())) {
            delete toolLines_.back();
            toolLines_.pop_back();
        }
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (size_t(i) < toolLines_.size()) {
                if (toolLines_[size_t(i)]->text() != lines[i])
                    toolLines_[size_t(i)]->setText(lines[i]);
                continue;
            }
            auto* action = new QAction(lines[i], trayMenu_.get());
            action->setEnabled(false);
            trayMenu_->insertAction(toolLinesEnd_, action);
            toolLines_.push_back(action);
        }
    }
}

void KelvaraApp::notifyAboutLimits() {
    if (!model_ || !model_->settingsObject()->notifiesAboutLimits())
        return;
    if (!limitAlerts_) {
        alertState_ = std::make_unique<JsonFileDefaultsStore>(LimitAlerts::standardPath());
        limitAlerts_ =
            std::make_unique<LimitAlerts>(*alertState_, &model_->settingsObject()->store());
        notifications_ = std::make_unique<DesktopNotifications>(
            QDBusConnection::sessionBus(), [this](const QString& summary, const QString& body) {
                if (tray_)
                    tray_->showMessage(summary, body);
            });
    }
    for (const LimitAlert& alert : limitAlerts_->update(model_->readout()))
        notifications_->show(alert.summary(), alert.body(), alert.isUrgent(), alert.topic());
}

void KelvaraApp::placePanel() {
    QRect anchor = tray_ ? tray_->geometry() : QRect();
    if (!anchor.isValid())
        anchor = QRect(QCursor::pos(), QSize(1, 1));
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize size = panel_->size();
    int x = anchor.center().x() - size.width() / 2;
    // Under an item in the upper half of the screen, above one in the lower half.
    int y = anchor.center().y() < area.center().y() ? anchor.bottom() + panelGap
                                                    : anchor.top() - size.height() - panelGap;
    x = std::max(area.left(), std::min(x, area.right() + 1 - size.width()));
    y = std::max(area.top(), std::min(y, area.bottom() + 1 - size.height()));
    panel_->setPosition(x, y);
}

void KelvaraApp::fixWindowedPanelSize() {
    QQuickItem* root = panel_ ? panel_->rootObject() : nullptr;
    if (!root)
        return;
    const QSize size(int(std::ceil(root->width())), int(std::ceil(root->height())));
    if (size.isEmpty())
        return;
    panel_->setMinimumSize(size);
    panel_->setMaximumSize(size);
    panel_->resize(size);
}

void KelvaraApp::fitPanelToScreen() {
    QQuickItem* root = panel_ ? panel_->rootObject() : nullptr;
    if (!root)
        return;
    QScreen* screen = nullptr;
    if (options_.useTray) {
        const QRect anchor = tray_ ? tray_->geometry() : QRect();
        screen = QGuiApplication::screenAt(anchor.isValid() ? anchor.center() : QCursor::pos());
    } else {
        screen = panel_->screen();
    }
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // Beside a tray item the panel keeps a gap from the screen's edges; in a window of its
    // own its title bar and borders take their part (a usual title bar's height until the
    // desktop has told them).
    int chrome = 2 * panelGap;
    if (!options_.useTray) {
        const QMargins frame = panel_->frameMargins();
        chrome = frame.isNull() ? 32 : frame.top() + frame.bottom();
    }
    root->setProperty("maximumHeight", std::max(1, screen->availableGeometry().height() - chrome));
}

void KelvaraApp::showPanel() {
    if (!panel_)
        createPanel();
    fitPanelToScreen();
    if (options_.useTray)
        placePanel();
    panel_->show();
    panel_->raise();
    panel_->requestActivate();
}

void KelvaraApp::togglePanel() {
    if (panel_ && panel_->isVisible()) {
        hidePanel();
        return;
    }
    if (autoHidden_.isValid() && autoHidden_.elapsed() < reopenGuardMs)
        return;
    showPanel();
}

void KelvaraApp::panelCloseRequested() {
    // Without a tray the panel is the application's window: it stays open beside the
    // settings window, or nothing would be left to come back to.
    if (options_.useTray && panel_ && panel_->isVisible())
        hidePanel();
}

void KelvaraApp::panelActiveChanged() {
    // Like a menu, the tray's panel goes away when the user turns to something else.
    if (options_.useTray && panel_ && panel_->isVisible() && !panel_->isActive()) {
        hidePanel();
        autoHidden_.start();
    }
}

void KelvaraApp::hidePanel() {
    // The panel is closed nearly all day. Dropping it means that meanwhile no binding of its
    // cards is evaluated, nothing is laid out or drawn, and the window's graphics
    // context (with its buffers and, drawn in software, its threads) is given back; making
    // it again when it opens takes a few milliseconds.
    std::unique_ptr<QQuickView> panel = std::move(panel_);
    panel->hide();
    QObject::disconnect(panel.get(), nullptr, this, nullptr);
    if (QQuickItem* root = panel->rootObject())
        QObject::disconnect(root, nullptr, this, nullptr);
    // Later, not now: the request may come from a button inside the panel. Its objects and
    // drawing buffers are then given back to the system, not kept for the next opening.
    connect(panel.get(), &QObject::destroyed, [] { returnFreedMemory(); });
    panel->deleteLater();
    std::erase_if(droppedPanels_, [](const QPointer<QQuickView>& gone) { return gone.isNull(); });
    droppedPanels_.emplace_back(panel.release());
}

}  // namespace kelvara
