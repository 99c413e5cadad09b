// The fake third tool (FakeTool.hpp) in the app: the real model over real files, and the
// panel and Settings rendered offscreen as the app shows them.
#include <QtQml/qqmlextensionplugin.h>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>

#include "AppModel.hpp"
#include "FakeLoginItem.hpp"
#include "FakeTool.hpp"
#include "MemoryDefaultsStore.hpp"
#include "TemporaryFolder.hpp"

// Statically linked QML plugins have to be named in the program, or the linker may drop them and
// the views would not be found.
Q_IMPORT_QML_PLUGIN(Kelvara_AppPlugin)
Q_IMPORT_QML_PLUGIN(Kelvara_ViewsPlugin)

using namespace kelvara;

namespace {

// Items that a Repeater made are the visual children of its parent, not QObject children.
QQuickItem* itemNamed(QQuickItem* item, const QString& name) {
    // The search goes depth first, starting with the item itself; the first match wins, and null
    // means no item has the name.
    if (item->objectName() == name)
        return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = itemNamed(child, name))
            return found;
    }
    return nullptr;
}

// Whether some item below `item` shows exactly `text`.
bool showsText(QQuickItem* item, const QString& text) {
    // An item without a text property yields an invalid QVariant, whose string is empty, so it
    // cannot match a non-empty text. isVisible() is also false when an ancestor is hidden.
    if (item->isVisible() && item->property("text").toString() == text)
        return true;
    for (QQuickItem* child : item->childItems()) {
        if (showsText(child, text))
            return true;
    }
    return false;
}

// `view` (a view of Kelvara.Views) over `model`, shown and drawn once.
std::unique_ptr<QQuickView> shown(QQmlEngine& engine, const char* view, ViewModel& model) {
    auto window = std::make_unique<QQuickView>(&engine, nullptr);
    window->setResizeMode(QQuickView::SizeViewToRootObject);
    // The initial properties must be in place before setSource(), which creates the root object;
    // set later, they would miss its creation.
    window->setInitialProperties({{"model", QVariant::fromValue(&model)}});
    window->setSource(QUrl(QStringLiteral("qrc:/Kelvara/Views/%1.qml").arg(view)));
    // Null stands for a view that did not load or was not exposed in time; the test checks for it.
    if (!window->rootObject())
        return nullptr;
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return nullptr;
    return window;
}

}  // namespace

class FakeToolPanelTests : public QObject {
    Q_OBJECT

private slots:
    void thePanelAndSettingsShowIt();
};

void FakeToolPanelTests::thePanelAndSettingsShowIt() {
    // The tool is added before the model is built, so that the model finds it among the known
    // tools.
    const ToolID tool = test::fakeTool();
    const double now = std::floor(static_cast<double>(std::time(nullptr)));
    test::TemporaryFolder home;
    test::TemporaryFolder moved;
    home.write(
        ".claude/projects/p/c.jsonl",
        R"({"type":"assistant","sessionId":"c1","message":{"id":"m1","usage":{"input_tokens":70}},"requestId":"r1","timestamp":"2020-01-01T00:00:00.000Z"})"
        "\n");
    // The environment the app starts with moves the fake tool's logs out of the home folder.
    moved.write("logs/a.log", test::fakeRecord(now - 600, "s1", 1234, 34));
    // Set before the model is built, so that the moved folder is in effect from the start. data()
    // can serve as a C string because the view covers a whole literal.
    qputenv(test::fakeToolVariable.data(), QByteArray::fromStdString(moved.root().native()));

    AppModel::Dependencies dependencies;
    dependencies.home = home.root();
    dependencies.claudeLimitsFile = std::filesystem::path();
    dependencies.historyFile = std::filesystem::path();  // none kept
    dependencies.calendar = &Calendar::utc;
    dependencies.findDevice = [] { return std::optional<std::string>(); };
    dependencies.defaults = std::make_shared<test::MemoryDefaultsStore>();
    dependencies.loginItem = std::make_shared<test::FakeLoginItem>();
    // The clock stands still at the moment the record's time was taken from, so the record stays
    // exactly 600 seconds old.
    dependencies.clock = [now] { return now; };
    AppModel model(std::move(dependencies));
    QCOMPARE(model.installedToolNames(), QStringList({"cc", "ft"}));
    model.start();
    // Loading may finish later, so the macro runs the event loop and tries again until both tools
    // have a snapshot, or fails after 10 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(model.hasLoaded() && model.snapshots().size() == 2, 10000);
    const auto fake = std::find_if(model.snapshots().begin(), model.snapshots().end(),
                                   [tool](const UsageSnapshot& s) { return s.tool == tool; });
    QVERIFY(fake != model.snapshots().end());
    QCOMPARE(fake->lifetimeTokens, 1234);
    QCOMPARE(fake->sessionOutput, 34);

    // Declared after the model and before the windows: locals are destroyed in reverse, so the
    // windows go first, then the engine, then the model they show.
    QQmlEngine engine;
    auto panel = shown(engine, "MenuView", model);
    QVERIFY(panel);
    QQuickItem* card = itemNamed(panel->rootObject(), "toolCard_ft");
    QVERIFY(card);
    QVERIFY(card->isVisible());
    QVERIFY(showsText(card, "Fake Tool"));
    QVERIFY(itemNamed(panel->rootObject(), "toolCard_cc"));
    QVERIFY(!panel->grabWindow().isNull());

    auto settings = shown(engine, "SettingsView", model);
    QVERIFY(settings);
    QQuickItem* row = itemNamed(settings->rootObject(), "toolRow_ft");
    QVERIFY(row);
    QVERIFY(showsText(row, "Fake Tool"));
    QQuickItem* folders = itemNamed(row, "foldersText");
    QVERIFY(folders);
    QCOMPARE(folders->property("text").toString(),
             QString("Reads %1/logs (set by KELVARA_FAKE_TOOL_HOME)")
                 .arg(QString::fromStdString(moved.root().native())));
    QQuickItem* toggle = itemNamed(settings->rootObject(), "toolSwitch_ft");
    QVERIFY(toggle);
    QVERIFY(toggle->isEnabled());
    QVERIFY(toggle->property("checked").toBool());
    qunsetenv(test::fakeToolVariable.data());
}

// Q_OBJECT stands in a source file here, so the file moc generates is included after the class;
// without it the meta-object that lists the test slots is undefined.
QTEST_MAIN(FakeToolPanelTests)
#include "FakeToolPanelTests.moc"
