/*
 * Runs AppSettings against an in-memory store, or a JSON file in a temporary folder, and checks
 * three things together: the value it reports, what lands in the store and which signals fire. The
 * central distinction is between a key that is stored, which is a choice, and a missing or
 * unusable one, which gives a fallback that may depend on the installed tools. Tests seed or fill
 * a store, build AppSettings on it, and often build a second one on the same data to stand for a
 * restart. The store is declared before the settings that use it, so it outlives them.
 */
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <set>
#include <vector>

#include "AppSettings.hpp"
#include "DefaultsStore.hpp"
#include "MemoryDefaultsStore.hpp"

using namespace kelvara;
using kelvara::test::MemoryDefaultsStore;

using Tools = std::vector<ToolID>;
using ToolSet = std::set<ToolID>;
// QTest keeps column values through Qt's meta types, so both aliases are declared before
// addColumn, QFETCH or QTEST uses them.
Q_DECLARE_METATYPE(Tools)
Q_DECLARE_METATYPE(ToolSet)

namespace {

// The usual installed list. With nothing stored it gives both tools as shown and Claude Code as
// pinned, which many expected values below rely on.
const Tools both{ToolID::claudeCode, ToolID::codex};

}  // namespace

// QTest runs the private slots as tests, and a slot ending in _data supplies the rows for the slot
// with the same name before it. A renamed test needs its _data slot renamed too.
class AppSettingsTests : public QObject {
    Q_OBJECT

private slots:
    void constructionReadsAndWritesNothing_data();
    void constructionReadsAndWritesNothing();
    void installedToolsAreFollowedUntilChosen_data();
    void installedToolsAreFollowedUntilChosen();
    void shownToolsAreStoredSorted();
    void costsAreShownUnlessTurnedOffAndPlanPricesAreKept();
    void everyAssignmentWritesOnlyChangesNotify();
    void qmlFormsSkipUnknownRawValues();
    void choicesSurviveARestart();
    void limitThresholdsAndNotifications_data();
    void limitThresholdsAndNotifications();
    void aFailedSaveKeepsTheSavedValueAndSaysWhy();
};

// The first two columns are input and the other five are the expected results. The values in each
// row must follow the column order and types exactly, because QTest matches them by position.
void AppSettingsTests::constructionReadsAndWritesNothing_data() {
    QTest::addColumn<QJsonObject>("stored");
    QTest::addColumn<Tools>("installed");
    QTest::addColumn<ToolSet>("shown");
    QTest::addColumn<bool>("follows");
    QTest::addColumn<QString>("pinned");
    QTest::addColumn<bool>("finished");
    QTest::addColumn<bool>("showsUsage");

    const ToolID cc = ToolID::claudeCode;
    const ToolID cx = ToolID::codex;
    const QString pinCC = "cc";
    const QString pinCX = "cx";
    QTest::newRow("first start, both installed")
        << QJsonObject{} << both << ToolSet{cc, cx} << false << pinCC << false << true;
    // The pinned fallback depends on what is installed: with only Codex there it is cx, not cc.
    QTest::newRow("first start, only Codex")
        << QJsonObject{} << Tools{cx} << ToolSet{cx} << false << pinCX << false << true;
    // With no tool to pick from, nothing is shown but cc is still pinned, so the pinned name is
    // never empty here.
    QTest::newRow("first start, nothing installed")
        << QJsonObject{} << Tools{} << ToolSet{} << false << pinCC << false << true;
    // The stored list replaces the shown tools only. The pin still falls back by what is
    // installed, so cc is pinned although just cx is shown.
    QTest::newRow("stored cx wins over installed")
        << QJsonObject{{"shownTools", QJsonArray{"cx"}}} << both << ToolSet{cx} << false << pinCC
        << false << true;
    // An empty array is a choice and differs from a missing key, which would show both installed
    // tools.
    QTest::newRow("stored empty array shows none")
        << QJsonObject{{"shownTools", QJsonArray{}}} << both << ToolSet{} << false << pinCC << false
        << true;
    // The unknown zz is dropped and the repeated cx collapses in the set, leaving one tool.
    QTest::newRow("unknown and duplicate raw values")
        << QJsonObject{{"shownTools", QJsonArray{"cx", "zz", "cx"}}} << both << ToolSet{cx} << false
        << pinCC << false << true;
    // Dropping zz leaves an empty list, and that counts as chosen: there is no return to the
    // installed tools.
    QTest::newRow("only unknown raw values show none")
        << QJsonObject{{"shownTools", QJsonArray{"zz"}}} << both << ToolSet{} << false << pinCC
        << false << true;
    QTest::newRow("shownTools not an array of strings")
        << QJsonObject{{"shownTools", QJsonArray{"cx", 2}}} << Tools{cx} << ToolSet{cx} << false
        << pinCX << false << true;
    QTest::newRow("pinned in upper case") << QJsonObject{{"pinnedTool", "CX"}} << Tools{cx}
                                          << ToolSet{cx} << false << pinCX << false << true;
    QTest::newRow("pinned unknown") << QJsonObject{{"pinnedTool", "zz"}} << both << ToolSet{cc, cx}
                                    << false << pinCC << false << true;
    // A pinned tool need not be installed or shown. Replacing it with cc here would lose the
    // user's choice.
    QTest::newRow("pinned not installed is kept") << QJsonObject{{"pinnedTool", "cx"}} << Tools{cc}
                                                  << ToolSet{cc} << false << pinCX << false << true;
    // Strings are not converted to booleans. "false" leaves the usage display at its fallback
    // true, and "true" leaves the other two at false.
    QTest::newRow("booleans stored as strings")
        << QJsonObject{{"showsUsageInMenuBar", "false"},
                       {"followsActiveTool", "true"},
                       {"didFinishSetup", "true"}}
        << both << ToolSet{cc, cx} << false << pinCC << false << true;
    // Each value differs from its fallback with both tools installed, so a key that is no longer
    // read makes this row fail.
    QTest::newRow("everything stored") << QJsonObject{{"shownTools", QJsonArray{"cc"}},
                                                      {"followsActiveTool", true},
                                                      {"pinnedTool", "cx"},
                                                      {"didFinishSetup", true},
                                                      {"showsUsageInMenuBar", false}}
                                       << both << ToolSet{cc} << true << pinCX << true << false;
}

// Codex is installed while Kelvara runs (it started with Claude Code only).
void AppSettingsTests::installedToolsAreFollowedUntilChosen_data() {
    // startedWith is what the constructor gets; the test then reports both tools as installed, and
    // shown and pinned are the state after that.
    QTest::addColumn<QJsonObject>("stored");
    QTest::addColumn<Tools>("startedWith");
    QTest::addColumn<ToolSet>("shown");
    QTest::addColumn<QString>("pinned");
    const ToolID cc = ToolID::claudeCode;
    const ToolID cx = ToolID::codex;
    QTest::newRow("nothing chosen: both shown")
        << QJsonObject{} << Tools{cc} << ToolSet{cc, cx} << "cc";
    QTest::newRow("nothing chosen, nothing at the start: the first found is pinned")
        << QJsonObject{} << Tools{} << ToolSet{cc, cx} << "cc";
    // A stored list stops the following: Codex turns up but is not added.
    QTest::newRow("shown tools chosen: kept")
        << QJsonObject{{"shownTools", QJsonArray{"cc"}}} << Tools{cc} << ToolSet{cc} << "cc";
    // The two choices are independent. A stored pin fixes the pin alone, and the shown tools still
    // grow from cc to both.
    QTest::newRow("pinned chosen: kept")
        << QJsonObject{{"pinnedTool", "cx"}} << Tools{cc} << ToolSet{cc, cx} << "cx";
}

void AppSettingsTests::installedToolsAreFollowedUntilChosen() {
    QFETCH(QJsonObject, stored);
    QFETCH(Tools, startedWith);
    MemoryDefaultsStore store(stored);
    AppSettings settings(store, startedWith);
    settings.setInstalledTools(both);
    QTEST(settings.shownTools(), "shown");
    QTEST(settings.pinnedToolName(), "pinned");
    // Following must not store anything. A written fallback would look like a choice at the next
    // start and end the following.
    QCOMPARE(store.writeCount(), 0);
}

void AppSettingsTests::constructionReadsAndWritesNothing() {
    QFETCH(QJsonObject, stored);
    QFETCH(Tools, installed);
    MemoryDefaultsStore store(stored);
    const AppSettings settings(store, installed);

    QTEST(settings.shownTools(), "shown");
    QTEST(settings.followsActiveTool(), "follows");
    QTEST(settings.pinnedToolName(), "pinned");
    QTEST(settings.didFinishSetup(), "finished");
    QTEST(settings.showsUsageInTray(), "showsUsage");
    QCOMPARE(store.writeCount(), 0);
    // Unusable entries such as zz stay in the store as they were; reading skips them without
    // cleaning up.
    QCOMPARE(store.values(), stored);
}

void AppSettingsTests::costsAreShownUnlessTurnedOffAndPlanPricesAreKept() {
    MemoryDefaultsStore store;
    {
        // The inner scope ends the first settings object, so the second one below can know only
        // what reached the store.
        AppSettings settings(store, both);
        QSignalSpy changes(&settings, &AppSettings::costsChanged);
        QVERIFY(settings.showsApiCost());
        QCOMPARE(settings.planPrice("cc"), 0.0);
        settings.setPlanPrice("cc", 200);
        settings.setShowsApiCost(false);
        // Refused: not a tool, not a price.
        settings.setPlanPrice("xx", 20);
        settings.setPlanPrice("cx", -5);
        // NaN compares false with everything, so a check for negative prices alone would let it
        // through.
        settings.setPlanPrice("cx", qQNaN());
        // One signal covers prices and the on/off switch: one for the price of 200, one for hiding
        // costs, none for the three refused calls.
        QCOMPARE(changes.count(), 2);
        QCOMPARE(store.values().value("planPricesPerMonth").toObject(), QJsonObject({{"cc", 200}}));
    }
    AppSettings again(store, both);
    QVERIFY(!again.showsApiCost());
    QCOMPARE(again.planPrice("cc"), 200.0);
    QCOMPARE(again.costSettings().planPerMonth.size(), std::size_t{1});
    // Zero removes the entry instead of storing a 0, so the stored object ends up empty and
    // reading gives 0 as for a price never set.
    again.setPlanPrice("cc", 0);  // no price any more
    QCOMPARE(again.planPrice("cc"), 0.0);
    QVERIFY(store.values().value("planPricesPerMonth").toObject().isEmpty());

    // Stored values that are no prices are left out.
    MemoryDefaultsStore odd(
        QJsonObject{{"planPricesPerMonth", QJsonObject{{"cc", "200"}, {"cx", -1}, {"zz", 20}}}});
    // Each of the three entries fails for its own reason: a string, a negative number and an
    // unknown tool. One bad entry must not get into the map.
    AppSettings read(odd, both);
    QVERIFY(read.costSettings().planPerMonth.empty());
}

void AppSettingsTests::shownToolsAreStoredSorted() {
    MemoryDefaultsStore store;
    AppSettings settings(store, both);
    QSignalSpy changes(&settings, &AppSettings::shownToolsChanged);

    // The order given doesn't matter: cx, cc is stored and returned as cc, cx.
    settings.setShownToolNames({"cx", "cc"});
    QCOMPARE(store.values().value("shownTools").toArray(), QJsonArray({"cc", "cx"}));
    QCOMPARE(settings.shownToolNames(), QStringList({"cc", "cx"}));
    QCOMPARE(changes.count(), 0);  // the same set as the fallback

    settings.setToolShown(ToolID::claudeCode, false);
    QCOMPARE(store.values().value("shownTools").toArray(), QJsonArray({"cx"}));
    settings.setToolShown(ToolID::codex, false);
    QCOMPARE(store.values().value("shownTools").toArray(), QJsonArray());
    // toArray() also gives an empty array for a missing key, so the line above can't tell the two
    // apart. The key must remain, or the next start would show the installed tools again.
    QVERIFY(store.values().value("shownTools").isArray());
    QCOMPARE(changes.count(), 2);

    // In place, even a removal of a tool that isn't there stores and notifies.
    const int writes = store.writeCount();
    settings.setToolShown(ToolID::codex, false);
    QCOMPARE(store.writeCount(), writes + 1);
    // This differs from setShownTools, which stored an equal set above without a signal.
    QCOMPARE(changes.count(), 3);
}

void AppSettingsTests::everyAssignmentWritesOnlyChangesNotify() {
    MemoryDefaultsStore store;
    AppSettings settings(store, both);
    struct Property {
        // The name is the key in the store, which can differ from the accessor:
        // showsUsageInMenuBar belongs to showsUsageInTray.
        const char* name;
        void (AppSettings::*signal)();
        std::function<void(bool)> assign;  // false: the current value, true: a new one
    };
    // assign(false) must hit the fallback value. The usage display starts as true, so its lambda
    // inverts the argument; the other booleans start as false and pass it on.
    const std::vector<Property> properties{
        {"shownTools", &AppSettings::shownToolsChanged,
         [&](bool change) {
             settings.setShownTools(change ? ToolSet{ToolID::codex}
                                           : ToolSet{ToolID::claudeCode, ToolID::codex});
         }},
        {"followsActiveTool", &AppSettings::followsActiveToolChanged,
         [&](bool change) { settings.setFollowsActiveTool(change); }},
        {"pinnedTool", &AppSettings::pinnedToolChanged,
         [&](bool change) { settings.setPinnedTool(change ? ToolID::codex : ToolID::claudeCode); }},
        {"didFinishSetup", &AppSettings::didFinishSetupChanged,
         [&](bool change) { settings.setDidFinishSetup(change); }},
        {"showsUsageInMenuBar", &AppSettings::showsUsageInTrayChanged,
         [&](bool change) { settings.setShowsUsageInTray(!change); }},
    };
    // Assigning the current value still writes, since that turns a fallback into a stored choice,
    // but it sends no signal. A new value adds one write and one signal. The settings object is
    // shared between rounds, so the spy and the write count start afresh in each.
    for (const Property& property : properties) {
        QSignalSpy spy(&settings, property.signal);
        const int writes = store.writeCount();
        property.assign(false);
        QVERIFY2(store.values().contains(property.name), property.name);
        QCOMPARE(store.writeCount(), writes + 1);
        QVERIFY2(spy.isEmpty(), property.name);
        property.assign(true);
        QCOMPARE(store.writeCount(), writes + 2);
        QVERIFY2(spy.count() == 1, property.name);
    }
    // No property corrects another.
    QCOMPARE(settings.shownTools(), ToolSet{ToolID::codex});
    QCOMPARE(settings.pinnedTool(), ToolID::codex);
    QVERIFY(settings.followsActiveTool());
}

void AppSettingsTests::qmlFormsSkipUnknownRawValues() {
    MemoryDefaultsStore store;
    AppSettings settings(store, both);
    QSignalSpy pinned(&settings, &AppSettings::pinnedToolChanged);

    // setProperty returns true once the setter has been called, even if the setter ignores the
    // value. The two checks after it show that zz changed neither the setting nor the store.
    QVERIFY(settings.setProperty("pinnedTool", "zz"));
    QCOMPARE(settings.pinnedTool(), ToolID::claudeCode);
    QVERIFY(!store.values().contains("pinnedTool"));
    QVERIFY(settings.setProperty("pinnedTool", "cx"));
    QCOMPARE(settings.property("pinnedTool").toString(), QString("cx"));
    QCOMPARE(pinned.count(), 1);

    // A list is filtered, not refused as a whole: zz goes, the repeated cx merges, and the rest is
    // stored.
    QVERIFY(settings.setProperty("shownTools", QStringList{"zz", "cx", "cx"}));
    QCOMPARE(settings.property("shownTools").toStringList(), QStringList({"cx"}));
    // Calling by name with a QString reaches the form QML uses, not the ToolID overload called
    // directly elsewhere.
    QVERIFY(QMetaObject::invokeMethod(&settings, "setToolShown", Q_ARG(QString, "cc"),
                                      Q_ARG(bool, true)));
    QCOMPARE(store.values().value("shownTools").toArray(), QJsonArray({"cc", "cx"}));
}

void AppSettingsTests::choicesSurviveARestart() {
    QTemporaryDir dir;
    // filePath only builds the path. The kelvara folder doesn't exist yet, so the store has to
    // create it.
    const QString path = dir.filePath("kelvara/defaults.json");
    {
        // Store and settings both end with this scope, so the second pair has nothing but the file
        // to read from.
        JsonFileDefaultsStore store(path);
        AppSettings settings(store, both);
        settings.setShownTools({ToolID::codex});
        settings.setFollowsActiveTool(true);
        settings.setShowsUsageInTray(false);
    }
    JsonFileDefaultsStore store(path);
    const AppSettings settings(store, both);
    QCOMPARE(settings.shownTools(), ToolSet{ToolID::codex});
    QVERIFY(settings.followsActiveTool());
    QVERIFY(!settings.showsUsageInTray());
    QCOMPARE(settings.pinnedTool(), ToolID::claudeCode);  // never assigned: still the fallback
    QVERIFY(!settings.didFinishSetup());
}

void AppSettingsTests::limitThresholdsAndNotifications_data() {
    QTest::addColumn<QJsonObject>("stored");
    QTest::addColumn<double>("warning");
    QTest::addColumn<double>("critical");
    QTest::addColumn<bool>("notifies");
    QTest::newRow("nothing stored") << QJsonObject{} << 80.0 << 95.0 << true;
    QTest::newRow("the user's") << QJsonObject{{"warningThreshold", 70},
                                               {"criticalThreshold", 90},
                                               {"notifiesAboutLimits", false}}
                                << 70.0 << 90.0 << false;
    // The thresholds are judged as a pair. 90 would be valid alone, but with a warning at 96 both
    // fall back, to 80 and 95.
    QTest::newRow("warning above critical")
        << QJsonObject{{"warningThreshold", 96}, {"criticalThreshold", 90}} << 80.0 << 95.0 << true;
    QTest::newRow("out of range, strings") << QJsonObject{{"warningThreshold", 0},
                                                          {"criticalThreshold", "99"},
                                                          {"notifiesAboutLimits", "no"}}
                                           << 80.0 << 95.0 << true;
}

void AppSettingsTests::limitThresholdsAndNotifications() {
    QFETCH(QJsonObject, stored);
    QFETCH(double, warning);
    QFETCH(double, critical);
    QFETCH(bool, notifies);
    MemoryDefaultsStore store(stored);
    AppSettings settings(store, both);
    QCOMPARE(settings.warningThreshold(), warning);
    QCOMPARE(settings.criticalThreshold(), critical);
    QCOMPARE(settings.notifiesAboutLimits(), notifies);

    QSignalSpy changed(&settings, &AppSettings::thresholdsChanged);
    settings.setThresholds(50, 40);  // refused: the warning must come first
    QCOMPARE(changed.size(), 0);
    // Both values change in one call and give one signal. 60 and 85 differ from the starting
    // values of each row, so a signal is due every time.
    settings.setThresholds(60, 85);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(store.values().value("warningThreshold").toDouble(), 60.0);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(AppSettings(store, both).thresholds(), (Thresholds{60, 85}));
}

void AppSettingsTests::aFailedSaveKeepsTheSavedValueAndSaysWhy() {
    QTemporaryDir dir;
    const QString folder = dir.filePath("kelvara");
    JsonFileDefaultsStore store(folder + "/defaults.json");
    AppSettings settings(store, both);
    // This save works and gives the pin a stored value unlike its fallback cc, so later checks can
    // tell a kept value from a default.
    settings.setPinnedTool(ToolID::codex);
    QCOMPARE(settings.saveError(), QString());

    // A file where the folder should be: every write fails, for root too.
    QVERIFY(QDir(folder).removeRecursively());
    // The old folder had to go first, as a path can't name both. Taking away write permission
    // instead would not stop root.
    QFile blocker(folder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QSignalSpy errors(&settings, &AppSettings::saveErrorChanged);
    struct Change {
        const char* name;
        std::function<void()> make;
        std::function<bool()> kept;  // the setting still has its saved value
    };
    // Each change asks for something other than the saved value, or kept would prove nothing. The
    // entries share one settings object, so each also needs the earlier ones undone: if the first
    // left only Codex shown, the second would fail.
    const std::vector<Change> changes{
        {"shown tools", [&] { settings.setShownTools({ToolID::codex}); },
         [&] {
             return settings.shownTools() == ToolSet{ToolID::claudeCode, ToolID::codex};
         }},
        {"one tool", [&] { settings.setToolShown(ToolID::claudeCode, false); },
         [&] { return settings.shownTools().contains(ToolID::claudeCode); }},
        {"follows", [&] { settings.setFollowsActiveTool(true); },
         [&] { return !settings.followsActiveTool(); }},
        {"pinned", [&] { settings.setPinnedTool(ToolID::claudeCode); },
         [&] { return settings.pinnedTool() == ToolID::codex; }},
        {"setup", [&] { settings.setDidFinishSetup(true); },
         [&] { return !settings.didFinishSetup(); }},
        {"menu bar", [&] { settings.setShowsUsageInTray(false); },
         [&] { return settings.showsUsageInTray(); }},
        {"notifications", [&] { settings.setNotifiesAboutLimits(false); },
         [&] { return settings.notifiesAboutLimits(); }},
        {"history", [&] { settings.setKeepsUsageHistory(false); },
         [&] { return settings.keepsUsageHistory(); }},
        {"thresholds", [&] { settings.setThresholds(60, 70); },
         [&] { return settings.warningThreshold() == 80 && settings.criticalThreshold() == 95; }},
    };
    for (const auto& change : changes) {
        change.make();
        QVERIFY2(change.kept(), change.name);
        // This is the system's own text for a path that runs through a plain file, so the check
        // depends on Unix wording.
        QCOMPARE(settings.saveError(), QString("Not a directory"));
    }
    // Nine failed changes with the same text give one signal.
    QCOMPARE(errors.count(), 1);  // said once, while it stays the same

    // The saved values are what a restart finds: the same as shown.
    QVERIFY(QFile::remove(folder));
    // With the blocker gone, one successful write recreates the folder and clears the error, which
    // gives the second signal.
    settings.setShowsUsageInTray(false);
    QCOMPARE(settings.saveError(), QString());
    QCOMPARE(errors.count(), 2);
    JsonFileDefaultsStore reread(folder + "/defaults.json");
    const AppSettings restarted(reread, both);
    // The file holding this pin was deleted with the folder. It is back because the last save
    // wrote all the store's values, not just the changed one.
    QCOMPARE(restarted.pinnedTool(), ToolID::codex);
    QVERIFY(!restarted.showsUsageInTray());
    // The failed changes must not ride along with the later successful save, so these still read
    // as false, true and 80.
    QVERIFY(!restarted.followsActiveTool());
    QVERIFY(restarted.keepsUsageHistory());
    QCOMPARE(restarted.warningThreshold(), 80.0);
}

// The guiless main runs the tests without a display. The moc file has to be included after the
// class because Q_OBJECT is used in a .cpp file.
QTEST_GUILESS_MAIN(AppSettingsTests)
#include "AppSettingsTests.moc"
