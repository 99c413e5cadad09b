// kelvara: the tray application.

#include "AppModel.hpp"
#include "KelvaraApp.hpp"

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QQmlEngine>
#include <QQuickStyle>

Q_IMPORT_QML_PLUGIN(Kelvara_ViewsPlugin)

int main(int argc, char** argv) {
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
    kelvara::AppModel model(std::move(dependencies));
    kelvara::KelvaraApp scene(&model, &engine);
    QObject::connect(&instance, &kelvara::InstanceGuard::showRequested, &scene,
                     &kelvara::KelvaraApp::showPanel);
    scene.launch();
    return QApplication::exec();
}
