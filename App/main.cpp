// kelvara: the tray application.

#include "Allocator.hpp"
#include "AppModel.hpp"
#include "KelvaraApp.hpp"

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QQmlEngine>
#include <QQuickStyle>

#include <cstdlib>
#include <optional>
#include <string>

Q_IMPORT_QML_PLUGIN(Kelvara_AppPlugin)
Q_IMPORT_QML_PLUGIN(Kelvara_ViewsPlugin)

int main(int argc, char** argv) {
    kelvara::tuneAllocator();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kelvara"));
    // Lets Wayland desktops match the windows to the installed kelvara.desktop and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("kelvara"));
    // The application lives in the tray: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    kelvara::InstanceGuard instance;
    if (!instance.claim())
        return 0;  // the running Kelvara brings its panel forward

    // One engine for the panel and the windows: the views share their types and theme.
    QQmlEngine engine;
    kelvara::AppModelDependencies dependencies;
    dependencies.qmlEngine = &engine;
    // For benchmarks and trials with a simulated meter on a pseudo-terminal: the device to
    // use instead of the first /dev/ttyACM* (kelvara-meter-sim prints its path).
    if (const char* device = std::getenv("KELVARA_METER_DEVICE"); device && *device) {
        dependencies.findDevice = [path = std::string(device)] {
            return std::optional<std::string>(path);
        };
    }
    kelvara::AppModel model(std::move(dependencies));
    kelvara::KelvaraApp scene(&model, &engine);
    QObject::connect(&instance, &kelvara::InstanceGuard::showRequested, &scene,
                     &kelvara::KelvaraApp::showPanel);
    scene.launch();
    return QApplication::exec();
}
