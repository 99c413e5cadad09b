/*
 * Drives KelvaraApp with a FakeModel and checks what the user would meet: the panel as a window or
 * as a tray popup, what asks to quit, and what the tray icon, tooltip and menu show. The last
 * constructor argument says whether there is a tray, and most expectations follow from that
 * choice. Tests set the model's state, call launch(), then change the model or toggle the panel
 * and read the result back from the app. Requests for other windows are read from the model's log,
 * except where a real WindowPresenter is used. The last test covers InstanceGuard alone.
 */
#include "FakeModel.hpp"
#include "InstanceGuard.hpp"
#include "KelvaraApp.hpp"
#include "WindowPresenter.hpp"

#include <QtQml/qqmlextensionplugin.h>
#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QtMath>

#include <memory>

// Links the static QML plugins in. Nothing else here refers to them by symbol, so without these
// lines the linker could leave them out and the QML modules would not be found.
Q_IMPORT_QML_PLUGIN(Kelvara_AppPlugin)
Q_IMPORT_QML_PLUGIN(Kelvara_ViewsPlugin)

using namespace kelvara;

namespace {

// One tool's figures as the model delivers them. A null windowUsedPercent means there is no limit
// to report, and the tray line then gives today's tokens instead. displayName is the same for
// every tool, yet the tray test expects a different name for "cc", so that name must follow from
// the tool's key.
QVariantMap snapshot(const char* tool, QVariant windowUsedPercent, qint64 todayTokens) {
    return {{"tool", tool},
            {"displayName", "Codex"},
            {"windowUsedPercent", windowUsedPercent},
            {"windowResetsIn", -1},
            {"todayTokens", todayTokens}};
}

// Items that a Repeater made are the visual children of its parent, not QObject children.
QQuickItem* itemNamed(QQuickItem* item, const QString& name) {
    // Searches depth first, starting with the item itself, and gives null when no item has the
    // name, which a QVERIFY on the result reports as a failure.
    if (item->objectName() == name)
        return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = itemNamed(child, name))
            return found;
    }
    return nullptr;
}

}  // namespace

class KelvaraAppTests : public QObject {
    Q_OBJECT

private slots:
    void launchWithoutTray_data() {
        QTest::addColumn<bool>("didFinishSetup");
        QTest::addColumn<QStringList>("windows");
        QTest::newRow("first run") << false << QStringList{"show setup"};
        QTest::newRow("setup done") << true << QStringList{};
    }

    void launchWithoutTray() {
        QFETCH(bool, didFinishSetup);
        QFETCH(QStringList, windows);
        FakeModel model;
        model.settingsObject()->setDidFinishSetup(didFinishSetup);
        // No engine is passed, so the app has to provide one itself; the quit tests below reach it
        // through engine().
        KelvaraApp app(&model, nullptr, {false});
        app.launch();
        QCOMPARE(model.startCount(), 1);
        // The whole log is compared, so the empty list for "setup done" also proves that no other
        // window was asked for.
        QCOMPARE(model.log(), windows);
        QVERIFY(!app.trayIcon());
        QVERIFY(app.panel()->isVisible());
        // As an ordinary window the panel keeps its frame, unlike the tray's popup, so the desktop
        // can move and close it.
        QVERIFY(!(app.panel()->flags() & Qt::FramelessWindowHint));
        QCOMPARE(app.panel()->rootObject()->objectName(), "menuView");
        // The implicit width is a real number and a window's width a whole one. Rounding up, say
        // 360.4 to 361, keeps the content's last fraction from being cut off.
        QCOMPARE(app.panel()->width(), qCeil(app.panel()->rootObject()->implicitWidth()));
    }

    // Without a tray the panel is a window; setup opens beside it, not on top of it.
    void setupOpensBesideTheWindowedPanel() {
        // Declared first, so it is destroyed last, after the model's windows and the app that use
        // it.
        QQmlEngine engine;
        FakeModel model;
        // Makes the model open real windows in this engine, since the test needs the geometry of
        // the setup window and not just a log entry.
        model.openWindowsIn(&engine);
        KelvaraApp app(&model, &engine, {false});
        app.launch();
        QQuickView* setup = model.windows()->window(WindowPresenter::Kind::setup);
        QVERIFY(setup && setup->isVisible());
        QVERIFY(app.panel()->isVisible());
        QVERIFY2(!setup->geometry().intersects(app.panel()->geometry()),
                 qPrintable(QString("panel %1,%2 %3 wide; setup at %4")
                                .arg(app.panel()->x())
                                .arg(app.panel()->y())
                                .arg(app.panel()->width())
                                .arg(setup->x())));
        const QRect area = setup->screen()->availableGeometry();
        // The panel may be moved to make room, but its top left corner must stay within the usable
        // part of the screen that setup is on.
        QVERIFY(area.contains(app.panel()->geometry().topLeft()));
    }

    void closingTheWindowQuitsUnlessStartedAtLogin_data() {
        QTest::addColumn<bool>("atLogin");
        QTest::addColumn<int>("quits");
        QTest::newRow("not at login: nothing to come back to") << false << 1;
        QTest::newRow("at login: keeps the meter going") << true << 0;
    }

    void closingTheWindowQuitsUnlessStartedAtLogin() {
        QFETCH(bool, atLogin);
        FakeModel model;
        model.settingsObject()->setDidFinishSetup(true);
        // Set before launch(), so the app already knows when the window closes whether it is meant
        // to keep running.
        model.setLaunchesAtLoginState(atLogin);
        KelvaraApp app(&model, nullptr, {false});
        app.launch();
        QVERIFY(QTest::qWaitForWindowExposed(app.panel()));
        // The spy counts requests to quit, made through the engine's signal. The count is read
        // straight after close(), without waiting, so the signal has to be emitted during that
        // call.
        QSignalSpy quit(app.engine(), &QQmlEngine::quit);
        app.panel()->close();
        QTEST(int(quit.count()), "quits");
        if (atLogin) {
            // Kept running without a window: the panel is dropped until Kelvara is opened
            // again.
            QVERIFY(!app.panel());
            // With no tray icon, opening Kelvara again is the way back, so showPanel() must build
            // a new panel where the old one was dropped.
            app.showPanel();
            QVERIFY(app.panel() && app.panel()->isVisible());
        } else {
            // When quitting, the panel is merely hidden: app.panel() must still return it here.
            QVERIFY(!app.panel()->isVisible());
        }
    }

    void ctrlQQuits() {
        FakeModel model;
        model.settingsObject()->setDidFinishSetup(true);
        KelvaraApp app(&model, nullptr, {false});
        app.launch();
        QVERIFY(QTest::qWaitForWindowExposed(app.panel()));
        QSignalSpy quit(app.engine(), &QQmlEngine::quit);
        // Key events need a window that is on screen, hence the wait for exposure above.
        QTest::keyClick(app.panel(), Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(quit.count(), 1);
    }

    void ctrlQQuitsFromTheOtherWindows_data() {
        QTest::addColumn<int>("kind");
        // The kind travels through the data table as an int and is cast back in the test.
        QTest::newRow("settings") << int(WindowPresenter::Kind::settings);
        QTest::newRow("setup") << int(WindowPresenter::Kind::setup);
    }

    void ctrlQQuitsFromTheOtherWindows() {
        QFETCH(int, kind);
        QQmlEngine engine;
        FakeModel model;
        // No KelvaraApp takes part here: the windows that the presenter makes must handle the
        // shortcut themselves and pass it on through their engine's quit signal.
        WindowPresenter windows(&engine);
        windows.show(WindowPresenter::Kind(kind), &model);
        QQuickView* view = windows.window(WindowPresenter::Kind(kind));
        QVERIFY(QTest::qWaitForWindowExposed(view));
        QSignalSpy quit(&engine, &QQmlEngine::quit);
        QTest::keyClick(view, Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(quit.count(), 1);
    }

    // The panel's "Settings…" opens the settings window; without a tray the panel stays, as it
    // is the only way back into the application.
    void settingsFromWindowPanel() {
        FakeModel model;
        model.settingsObject()->setDidFinishSetup(true);
        KelvaraApp app(&model, nullptr, {false});
        app.launch();
        // Calls the QML root's openSettings by name, which spares the test from finding and
        // clicking the button.
        QMetaObject::invokeMethod(app.panel()->rootObject(), "openSettings");
        QCOMPARE(model.log(), QStringList{"show settings"});
        QVERIFY(app.panel()->isVisible());
    }

    // The tray's panel exists only while it is open: closed, nothing of it is kept up to date
    // or drawn. Each opening makes it anew, with the model's figures.
    void trayPanel() {
        FakeModel model;
        model.settingsObject()->setDidFinishSetup(true);
        KelvaraApp app(&model, nullptr, {true});
        app.launch();
        QVERIFY(app.trayIcon());
        QVERIFY(!app.panel());
        app.togglePanel();
        QVERIFY(app.panel() && app.panel()->isVisible());
        QVERIFY(app.panel()->flags() & Qt::FramelessWindowHint);
        // Goes null once the view is deleted. The app must forget and hide the panel at once, but
        // the deletion may come later, as the call that closes it starts in the view's own root
        // item; hence the QTRY_VERIFY, which lets events run.
        QPointer<QQuickView> first = app.panel();
        QMetaObject::invokeMethod(app.panel()->rootObject(), "openSettings");
        QVERIFY(!app.panel());
        QVERIFY(!first->isVisible());
        QCOMPARE(model.log(), QStringList{"show settings"});
        QTRY_VERIFY(first.isNull());

        // Set while no panel exists, so the card can appear only if the new panel reads the
        // model's current state as it opens.
        model.setSnapshots({snapshot("cx", 27, 5)});
        app.togglePanel();
        QVERIFY(app.panel() && app.panel()->isVisible());
        QVERIFY(itemNamed(app.panel()->rootObject(), "toolCard_cx"));
        app.togglePanel();
        QVERIFY(!app.panel());

        // Closed by the desktop rather than by Kelvara.
        app.togglePanel();
        // The app must notice a close it did not ask for. If it still counted the panel as open,
        // the next toggle would close it instead of opening a new one.
        app.panel()->close();
        QVERIFY(!app.panel());
        app.togglePanel();
        QVERIFY(app.panel() && app.panel()->isVisible());
    }

    // In the tray, the QML engine is made when the panel first opens, and kept for the next
    // openings.
    void engineMadeWhenThePanelFirstOpens() {
        QQmlEngine engine;
        int made = 0;
        FakeModel model;
        model.settingsObject()->setDidFinishSetup(true);
        // The source is a function rather than an engine, so the counter shows exactly when the
        // app asks for one.
        KelvaraApp app(&model, QmlEngineSource{[&] {
            ++made;
            return &engine;
        }},
                       {true});
        app.launch();
        QCOMPARE(made, 0);
        app.togglePanel();
        QCOMPARE(made, 1);
        QCOMPARE(app.panel()->engine(), &engine);
        // This toggle closes the panel and the next opens it again; the count staying at 1 shows
        // that the engine was reused.
        app.togglePanel();
        app.togglePanel();
        QCOMPARE(made, 1);
        QVERIFY(app.panel()->isVisible());
    }

    // The tooltip is written out a line per tool; the gauge shows the level unless the user
    // turned that off.
    void trayFollowsModel() {
        FakeModel model;
        model.settingsObject()->setDidFinishSetup(true);
        KelvaraApp app(&model, nullptr, {true});
        app.launch();
        QCOMPARE(app.trayIcon()->toolTip(), "Kelvara");
        const QSize plainSize = app.trayIcon()->icon().availableSizes().value(0);
        // The icon without any figures, kept as the picture to compare with, both when a level is
        // shown and when the user has turned the gauge off.
        const QImage resting = app.trayIcon()->icon().pixmap(plainSize).toImage();

        // 27% used is reported as 73% left, and 12,700,000 tokens as 12.7M.
        model.setSnapshots({snapshot("cx", 27, 5), snapshot("cc", QVariant(), 12'700'000)});
        QCOMPARE(app.trayIcon()->toolTip(),
                 "Kelvara\nCodex: 73% of the 5-hour limit left\nClaude Code: 12.7M tokens today");
        // The menu, for trays that only open it: "Open Kelvara" first, then a disabled line
        // per tool.
        const QList<QAction*> items = app.trayIcon()->contextMenu()->actions();
        QVERIFY(items.size() >= 3);
        QCOMPARE(items[0]->text(), "Open Kelvara");
        QVERIFY(items[0]->isEnabled());
        QCOMPARE(items[1]->text(), "Codex: 73% of the 5-hour limit left");
        QCOMPARE(items[2]->text(), "Claude Code: 12.7M tokens today");
        QVERIFY(!items[1]->isEnabled() && !items[2]->isEnabled());
        const QImage atLevel = app.trayIcon()->icon().pixmap(plainSize).toImage();
        QVERIFY(atLevel != resting);

        // A figure that the gauge does not show changes the tooltip only.
        const qint64 drawn = app.trayIcon()->icon().cacheKey();
        model.setSnapshots({snapshot("cx", 27, 5), snapshot("cc", QVariant(), 13'100'000)});
        QVERIFY(app.trayIcon()->toolTip().endsWith("Claude Code: 13.1M tokens today"));
        QCOMPARE(app.trayIcon()->icon().cacheKey(), drawn);
        // 40% used leaves 60%, which moves the gauge, so this time a new icon is due.
        model.setSnapshots({snapshot("cx", 40, 5), snapshot("cc", QVariant(), 13'100'000)});
        QVERIFY(app.trayIcon()->icon().cacheKey() != drawn);
        QCOMPARE(app.trayIcon()->contextMenu()->actions().size(), items.size());
        QCOMPARE(app.trayIcon()->contextMenu()->actions()[1]->text(),
                 "Codex: 60% of the 5-hour limit left");
        // A line whose figures change keeps its entry, its text set in place; a tool that
        // is no longer shown takes its line with it, and the entries after it stay.
        QCOMPARE(app.trayIcon()->contextMenu()->actions()[1], items[1]);
        model.setSnapshots({snapshot("cx", 40, 5)});
        const QList<QAction*> fewer = app.trayIcon()->contextMenu()->actions();
        QCOMPARE(fewer.size(), items.size() - 1);
        QCOMPARE(fewer[1], items[1]);
        // With the second tool's line gone, the entry that stood at index 3 moves up to 2 and is
        // still the same action.
        QCOMPARE(fewer[2], items[3]);
        model.setSnapshots({snapshot("cx", 40, 5), snapshot("cc", QVariant(), 13'100'000)});
        QCOMPARE(app.trayIcon()->contextMenu()->actions().size(), items.size());
        // A returning tool gets its line back among the tools, at index 2, and not at the end of
        // the menu.
        QCOMPARE(app.trayIcon()->contextMenu()->actions()[2]->text(),
                 "Claude Code: 13.1M tokens today");

        model.setUpdateAvailable(true);
        QVERIFY(app.trayIcon()->toolTip().startsWith("Kelvara, update available\nCodex: 60%"));
        const QSize badgedSize = app.trayIcon()->icon().availableSizes().value(0);
        // The update badge makes the icon 3 wider and leaves its height alone.
        QCOMPARE(badgedSize, plainSize + QSize(3, 0));

        // The badge must go first: it changes the icon's size, and the comparison with the resting
        // picture needs the plain one.
        model.setUpdateAvailable(false);
        model.settingsObject()->setShowsUsageInTray(false);
        QCOMPARE(app.trayIcon()->icon().pixmap(plainSize).toImage(), resting);
        QVERIFY(app.trayIcon()->toolTip().contains("60% of the 5-hour limit left"));
    }

    void oneInstancePerName() {
        QTemporaryDir folder;
        const QString name = folder.path();
        // Held by pointer so that the claim can be given up in the middle of the test.
        auto first = std::make_unique<InstanceGuard>(name);
        QVERIFY(first->claim());
        QSignalSpy shows(first.get(), &InstanceGuard::showRequested);
        InstanceGuard second(name);
        QVERIFY(!second.claim());
        // The failed claim asks the holder to come forward. Both guards live in this thread, so
        // the request is delivered only while wait() runs the event loop.
        QVERIFY(shows.wait(2000));
        first.reset();
        InstanceGuard third(name);
        // The second guard still exists but never held the claim, so destroying the first is
        // enough to free the name.
        QVERIFY(third.claim());
    }
};

// Windows, menus and the tray icon need a full GUI application, which this macro creates before
// the tests run.
QTEST_MAIN(KelvaraAppTests)

#include "KelvaraAppTests.moc"
