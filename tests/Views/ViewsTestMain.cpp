#include <QtQml/qqmlextensionplugin.h>
#include <QFont>
#include <QGuiApplication>
#include <QObject>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(Kelvara_AppPlugin)
Q_IMPORT_QML_PLUGIN(Kelvara_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Kelvara_FakesPlugin)

class ViewsTestSetup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        // The same renderer everywhere, with or without a GPU.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        // The desktop's font size the views are tried at, as a user would set it.
        bool ok = false;
        const double points = qEnvironmentVariable("KELVARA_TEST_FONT_POINTS").toDouble(&ok);
        if (ok && points > 0) {
            QFont font = QGuiApplication::font();
            font.setPointSizeF(points);
            QGuiApplication::setFont(font);
        }
    }
    // The tests import the views by module name, which the engine finds under qrc:/.
    void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath(QStringLiteral("qrc:/")); }
};

QUICK_TEST_MAIN_WITH_SETUP(views, ViewsTestSetup)

#include "ViewsTestMain.moc"
