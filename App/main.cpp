// kelvara: the tray application.

#include "Allocator.hpp"
#include "AppModel.hpp"
#include "InstanceGuard.hpp"
#include "KelvaraApp.hpp"
#include "SessionBusProbe.hpp"
#include "TrayIcon.hpp"

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

Q_IMPORT_QML_PLUGIN(Kelvara_AppPlugin)
Q_IMPORT_QML_PLUGIN(Kelvara_ViewsPlugin)

namespace {

bool choosesPlatform(int argc, char** argv) {
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    }
    return false;
}

// Qt aborts when the display it chose does not answer. Unless the user picked a platform,
// let it fall back to drawing nowhere instead, which this program then takes as "no
// desktop": the same windowing system Qt itself would choose, then offscreen.
void allowStartWithoutDisplay() {
    const QByteArray session = qgetenv("XDG_SESSION_TYPE");
    const QByteArray desktop =
        (qgetenv("XDG_CURRENT_DESKTOP") + qgetenv("XDG_SESSION_DESKTOP")).toLower();
    const bool wayland = session == "wayland" && !desktop.contains("gnome");
    qputenv("QT_QPA_PLATFORM", wayland ? "wayland;xcb;offscreen" : "xcb;offscreen");
}

int explainNoDisplay() {
    std::fputs(
        "kelvara: there is no desktop to show Kelvara on (no display answered).\n"
        "Without a desktop, `kelvara-cli watch` drives the meter and `kelvara-cli report` "
        "prints the figures.\n",
        stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    kelvara::tuneAllocator();
    // The panel and the two windows are small and mostly still: Qt Quick's software renderer
    // draws them in a few milliseconds. A graphics context would hold the driver's memory
    // and threads (tens of MB, and with a software rasteriser a thread per core) for the
    // rest of the run once the panel had been opened. QT_QUICK_BACKEND still chooses another.
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // Before Qt, which would wait without a bound on a session bus that never answers (the
    // tray's availability is asked of it on this thread): one that takes longer than this is
    // left out of the run, and the panel still shows.
    kelvara::SessionBusProbe::setAsideIfMute(std::chrono::milliseconds(1000));
    const bool platformChosen = choosesPlatform(argc, argv);
    if (!platformChosen) {
        allowStartWithoutDisplay();
        // The display that did not answer is told below, in words for the user.
        QLoggingCategory::setFilterRules(
            QStringLiteral("qt.qpa.xcb=false\nqt.qpa.plugin=false\n"
                           "qt.qpa.wayland=false"));
    }
    QApplication application(argc, argv);
    if (!platformChosen)
        QLoggingCategory::setFilterRules(QString());
    if (!platformChosen && QGuiApplication::platformName() == QStringLiteral("offscreen"))
        return explainNoDisplay();
    QApplication::setApplicationName(QStringLiteral("kelvara"));
    // Lets Wayland desktops match the windows to the installed kelvara.desktop and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("kelvara"));
    // The windows' icon in task lists and title bars on X11: the installed theme's icon when
    // there is one, else the tray's dial drawn at the usual sizes.
    QIcon drawn;
    for (qreal ratio : {1.0, 2.0, 3.0, 4.0})
        drawn.addPixmap(QPixmap::fromImage(kelvara::TrayIcon::trayImage(false, ratio, {})));
    QGuiApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("kelvara"), drawn));
    // The application lives in the tray: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    kelvara::InstanceGuard instance;
    if (!instance.claim())
        return 0;  // the running Kelvara brings its panel forward

    // One engine for the panel and the windows: the views share their types and theme. It is
    // made when the first of them opens; in the tray, that is when the user first looks.
    std::unique_ptr<QQmlEngine> engine;
    const kelvara::QmlEngineSource qml{[&engine] {
        if (!engine) {
            engine = std::make_unique<QQmlEngine>();
            // Qt.quit() ("Quit", Ctrl+Q) from any window ends the application.
            QObject::connect(engine.get(), &QQmlEngine::quit, qApp, &QCoreApplication::quit,
                             Qt::QueuedConnection);
        }
        return engine.get();
    }};
    kelvara::AppModelDependencies dependencies;
    dependencies.qmlEngineSource = qml;
    // For benchmarks and trials with a simulated meter on a pseudo-terminal: the device to
    // use instead of the first /dev/ttyACM* (kelvara-meter-sim prints its path).
    if (const char* device = std::getenv("KELVARA_METER_DEVICE"); device && *device) {
        dependencies.findDevice = [path = std::string(device)] {
            return std::optional<std::string>(path);
        };
    }
    kelvara::AppModel model(std::move(dependencies));
    kelvara::KelvaraApp scene(&model, qml);
    QObject::connect(&instance, &kelvara::InstanceGuard::showRequested, &scene,
                     &kelvara::KelvaraApp::showPanel);
    // For benchmarks: one line on stderr when the first figures are shown, and one that says
    // whether the icon went into a tray (else the panel is the application's window).
    const bool trace = std::getenv("KELVARA_TRACE_FIRST_FIGURES") != nullptr;
    if (trace) {
        auto* shown = new QMetaObject::Connection;
        *shown = QObject::connect(&model, &kelvara::AppModel::hasLoadedChanged, [&model, shown] {
            if (!model.hasLoaded())
                return;
            std::fputs("kelvara: first figures\n", stderr);
            std::fflush(stderr);
            QObject::disconnect(*shown);
            delete shown;
        });
    }
    scene.launch();
    if (trace) {
        std::fputs(scene.trayIcon() ? "kelvara: in the system tray\n"
                                    : "kelvara: no system tray: the panel is a window\n",
                   stderr);
        std::fflush(stderr);
    }
    return QApplication::exec();
}
