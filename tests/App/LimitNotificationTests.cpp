/*
 * Checks that a limit alert is told once per crossing, that this holds across restarts and failing
 * stores, and that the texts reach the desktop. The tests build UsageSnapshot values, turn them
 * into a Readout at a chosen time and hand that to LimitAlerts::update, which returns only the
 * alerts not told before. Windows pass by giving a later time, not by waiting. The record of what
 * was told lives in a DefaultsStore, so tests share or swap stores to play a restart or a move.
 * The last two tests carry texts on to DesktopNotifications over a private session bus, with or
 * without a service there.
 */
#include <QDBusConnection>
#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QVariantMap>
#include <optional>
#include <vector>

#include "DefaultsStore.hpp"
#include "DesktopNotifications.hpp"
#include "LimitAlerts.hpp"
#include "MemoryDefaultsStore.hpp"
#include "PrivateSessionBus.hpp"

using namespace kelvara;
using kelvara::test::MemoryDefaultsStore;

namespace {

// 2026-12-18 14:02 UTC.
constexpr double now = 1797602520;
// Length of the shorter window in seconds, used to place the reset of the window that follows the
// first.
constexpr double fiveHours = 18000;

// Codex's limits as reported: a reset time of -1 (or one that has passed) is no window.
UsageSnapshot codex(std::optional<std::int64_t> window, double windowResetsAt,
                    std::optional<std::int64_t> week = std::nullopt, double weekResetsAt = 0,
                    double at = now) {
    UsageSnapshot snapshot(ToolID::codex);
    snapshot.windowUsedPercent = window;
    // The reset time is set only with a usage figure and only if it lies strictly after the moment
    // of the report, so -1 leaves the field unset. A report made after the default moment must
    // pass its own time, or a reset that has passed by then would still be set.
    if (window && windowResetsAt > at)
        snapshot.windowResetsAt = windowResetsAt;
    snapshot.weekUsedPercent = week;
    if (week && weekResetsAt > at)
        snapshot.weekResetsAt = weekResetsAt;
    return snapshot;
}

// The calendar is fixed to UTC so that the readout does not depend on the machine's time zone. The
// time given here is the readout's own and should agree with the one the snapshots were built for.
Readout readout(std::vector<UsageSnapshot> snapshots, double at, Thresholds thresholds = {}) {
    return Readout::make(std::move(snapshots), thresholds, at, Calendar::utc());
}

// Keeps the order of the alerts, so a comparison also fails when the right texts come in the wrong
// order.
QStringList summaries(const std::vector<LimitAlert>& alerts) {
    QStringList result;
    for (const auto& alert : alerts)
        result << alert.summary();
    return result;
}

// A notification service of our own: records what it is asked to show.
class RecordingNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Received {
        QString app;
        QString summary;
        QString body;
        int urgency;
        uint replaces;
    };
    // In order of arrival; the index of an entry also fixes the id that was returned for it, 101
    // for the first.
    std::vector<Received> received;

public slots:
    // The parameter types and their order form the D-Bus signature that clients call, so the
    // unnamed arguments must stay even though nothing reads them. The urgency travels in the hints
    // map, and toInt gives 0 if it is absent.
    uint Notify(const QString& app, uint replaces, const QString&, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap& hints, int) {
        received.push_back(
            {app, summary, body, hints.value(QStringLiteral("urgency")).toInt(), replaces});
        // Ids as a service gives them: its own, not an echo of the count.
        return static_cast<uint>(100 + received.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

using SessionBus = test::PrivateSessionBus;

}  // namespace

class LimitNotificationTests : public QObject {
    Q_OBJECT

private slots:
    void eachCrossingIsToldOncePerWindow();
    void aStoreThatCannotBeWrittenNeverRepeatsANotification();
    void theMemoryMovesOutOfTheSettingsOnlyOnceSaved();
    void textsSayTheToolTheLimitAndTheResetTime();
    void aRealSessionBusReceivesEachCrossingOnce();
    void withoutAServiceTheFallbackShowsTheText();
};

// Walks one tracker through a whole window and into the next, so each step's result depends on the
// steps before it. Going from 81% to 85% tells nothing because the warning is already told, and
// dropping from 96% to 94% does not arm the critical step again. Once the window has passed the
// count starts afresh, and 97% is told anew.
void LimitNotificationTests::eachCrossingIsToldOncePerWindow() {
    MemoryDefaultsStore store;
    const double resets = now + 3 * 3600;
    // The following window starts where the first one ends, so its reset is five hours after the
    // first reset.
    const double nextResets = resets + fiveHours;
    struct Step {
        const char* name;
        std::vector<UsageSnapshot> snapshots;
        double at;
        QStringList expected;
    };
    const std::vector<Step> steps = {
        {"below the warning", {codex(50, resets)}, now, {}},
        {"warning", {codex(81, resets)}, now, {"Codex: 19% of the 5-hour limit left"}},
        {"still warning", {codex(85, resets)}, now + 5, {}},
        {"critical",
         {codex(96, resets, 40, now + 86400, now + 10)},
         now + 10,
         {"Codex: 4% of the 5-hour limit left"}},
        {"falls back a little", {codex(94, resets)}, now + 15, {}},
        {"used up", {codex(100, resets)}, now + 20, {"Codex: 5-hour limit reached"}},
        {"stays used up", {codex(100, resets)}, now + 25, {}},
        {"the window passed",
         {codex(0, -1, std::nullopt, 0, resets + 1)},
         resets + 1,
         {"Codex: 5-hour limit has reset"}},
        {"the next window", {codex(3, nextResets, std::nullopt, 0, resets + 60)}, resets + 60, {}},
        {"straight to critical at once",
         {codex(97, nextResets, std::nullopt, 0, resets + 90)},
         resets + 90,
         {"Codex: 3% of the 5-hour limit left"}},
    };
    // One instance serves the whole table; a new one per step would test reading the store back,
    // which is the job of the restart check further down.
    LimitAlerts alerts(store);
    for (const auto& step : steps) {
        QCOMPARE_EQ(summaries(alerts.update(readout(step.snapshots, step.at))), step.expected);
        if (QTest::currentTestFailed())
            qWarning("at step: %s", step.name);
    }

    // A restart in the same window tells nothing again, but a higher step still counts.
    LimitAlerts restarted(store);
    // The second tracker has only the store in common with the first, so silence at 97% proves
    // that the told step was saved there and read back.
    QVERIFY(restarted
                .update(readout({codex(97, nextResets, std::nullopt, 0, resets + 95)}, resets + 95))
                .empty());
    QCOMPARE_EQ(summaries(restarted.update(
                    readout({codex(100, nextResets, std::nullopt, 0, resets + 99)}, resets + 99))),
                QStringList{"Codex: 5-hour limit reached"});
    // Reports of the same window a second apart on its reset are that one window.
    QVERIFY(restarted.update(readout({codex(100, nextResets + 1)}, resets + 120)).empty());

    // A steady window writes nothing; thresholds are settings.
    MemoryDefaultsStore quiet;
    LimitAlerts custom(quiet);
    // 60% lies between the custom thresholds 50 and 70, so exactly one alert is due. The count of
    // writes is taken after it, so that the write it caused is not held against the steady report
    // that follows.
    QVERIFY(custom.update(readout({codex(60, resets)}, now, {50, 70})).size() == 1);
    const int writes = quiet.writeCount();
    QVERIFY(custom.update(readout({codex(60, resets)}, now + 5, {50, 70})).empty());
    QCOMPARE(quiet.writeCount(), writes);
}

// A store whose writes all fail, as a read-only folder makes them: nothing is kept.
class UnwritableStore : public DefaultsStore {
public:
    // Reading gives a JSON null whatever was written before, so a tracker on this store can rely
    // only on what it remembers itself.
    QJsonValue object(const QString&) const override { return {}; }
    // Drops the value but counts the call, which lets a test tell a write that failed from one
    // that was not tried.
    void setObject(const QString&, const QJsonValue&) override { ++attempts; }
    QString writeError() const override { return QStringLiteral("Read-only file system"); }
    int attempts = 0;
};

void LimitNotificationTests::aStoreThatCannotBeWrittenNeverRepeatsANotification() {
    UnwritableStore store;
    LimitAlerts alerts(store);
    const double resets = now + 3600;
    QStringList told;
    // Five reports at 85%, five seconds apart within one window: the first is told, and the other
    // four must stay silent although the store kept nothing.
    for (int cycle = 0; cycle < 5; ++cycle)
        told << summaries(alerts.update(readout({codex(85, resets)}, now + 5 * cycle)));
    QCOMPARE(told, QStringList{"Codex: 15% of the 5-hour limit left"});
    // Each change is still offered to the store, so a folder that becomes writable gets it.
    QCOMPARE(store.attempts, 1);
    // 100% is a higher step than the warning, so it is a real change: one more alert and one more
    // attempt to write. The same report five seconds later adds neither.
    told << summaries(alerts.update(readout({codex(100, resets)}, now + 30)));
    told << summaries(alerts.update(readout({codex(100, resets)}, now + 35)));
    QCOMPARE(told.size(), 2);
    QCOMPARE(store.attempts, 2);
}

void LimitNotificationTests::theMemoryMovesOutOfTheSettingsOnlyOnceSaved() {
    const double resets = now + 3600;
    // An earlier version's settings: told at 85% in this window, with a setting beside it.
    MemoryDefaultsStore told;
    // A short-lived tracker produces the record, so the test uses the real stored form without
    // spelling it out.
    LimitAlerts({told}).update(readout({codex(85, resets)}, now));
    const QJsonObject settingsBefore{{LimitAlerts::stateKey, told.object(LimitAlerts::stateKey)},
                                     {QStringLiteral("pinnedTools"), QJsonArray{"codex"}}};

    // Saved in the state store: the settings lose the key and keep everything else.
    MemoryDefaultsStore settings(settingsBefore);
    MemoryDefaultsStore state;
    // The move happens in the constructor: the checks on both stores come before any update.
    LimitAlerts moved(state, &settings);
    QVERIFY(settings.object(LimitAlerts::stateKey).isUndefined());
    QCOMPARE(settings.object(QStringLiteral("pinnedTools")), QJsonValue(QJsonArray{"codex"}));
    QCOMPARE(state.object(LimitAlerts::stateKey), settingsBefore.value(LimitAlerts::stateKey));
    // 86% is on the same step as the 85% told earlier, so silence shows that the moved record is
    // in use and not just copied.
    QVERIFY(moved.update(readout({codex(86, resets)}, now + 5)).empty());

    // Not saved: the settings keep it, and it still counts.
    MemoryDefaultsStore keptSettings(settingsBefore);
    UnwritableStore unwritable;
    LimitAlerts notMoved(unwritable, &keptSettings);
    // Compares the whole settings object, so that a partly done move would show as well.
    QCOMPARE(keptSettings.values(), settingsBefore);
    QVERIFY(notMoved.update(readout({codex(86, resets)}, now + 5)).empty());

    // A state store that already holds the memory wins; the old key goes all the same.
    MemoryDefaultsStore newer;
    // The newer record has the critical step told and the older one only the warning. At 97% the
    // older record would give another alert, so silence below shows which of the two counts.
    LimitAlerts({newer}).update(readout({codex(97, resets)}, now));
    MemoryDefaultsStore staleSettings(settingsBefore);
    LimitAlerts both(newer, &staleSettings);
    QVERIFY(staleSettings.object(LimitAlerts::stateKey).isUndefined());
    QVERIFY(both.update(readout({codex(97, resets)}, now + 5)).empty());
}

void LimitNotificationTests::textsSayTheToolTheLimitAndTheResetTime() {
    // Pins local time to UTC for the expected clock times; tzset makes the C library take up the
    // changed variable. The setting stays in force for the rest of the process.
    qputenv("TZ", "UTC");
    tzset();
    MemoryDefaultsStore store;
    LimitAlerts alerts(store);
    UsageSnapshot claude(ToolID::claudeCode);
    claude.weekUsedPercent = 82;
    claude.weekResetsAt = now + 4 * 86400;
    // The reset is 4 h 38 min after 14:02, which gives 18:40 on the same day. The weekly one is
    // four days after a Friday, which gives Tuesday at 14:02.
    const auto told = alerts.update(readout({claude, codex(100, now + 4 * 3600 + 38 * 60)}, now));
    QCOMPARE(told.size(), std::size_t(2));
    QCOMPARE(told[0].summary(), QStringLiteral("Claude Code: 18% of the weekly limit left"));
    QCOMPARE(told[0].body(), QStringLiteral("Resets Tue 14:02."));
    QCOMPARE(told[1].summary(), QStringLiteral("Codex: 5-hour limit reached"));
    QCOMPARE(told[1].body(), QStringLiteral("Resets at 18:40."));
    // Built by hand with the other fields zero or empty, since the text of a reset has to come
    // from the tool, the window and the kind alone.
    const LimitAlert reset{
        ToolID::codex, LimitWindow::fiveHour, LimitAlert::Kind::reset, 0, 0, {}, {}};
    QCOMPARE(reset.summary(), QStringLiteral("Codex: 5-hour limit has reset"));
    QCOMPARE(reset.body(), QStringLiteral("The full allowance is there again."));
    // As used, when the user chose that wording.
    MemoryDefaultsStore other;
    // A fresh store is needed: with the first one the weekly warning would count as told and no
    // alert would come back.
    LimitAlerts asUsed(other);
    const auto used =
        asUsed.update(Readout::make({claude}, {}, now, Calendar::utc(), {}, LimitWording::used));
    QCOMPARE(used.size(), std::size_t(1));
    QCOMPARE(used[0].summary(), QStringLiteral("Claude Code: 82% of the weekly limit used"));
}

void LimitNotificationTests::aRealSessionBusReceivesEachCrossingOnce() {
    SessionBus bus;
    if (!bus.isRunning())
        QSKIP("dbus-daemon is not installed");
    // The service and the app get connections of their own, so the calls really cross the bus as
    // they would between two programs.
    QDBusConnection serviceSide = bus.connect(QStringLiteral("service"));
    RecordingNotificationService service;
    // The object is registered before the name is claimed, so a caller that finds the name also
    // finds something to call.
    QVERIFY(serviceSide.registerObject(DesktopNotifications::path, &service,
                                       QDBusConnection::ExportAllSlots));
    QVERIFY(serviceSide.registerService(DesktopNotifications::service));

    int fallbacks = 0;
    // The callback holds a reference to the counter, which therefore has to be declared before the
    // object that may call it.
    DesktopNotifications notifications(bus.connect(QStringLiteral("app")),
                                       [&](const QString&, const QString&) { ++fallbacks; });
    QSignalSpy delivered(&notifications, &DesktopNotifications::delivered);
    MemoryDefaultsStore store;
    LimitAlerts alerts(store);
    const double resets = now + 3600;
    // Start-up at 96%: one notification, for the highest threshold crossed.
    // Then the window resets, and the weekly limit (another topic) warns.
    struct Cycle {
        std::vector<UsageSnapshot> snapshots;
        double at;
    };
    // Five reports make four notifications: 96% and 100% are each told once, their repeats give
    // nothing, and the last report gives two, the reset of the short window and the warning at 81%
    // of the week.
    const std::vector<Cycle> cycles = {
        {{codex(96, resets)}, now},
        {{codex(96, resets)}, now + 5},
        {{codex(100, resets)}, now + 10},
        {{codex(100, resets)}, now + 15},
        {{codex(0, -1, 81, now + 86400, resets + 1)}, resets + 1},
    };
    qsizetype sent = 0;
    // Waiting after each alert matters for more than timing. It runs the event loop, which the
    // service in this same thread needs to receive the call, and it lets the returned id arrive
    // before the next alert on the same topic has to name it.
    for (const auto& cycle : cycles) {
        for (const auto& alert : alerts.update(readout(cycle.snapshots, cycle.at))) {
            notifications.show(alert.summary(), alert.body(), alert.isUrgent(), alert.topic());
            ++sent;
        }
        // Each answer is in before the next cycle, as five seconds apart they are.
        QTRY_COMPARE(delivered.size(), sent);
    }
    QCOMPARE(fallbacks, 0);
    QCOMPARE(delivered.at(0).at(0).toBool(), true);
    struct Expected {
        const char* summary;
        int urgency;
        uint replaces;
    };
    // A replaces value of 0 asks for a new notification. The three alerts about the short window
    // form a chain, 0, then 101, then 102, each replacing the one before; the weekly alert has its
    // own topic and so starts at 0 again. Urgency 2 is critical and 1 is normal in the desktop
    // notification protocol.
    const std::vector<Expected> expected = {
        {"Codex: 4% of the 5-hour limit left", 2, 0},
        {"Codex: 5-hour limit reached", 2, 101},
        {"Codex: 5-hour limit has reset", 1, 102},
        {"Codex: 19% of the weekly limit left", 1, 0},
    };
    // Compared first, because a failure ends the test here and the loop then cannot index past the
    // end.
    QCOMPARE(service.received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        QCOMPARE(service.received[i].app, QStringLiteral("Kelvara"));
        QCOMPARE(service.received[i].summary, QString::fromUtf8(expected[i].summary));
        QCOMPARE(service.received[i].urgency, expected[i].urgency);
        QCOMPARE(service.received[i].replaces, expected[i].replaces);
    }
    // Only the start is compared; the exact clock time is covered by the test of the texts.
    QVERIFY(service.received[1].body.startsWith(QStringLiteral("Resets at ")));
}

void LimitNotificationTests::withoutAServiceTheFallbackShowsTheText() {
    SessionBus bus;
    if (!bus.isRunning())
        QSKIP("dbus-daemon is not installed");
    QStringList shown;
    // The bus works but nothing here claims the notification name on it, so the text has to come
    // back through the fallback. The bar keeps summary and body apart in the recorded string.
    DesktopNotifications onEmptyBus(
        bus.connect(QStringLiteral("app")),
        [&](const QString& summary, const QString& body) { shown << summary + u'|' + body; });
    onEmptyBus.show(QStringLiteral("Codex: 5-hour limit reached"), QStringLiteral("Resets."), true);
    // The failure comes back from the bus as an answer, so the fallback may run only after show
    // has returned.
    QTRY_COMPARE(shown.size(), 1);
    QCOMPARE(shown.first(), QStringLiteral("Codex: 5-hour limit reached|Resets."));

    // Naming a connection that was never opened gives a disconnected QDBusConnection, which stands
    // for a session with no bus at all.
    DesktopNotifications noBus(QDBusConnection(QStringLiteral("never connected")),
                               [&](const QString& summary, const QString&) { shown << summary; });
    noBus.show(QStringLiteral("x"), QStringLiteral("y"), false);
    // Checked without waiting: with no connection the fallback has to run inside show itself.
    QCOMPARE(shown.size(), 2);
}

// Needs no display, since only a core application is created. The moc file is included below
// because the Q_OBJECT classes are defined in this source file and not in a header.
QTEST_GUILESS_MAIN(LimitNotificationTests)
#include "LimitNotificationTests.moc"
