/*
 * Runs an AppModel through whole cycles and meter updates over a temporary home, an in-memory
 * settings store and a replaceable device search, and checks what it publishes. Fixture hands out
 * the dependencies as lambdas that point back into it, so it is declared before the model and must
 * outlive it. Work finishes on other threads, so a test asks for a cycle and then lets the event
 * loop run through a QTRY macro until a state or callback arrives. Gate freezes an update inside
 * its device search, and PtyRom plays the chip for a complete flash.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJSEngine>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "AppModel.hpp"
#include "ClaudeLimits.hpp"
#include "FakeLoginItem.hpp"
#include "MemoryDefaultsStore.hpp"
#include "Printing.hpp"
#include "PseudoTerminal.hpp"
#include "SimulatedRom.hpp"
#include "SnapshotFields.hpp"
#include "TestFirmware.hpp"

using namespace kelvara;
using kelvara::test::FakeLoginItem;
using kelvara::test::MemoryDefaultsStore;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

namespace {

// 2025-11-29T16:00:00Z: every cycle of a test sees the same moment unless it says otherwise.
constexpr double testNow = 1764432000;

// Creates the folders on the way. The default mode empties an existing file first, while Append
// adds to it, as a growing session log does. QVERIFY returns only from this helper: a failed open
// marks the test as failed, but the caller goes on.
void writeRaw(const QString& path, const QByteArray& bytes,
              QIODevice::OpenMode mode = QIODevice::WriteOnly) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(mode));
    file.write(bytes);
}

// One assistant record of 3 + 100 + 200 = 303 tokens plus `output`, so an output of 50 makes the
// 353 that the history tests expect. The first arg call fills both uses of %1 and the %2 in one
// pass, which leaves %3 for the number. The newline completes the record, so that lines can be
// appended one after another.
QByteArray claudeLine(const char* id, const char* time, int output) {
    return QStringLiteral(
               R"({"parentUuid":"p","isSidechain":false,"userType":"external","cwd":"/src/proj",)"
               R"("sessionId":"a7da6a22-facc-4fcd-8bab-f83c87862004","version":"2.0.55",)"
               R"("message":{"model":"claude-opus-4-5-20251101","id":"%1","type":"message",)"
               R"("role":"assistant","content":[],"usage":{"input_tokens":3,)"
               R"("cache_creation_input_tokens":100,"cache_read_input_tokens":200,)"
               R"("output_tokens":%3}},"requestId":"req_%1","type":"assistant",)"
               R"("uuid":"u","timestamp":"%2"})"
               "\n")
        .arg(id, time)
        .arg(output)
        .toUtf8();
}

// The total includes the 10 output tokens, so a total of 1000 is written as 990 in and 10 out. The
// running total and the last usage are equal, as for the first event of a session.
QByteArray codexLine(const char* time, int total) {
    return QStringLiteral(
               R"({"timestamp":"%1","type":"event_msg","payload":{"type":"token_count","info":)"
               R"({"total_token_usage":{"input_tokens":%2,"cached_input_tokens":0,)"
               R"("output_tokens":10,"reasoning_output_tokens":0,"total_tokens":%3},)"
               R"("last_token_usage":{"input_tokens":%2,"cached_input_tokens":0,)"
               R"("output_tokens":10,"reasoning_output_tokens":0,"total_tokens":%3},)"
               R"("model_context_window":258400},"rate_limits":null}})"
               "\n")
        .arg(time)
        .arg(total - 10)
        .arg(total)
        .toUtf8();
}

// A carried firmware image: the chip's magic byte, then the build marker.
QByteArray firmwareBytes(int build, int size = 4096) {
    // Filled with 0xff, as erased flash reads.
    QByteArray bytes(size, '\xff');
    bytes[0] = '\xe9';
    // The zero byte ends the number. For build 42 the marker is 12 + 2 + 1 = 15 bytes long, and
    // replacing just as many bytes keeps the image at `size`.
    const QByteArray marker = "KV-FW-BUILD:" + QByteArray::number(build) + '\0';
    bytes.replace(64, marker.size(), marker);
    return bytes;
}

// Lets a test hold the link inside its device search, so an update or a cycle stays
// in progress until the test says so.
class Gate {
public:
    // Counts its caller before blocking and wakes hasWaiter, which shares the condition variable.
    // The wait tests `open_` itself, so a caller that comes after open() passes straight through.
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Opening is for good and may be repeated: tests open the gate by hand and once more from a
    // scope guard.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // False after the timeout, so a search that never comes fails the test instead of hanging it.
    bool hasWaiter(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Never counted down, so it tells whether anyone has arrived at all, not how many are waiting
    // now.
    int waiting_ = 0;
    bool open_ = false;
};

// The meter's chip waiting in its ROM boot loader behind a pseudo-terminal: the far end of
// a real flash through the link's serial port.
class PtyRom {
public:
    // The ROM is put into its boot loader before the thread starts, because from then on the
    // thread uses it without a lock.
    explicit PtyRom(SimulatedRom::Faults faults = {}) : rom_(faults) {
        rom_.holdInReset();
        rom_.startBootLoader();
        thread_ = std::thread([this] { run(); });
    }
    ~PtyRom() { stop(); }

    const std::string& path() const { return terminal_.path(); }
    // Sets the flag, then joins. The join is also what makes the thread's last writes to the ROM
    // visible to the caller. joinable() allows a second call, which comes from the destructor when
    // the test has already stopped the chip.
    void stop() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Only once stopped.
    const SimulatedRom& rom() const { return rom_; }

private:
    void run() {
        while (!stopping_) {
            // The timeout bounds how long stop() waits on an idle line: the flag is looked at
            // again at least every 20 ms or so.
            if (!terminal_.waitReadable(20ms))
                continue;
            const std::string input = terminal_.readAvailable();
            // Input arrives in whatever pieces the terminal delivers, so a piece may draw no reply
            // yet.
            const Bytes reply = rom_.input(Bytes(input.begin(), input.end()));
            if (!reply.empty())
                terminal_.write(std::string(reply.begin(), reply.end()), &stopping_);
        }
    }

    test::PseudoTerminal terminal_;
    SimulatedRom rom_;
    // Set by the test's thread while run() reads it, hence atomic.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The model's surroundings: a home folder, an in-memory store, a fake login item, a clock
// that marks the start of every cycle, and a device search that is counted.
struct Fixture {
    QTemporaryDir home;
    QTemporaryDir state;  // the history of usage
    // Each model made from this fixture shares the store, so a second model starts with the
    // settings the first one left.
    std::shared_ptr<MemoryDefaultsStore> defaults = std::make_shared<MemoryDefaultsStore>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::vector<Clock::time_point> cycleStarts;  // GUI thread only
    // Atomic because the search runs on the link's thread while the test reads the count.
    std::atomic<int> searches{0};
    // Looked up at each search, so a test may replace it after dependencies() was called. There is
    // no lock around it: replace it before a search can be running.
    std::function<std::optional<std::string>()> findDevice = [] { return std::nullopt; };
    std::optional<std::filesystem::path> firmware;
    // A minute, so that the loop adds no cycle of its own to a test that calls refresh() or
    // start() and then counts.
    std::chrono::milliseconds loopInterval{60'000};
    std::chrono::milliseconds updatePause{50};

    // Names a file that is not there, so a test carries no firmware until it calls carryFirmware()
    // or writes an image itself.
    Fixture() { firmware = (home.path() + "/no-firmware.bin").toStdString(); }

    QString path(const QString& relative) const { return home.filePath(relative); }
    std::filesystem::path historyFile() const {
        return state.filePath("history.sqlite3").toStdString();
    }

    // The default time is an hour before testNow. The message id is fixed, so a test that needs a
    // second message writes its own line with another id.
    void addClaudeCode(const char* time = "2025-11-29T15:00:00.000Z") {
        writeRaw(path(".claude/projects/proj/session.jsonl"), claudeLine("msg_01", time, 50),
                 QIODevice::Append);
    }
    // The default time is ten minutes before testNow and later than Claude Code's, which makes
    // Codex the tool that was active last.
    void addCodex(const char* time = "2025-11-29T15:50:00.000Z") {
        writeRaw(path(".codex/sessions/2025/11/29/"
                      "rollout-2025-11-29T15-00-00-019aad50-a7e6-7422-b7a8-0b384290624f.jsonl"),
                 codexLine(time, 1000), QIODevice::Append);
    }
    // Call it before dependencies(), which copies the path.
    void carryFirmware(int build) {
        writeRaw(path("meter-firmware.bin"), firmwareBytes(build));
        firmware = path("meter-firmware.bin").toStdString();
    }

    // Can be called again for another model over the same home, store and history; the tests use
    // that to play a second run of the app.
    AppModel::Dependencies dependencies() {
        AppModel::Dependencies d;
        d.home = home.path().toStdString();
        d.claudeLimitsFile = path("state/kelvara/claude-limits.json").toStdString();
        d.calendar = &Calendar::utc;
        d.findDevice = [this] {
            // Counted before the search itself runs, so a search sees its own number: inside the
            // first one `searches` is 1. Tests rely on that to treat the update's search
            // differently from the ones after it.
            ++searches;
            return findDevice();
        };
        d.defaults = defaults;
        d.loginItem = loginItem;
        d.clock = [this] {
            // A reading of the clock stands for the start of a cycle. The tests compare the size
            // of this list with the number of cycles, so the model must read the clock once per
            // cycle, as its first step.
            cycleStarts.push_back(Clock::now());
            return testNow;
        };
        d.loopInterval = loopInterval;
        d.updatePause = updatePause;
        d.firmware = firmware;
        d.historyFile = historyFile();
        return d;
    }
};

// An empty name when nothing is published, so a comparison fails instead of reading the front of
// an empty list.
QString firstTool(const AppModel& model) {
    const auto& tools = model.readout().tools;
    return tools.empty() ? QString() : QString::fromLatin1(tools.front().snapshot.tool.rawValue());
}

// The card of `tool` as the views receive it.
ToolReadoutValue cardOf(const AppModel& model, const char* tool) {
    for (const QVariant& card : model.cards()) {
        if (card.value<ToolReadoutValue>().tool() == QLatin1String(tool))
            return card.value<ToolReadoutValue>();
    }
    // A default value when the tool has no card, so the checks on it fail with a readable
    // difference.
    return {};
}

}  // namespace

// QtTest calls a slot ending in _data first and then runs the slot of the same name once for each
// row. Every test makes its own Fixture, so none depends on the order.
class AppModelTests : public QObject {
    Q_OBJECT

private slots:
    void constructionReadsAndWritesNothing();
    void levelsFollowTheThresholdsAndTheFiguresSayWhenTheyAreFrom();
    void handEditsOfTheSettingsFileApplyAtOnce();
    void aToolInstalledWhileRunningAppears();
    void startTwiceRunsOneLoop();
    void nextCycleStartsAnIntervalAfterThePreviousEnded();
    void cyclePublishesSnapshotsInHomeOrder_data();
    void cyclePublishesSnapshotsInHomeOrder();
    void unchangedCyclesNotifyNobody();
    void historyIsKeptOnlyWhileTheSettingIsOn();
    void forgetHistoryClearsItAndSaysSo();
    void anUnusableHistoryIsToldOnce();
    void launchAtLogin_data();
    void launchAtLogin();
    void meterFlags_data();
    void meterFlags();
    void testPatternReportsAndRefreshesStatus();
    void updateWithoutFirmwareDoesNothing();
    void refreshStandsStillWhileUpdating();
    void progressCountsOnlyWhileUpdating();
    void anUpdateEndsWithTheMetersGreeting();
    void updateFlashesThroughTheLink_data();
    void updateFlashesThroughTheLink();
    void claudeCodeLimitsFromItsStatusLine();
    void quitDuringTheFirstReadIsQuick();
};

void AppModelTests::constructionReadsAndWritesNothing() {
    Fixture fixture;
    fixture.addCodex();
    fixture.loginItem->status_ = LoginItem::Status::enabled;
    fixture.carryFirmware(42);
    // Everything up to the cycleStarts check must hold from construction alone, with no cycle run
    // and no event loop turned.
    AppModel model(fixture.dependencies());

    QCOMPARE(model.installedToolNames(), QStringList{"cx"});
    QCOMPARE(model.settings().shownToolNames(), QStringList{"cx"});
    QCOMPARE(model.settings().pinnedToolName(), QString("cx"));
    // Checked after the shown and pinned tools were read: both were worked out from what is
    // installed, and neither was stored as if the user had chosen it.
    QCOMPARE(fixture.defaults->writeCount(), 0);
    QVERIFY(model.launchesAtLogin());
    QCOMPARE(
        model.meterUpdateMap(),
        QVariantMap({{"state", "idle"}, {"progress", 0.0}, {"message", ""}, {"build", qint64(0)}}));
    QCOMPARE(model.bundledFirmwareBuild(), QVariant::fromValue(qint64(42)));
    QCOMPARE(
        model.meterMap(),
        QVariantMap(
            {{"connected", false}, {"port", ""}, {"firmware", qint64(0)}, {"build", qint64(0)}}));
    QVERIFY(!model.hasLoaded());
    QVERIFY(model.cards().isEmpty());
    QVERIFY(fixture.cycleStarts.empty());  // nothing runs before start()

    // No file, or one that is not an image: nothing carried, and nothing to update.
    writeRaw(fixture.path("meter-firmware.bin"), "not an image");
    const AppModel withoutImage(fixture.dependencies());
    QVERIFY(withoutImage.bundledFirmwareBuild().isNull());
}

void AppModelTests::aToolInstalledWhileRunningAppears() {
    Fixture fixture;
    fixture.addClaudeCode();
    AppModel model(fixture.dependencies());
    QSignalSpy installed(&model, &ViewModel::installedToolsChanged);
    model.refresh();
    QTRY_VERIFY(model.hasLoaded());
    QCOMPARE(model.installedToolNames(), QStringList{"cc"});
    // Claude Code was already known at construction, so the first cycle has no change to tell.
    QCOMPARE(installed.count(), 0);

    fixture.addCodex();
    model.refresh();
    QTRY_COMPARE(model.installedToolNames(), QStringList({"cc", "cx"}));
    QCOMPARE(installed.count(), 1);
    // A tool that turns up later is shown without the user having to choose it.
    QCOMPARE(model.settings().shownToolNames(), QStringList({"cc", "cx"}));
    // Asks for one more cycle, so that the check for two snapshots does not depend on the
    // discovering cycle having read the new tool too.
    model.refresh();
    QTRY_COMPARE(model.snapshots().size(), std::size_t(2));
}

void AppModelTests::startTwiceRunsOneLoop() {
    Fixture fixture;
    fixture.loopInterval = 100ms;
    AppModel model(fixture.dependencies());
    model.start();
    model.start();
    // No event loop has run since start(), so the first cycle must have begun inside the call, and
    // the second call must have added none.
    QCOMPARE(fixture.cycleStarts.size(), std::size_t(1));  // the first cycle runs at once
    QTRY_VERIFY_WITH_TIMEOUT(fixture.cycleStarts.size() >= 4, 10000);
    QVERIFY(model.hasLoaded());
    // A second loop would start cycles in between: no two starts may come closer than
    // the interval.
    for (std::size_t i = 1; i < fixture.cycleStarts.size(); ++i) {
        // Five milliseconds of slack below the 100 ms interval. Two loops side by side would show
        // up as gaps far shorter than that.
        QVERIFY(fixture.cycleStarts[i] - fixture.cycleStarts[i - 1] >= 95ms);
    }
}

void AppModelTests::nextCycleStartsAnIntervalAfterThePreviousEnded() {
    Fixture fixture;
    fixture.loopInterval = 100ms;
    // Guards `searchesEnded`, which the link's thread fills and the test's thread reads.
    std::mutex mutex;
    std::vector<Clock::time_point> searchesEnded;
    // Every cycle's meter search takes 250 ms, longer than the interval: a loop that ran
    // on a fixed period would start the next cycle before this one ended.
    fixture.findDevice = [&]() -> std::optional<std::string> {
        std::this_thread::sleep_for(250ms);
        std::lock_guard lock(mutex);
        searchesEnded.push_back(Clock::now());
        return std::nullopt;
    };
    AppModel model(fixture.dependencies());
    model.start();
    QTRY_VERIFY_WITH_TIMEOUT(fixture.cycleStarts.size() >= 3, 10000);
    // Held to the end of the test, so a search that finishes during the checks cannot move the
    // list while it is being read.
    std::lock_guard lock(mutex);
    // No cycle may start before the previous one's search has ended.
    QVERIFY(searchesEnded.size() + 1 >= fixture.cycleStarts.size());
    for (std::size_t i = 1; i < fixture.cycleStarts.size(); ++i) {
        // Start i is set against the end of search i - 1. On a fixed 100 ms period the second
        // start would come at 100 ms while the first search ends at 250 ms, a pause of about -150
        // ms.
        const auto pause = fixture.cycleStarts[i] - searchesEnded[i - 1];
        QVERIFY2(
            pause >= 98ms,
            qPrintable(
                QString("cycle %1 started %2 ms after the previous one's search")
                    .arg(i)
                    .arg(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count())));
    }
}

void AppModelTests::cyclePublishesSnapshotsInHomeOrder_data() {
    QTest::addColumn<bool>("follows");
    QTest::addColumn<QString>("pinned");
    QTest::addColumn<QString>("first");
    // Codex was active last, Claude Code earlier.
    QTest::newRow("pinned Claude Code") << false << "cc"
                                        << "cc";
    QTest::newRow("pinned Codex") << false << "cx"
                                  << "cx";
    // The telling row: the pin says Claude Code, last active at 15:00, but Codex was active at
    // 15:50 and comes first because following is on.
    QTest::newRow("following ignores the pin") << true << "cc"
                                               << "cx";
}

void AppModelTests::cyclePublishesSnapshotsInHomeOrder() {
    QFETCH(bool, follows);
    QFETCH(QString, pinned);
    Fixture fixture;
    fixture.addClaudeCode("2025-11-29T15:00:00.000Z");
    fixture.addCodex("2025-11-29T15:50:00.000Z");
    // Stored before the model exists, as an earlier run of the app would have left them.
    fixture.defaults->setBoolean("followsActiveTool", follows);
    fixture.defaults->setString("pinnedTool", pinned);
    AppModel model(fixture.dependencies());

    model.refresh();
    // The first tool read may be shown alone for a moment while the other is read.
    QTRY_VERIFY(model.hasLoaded());
    // hasLoaded alone is not enough, since it can turn true with a single tool read.
    QTRY_COMPARE(model.snapshots().size(), std::size_t(2));
    QTEST(firstTool(model), "first");

    // The cards follow the same order.
    QCOMPARE(model.cards().size(), 2);
    QCOMPARE(model.cards().first().value<ToolReadoutValue>().tool(), firstTool(model));
    const ToolReadoutValue codex = cardOf(model, "cx");
    QCOMPARE(codex.displayName(), QString("Codex"));
    QCOMPARE(codex.lifetimeTokens(), 1000.0);
    // 15:50 is 600 seconds before the 16:00 that the clock reports.
    QCOMPARE(codex.lastActivity().toDouble(), testNow - 600);
    // The log line carries null rate limits, so there is no limit to show and none that could
    // raise the severity.
    QVERIFY(!codex.hasFiveHourLimit());
    QCOMPARE(codex.severity(), QString("normal"));
    // Seven days ending today. The calendar is UTC, so the event falls into the last one whatever
    // the time zone of the machine.
    QCOMPARE(codex.days().size(), 7);
    QCOMPARE(codex.days().last().toDouble(), 1000.0);
}

void AppModelTests::levelsFollowTheThresholdsAndTheFiguresSayWhenTheyAreFrom() {
    Fixture fixture;
    QByteArray line = codexLine("2025-11-29T15:50:00.000Z", 1000);
    // Swaps the null for a five-hour window (300 minutes) that is 85 percent used and resets an
    // hour after testNow, so it is still running.
    line.replace(R"("rate_limits":null)",
                 QStringLiteral(R"("rate_limits":{"primary":{"used_percent":85.0,)"
                                R"("window_minutes":300,"resets_at":%1},"secondary":null})")
                     .arg(qint64(testNow) + 3600)
                     .toUtf8());
    writeRaw(fixture.path(".codex/sessions/2025/11/29/"
                          "rollout-2025-11-29T15-00-00-019aad50-a7e6-7422-b7a8-"
                          "0b384290624f.jsonl"),
             line);
    AppModel model(fixture.dependencies());
    // Zero stands for "no cycle yet".
    QCOMPARE(model.lastUpdated(), 0.0);
    model.refresh();
    QTRY_VERIFY(model.hasLoaded());
    // 85 lies above the default warning threshold of 80.
    QCOMPARE(cardOf(model, "cx").fiveHourLimit().severity(), QString("warning"));
    QCOMPARE(model.lastUpdated(), testNow);
    QVERIFY(!model.lastRefreshFailed());

    QSignalSpy published(&model, &ViewModel::readoutChanged);
    // 85 is now below the warning threshold of 90. No cycle runs in between: the level is worked
    // out again from the figures already held, and changing both thresholds in one call publishes
    // once, before the call returns.
    model.settings().setThresholds(90, 99);
    QCOMPARE(published.size(), 1);
    const ToolReadoutValue codex = cardOf(model, "cx");
    QCOMPARE(codex.fiveHourLimit().severity(), QString("normal"));
    QCOMPARE(codex.severity(), QString("normal"));
}

// Thresholds edited by hand in the settings file apply at once, also when an editor saves by
// replacing the file; a half-written edit changes nothing.
void AppModelTests::handEditsOfTheSettingsFileApplyAtOnce() {
    Fixture fixture;
    fixture.addCodex();
    const QString file = fixture.path("config/defaults.json");
    QDir().mkpath(fixture.path("config"));
    // The real file store instead of the one in memory, because the test is about changes made to
    // the file behind the model's back.
    auto store = std::make_shared<JsonFileDefaultsStore>(file);
    store->setObject(QStringLiteral("didFinishSetup"), true);
    // Leaves the file as the only store the model could be using.
    fixture.defaults = nullptr;
    AppModel::Dependencies dependencies = fixture.dependencies();
    dependencies.defaults = store;
    AppModel model(std::move(dependencies));
    QCOMPARE(model.settings().warningThreshold(), 80.0);

    writeRaw(file, R"({"didFinishSetup": true, "warningThreshold": 60, "criticalThreshold": 90})");
    QTRY_COMPARE(model.settings().warningThreshold(), 60.0);
    QCOMPARE(model.settings().criticalThreshold(), 90.0);

    writeRaw(file, R"({"didFinishSetup": true, "warningThr)");
    // Nothing is expected to happen, so there is no condition to wait for; the pause gives a wrong
    // reaction time to show.
    QTest::qWait(300);
    // The text breaks off inside a key and is not valid JSON, so the last values that could be
    // read stay, rather than falling back to the default of 80.
    QCOMPARE(model.settings().warningThreshold(), 60.0);

    // Saved as an editor does: a new file renamed over the old one.
    writeRaw(file + ".new", R"({"warningThreshold": 70, "criticalThreshold": 97})");
    // The rename puts another file under the same name. A watch bound to the old file alone would
    // see this save as a removal and miss the later ones.
    QVERIFY(std::rename((file + ".new").toLocal8Bit().constData(),
                        file.toLocal8Bit().constData()) == 0);
    QTRY_COMPARE(model.settings().warningThreshold(), 70.0);
    QCOMPARE(model.settings().criticalThreshold(), 97.0);
}

void AppModelTests::unchangedCyclesNotifyNobody() {
    Fixture fixture;
    fixture.addClaudeCode();
    AppModel model(fixture.dependencies());
    QSignalSpy snapshots(&model, &AppModel::readoutChanged);
    QSignalSpy meter(&model, &AppModel::meterChanged);
    QSignalSpy loaded(&model, &AppModel::hasLoadedChanged);

    for (int cycle = 1; cycle <= 3; ++cycle) {
        bool ended = false;
        // The callback marks the end of the cycle. It is needed because a cycle that changes
        // nothing gives no signal to wait for.
        model.refresh([&] { ended = true; });
        QTRY_VERIFY(ended);
    }
    // Only the first of the three cycles brought something new.
    QCOMPARE(snapshots.count(), 1);
    QCOMPARE(loaded.count(), 1);
    QCOMPARE(meter.count(), 0);  // not found throughout

    writeRaw(fixture.path(".claude/projects/proj/session.jsonl"),
             claudeLine("msg_02", "2025-11-29T15:30:00.000Z", 70), QIODevice::Append);
    bool ended = false;
    model.refresh([&] { ended = true; });
    QTRY_VERIFY(ended);
    QCOMPARE(snapshots.count(), 2);
    // Two messages with different ids, both counted: 303 + 50 and 303 + 70 make 726.
    QCOMPARE(model.snapshots().front().lifetimeTokens, 2 * 303 + 50 + 70);
}

namespace {

qint64 claudeLifetime(const AppModel& model) {
    for (const ToolReadout& tool : model.readout().tools) {
        if (tool.snapshot.tool == ToolID::claudeCode)
            return tool.snapshot.lifetimeTokens;
    }
    // Tells a tool that is not published apart from one that is published with no tokens, which
    // the history tests expect as 0.
    return -1;
}

// Runs a cycle and waits for its figures.
void cycle(AppModel& model) {
    bool done = false;
    // The callback comes at the end of the cycle, so the figures checked after this helper belong
    // to a finished cycle.
    model.refresh([&done] { done = true; });
    QTRY_VERIFY(done);
}

// A run that stores the log, then the log is deleted: what the next run knows of it comes
// from the history alone (a running engine keeps what it has read).
void storeAndDeleteTheLog(Fixture& fixture) {
    fixture.addClaudeCode();
    {
        // The scope ends this model, and its engine with it, before the log is deleted; otherwise
        // it would still hold the figures in memory.
        AppModel first(fixture.dependencies());
        cycle(first);
        QCOMPARE(claudeLifetime(first), 353);
    }
    QVERIFY(std::filesystem::exists(fixture.historyFile()));
    QVERIFY(QFile::remove(fixture.path(".claude/projects/proj/session.jsonl")));
}

}  // namespace

void AppModelTests::historyIsKeptOnlyWhileTheSettingIsOn() {
    Fixture fixture;
    storeAndDeleteTheLog(fixture);
    AppModel model(fixture.dependencies());
    QVERIFY(model.settings().keepsUsageHistory());
    cycle(model);
    QCOMPARE(claudeLifetime(model), 353);

    model.settings().setKeepsUsageHistory(false);
    QCOMPARE(fixture.defaults->boolean(AppSettings::keepsUsageHistoryKey), false);
    cycle(model);
    // With the log gone and the history off there is nothing left to count. It is 0 and not -1, so
    // the tool is still published.
    QCOMPARE(claudeLifetime(model), 0);
    model.settings().setKeepsUsageHistory(true);
    cycle(model);
    // Switching the history off only stopped its use: the stored days were kept and count again.
    QCOMPARE(claudeLifetime(model), 353);
    QCOMPARE(model.historyNotice(), QString());

    // Off from the start: no file is made.
    Fixture off;
    // A fixture of its own, because the first one already has a history file that would hide the
    // one this part must not find.
    off.addClaudeCode();
    off.defaults->setBoolean(AppSettings::keepsUsageHistoryKey, false);
    AppModel withoutHistory(off.dependencies());
    cycle(withoutHistory);
    QCOMPARE(claudeLifetime(withoutHistory), 353);
    QVERIFY(!std::filesystem::exists(off.historyFile()));
}

void AppModelTests::forgetHistoryClearsItAndSaysSo() {
    Fixture fixture;
    storeAndDeleteTheLog(fixture);
    AppModel model(fixture.dependencies());
    cycle(model);
    QCOMPARE(claudeLifetime(model), 353);

    QSignalSpy notice(&model, &AppModel::historyNoticeChanged);
    model.forgetHistory();
    QTRY_COMPARE(model.historyNotice(), QString("The history of your usage was forgotten."));
    // The test asks for no refresh here; forgetting must bring the new figures by itself.
    QTRY_COMPARE(claudeLifetime(model), 0);  // the figures follow at once
    QCOMPARE(notice.count(), 1);
    // Reads the file itself and not the model, so days that were merely hidden would be found.
    QCOMPARE(HistoryStore::days(fixture.historyFile(), "", ""), std::vector<HistoryStore::Day>{});
}

void AppModelTests::anUnusableHistoryIsToldOnce() {
    Fixture fixture;
    fixture.addClaudeCode();
    // 5000 letters where a database should be: the file exists but cannot be opened as one.
    writeRaw(QString::fromStdString(fixture.historyFile().native()), QByteArray(5000, 'z'));
    AppModel model(fixture.dependencies());
    QSignalSpy notice(&model, &AppModel::historyNoticeChanged);
    cycle(model);
    // The log is still there, so a broken history costs none of the figures that can be read from
    // it.
    QCOMPARE(claudeLifetime(model), 353);
    // Waited for, since the notice may reach the model after the cycle's callback.
    QTRY_COMPARE(notice.count(), 1);
    QVERIFY2(model.historyNotice().contains("history.sqlite3.corrupt"),
             qPrintable(model.historyNotice()));
    cycle(model);
    cycle(model);
    // Leaves time for a late second notice, which would otherwise arrive after the count was
    // checked.
    QTest::qWait(50);
    QCOMPARE(notice.count(), 1);
}

void AppModelTests::launchAtLogin_data() {
    // The platform's refusal in its own words; an empty text means that registering succeeds.
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("registered") << "" << true;
    QTest::newRow("refused") << "Operation not permitted" << false;
}

void AppModelTests::launchAtLogin() {
    QFETCH(QString, failure);
    QFETCH(bool, enabled);
    Fixture fixture;
    if (!failure.isEmpty())
        fixture.loginItem->failure = failure;
    AppModel model(fixture.dependencies());
    QSignalSpy switched(&model, &AppModel::launchesAtLoginChanged);
    QSignalSpy errors(&model, &AppModel::launchAtLoginErrorChanged);

    // Called by name through the meta-object, as QML does, so the test also fails if the method
    // stops being invokable.
    QVERIFY(QMetaObject::invokeMethod(&model, "setLaunchesAtLogin", Q_ARG(bool, true)));
    QCOMPARE(fixture.loginItem->registerCalls, 1);
    QCOMPARE(model.launchesAtLogin(), enabled);
    // After a refusal the switch never moved, so there is no change to tell.
    QCOMPARE(switched.count(), enabled ? 1 : 0);
    QCOMPARE(model.launchAtLoginErrorText(), failure);
    QCOMPARE(model.launchAtLoginError().has_value(), !failure.isEmpty());
    QCOMPARE(errors.count(), failure.isEmpty() ? 0 : 1);

    // Switching off once the platform cooperates clears any earlier error.
    fixture.loginItem->failure.reset();
    model.setLaunchesAtLogin(false);
    QCOMPARE(fixture.loginItem->unregisterCalls, 1);
    QVERIFY(!model.launchesAtLogin());
    QVERIFY(!model.launchAtLoginError());
    // In the refused row the first signal is the error appearing and the second is it being
    // cleared; in the other row there was never an error.
    QCOMPARE(errors.count(), failure.isEmpty() ? 0 : 2);
}

void AppModelTests::meterFlags_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("carried");
    QTest::addColumn<qint64>("firmware");
    // Silent means that the meter speaks version 1 while the app carries firmware. Without carried
    // firmware the same meter is not called silent.
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("updateAvailable");
    // The carried firmware, when there is one, is build 7.
    QTest::newRow("version 1, carried") << "KV-METER v=1 fw=3\n"
                                        << true << qint64(1) << true << false;
    QTest::newRow("version 1, none carried") << "KV-METER v=1 fw=3\n"
                                             << false << qint64(1) << false << false;
    QTest::newRow("version 2, older build") << "KV-METER v=2 fw=5\n"
                                            << true << qint64(2) << false << true;
    // The carried build must be greater: 7 against 5 offers an update, 7 against 7 does not. For a
    // version 1 meter none is offered, although its build 3 is older too.
    QTest::newRow("version 2, same build") << "KV-METER v=2 fw=7\n"
                                           << true << qint64(2) << false << false;
    QTest::newRow("version 2, older, none carried") << "KV-METER v=2 fw=5\n"
                                                    << false << qint64(2) << false << false;
}

void AppModelTests::meterFlags() {
    QFETCH(QString, answer);
    QFETCH(bool, carried);
    test::TestMeter meter(test::TestMeter::answering(answer.toStdString()));
    Fixture fixture;
    if (carried)
        fixture.carryFirmware(7);
    fixture.findDevice = [&] { return std::optional(meter.path()); };
    AppModel model(fixture.dependencies());
    QSignalSpy changes(&model, &AppModel::meterChanged);

    model.refresh();
    QTRY_VERIFY_WITH_TIMEOUT(model.hasLoaded(), 10000);
    // One signal for the step from not found to connected, with port, version and build arriving
    // together.
    QCOMPARE(changes.count(), 1);
    const QVariantMap status = model.meterMap();
    QCOMPARE(status.value("connected").toBool(), true);
    QCOMPARE(status.value("port").toString(), QString::fromStdString(meter.path()));
    QTEST(status.value("firmware").toLongLong(), "firmware");
    // Read by property name, as the views do.
    QTEST(model.property("meterIsSilent").toBool(), "silent");
    QTEST(model.property("updateAvailable").toBool(), "updateAvailable");
}

void AppModelTests::testPatternReportsAndRefreshesStatus() {
    test::TestMeter meter(test::TestMeter::answering("KV-METER v=2 fw=5\n"));
    Fixture fixture;
    // Written by the test and read in the search on the link's thread.
    std::atomic<bool> plugged{false};
    fixture.findDevice = [&]() -> std::optional<std::string> {
        if (!plugged)
            return std::nullopt;
        return meter.path();
    };
    AppModel model(fixture.dependencies());
    QJSEngine js;
    js.globalObject().setProperty("results", js.newArray());
    // The callback a view would pass: it keeps the flag it receives, so the number of calls and
    // their results can be checked afterwards.
    const QJSValue record = js.evaluate("(function (written) { results.push(written); })");

    model.showTestPattern(record);
    QTRY_COMPARE(js.evaluate("results.length").toInt(), 1);
    QCOMPARE(js.evaluate("results[0]").toBool(), false);
    QVERIFY(!model.meter().isConnected());

    plugged = true;  // the link reads it on its own thread, but only after this call
    QVERIFY(QMetaObject::invokeMethod(&model, "showTestPattern", Q_ARG(QJSValue, record)));
    QTRY_COMPARE_WITH_TIMEOUT(js.evaluate("results.length").toInt(), 2, 10000);
    QCOMPARE(js.evaluate("results[1]").toBool(), true);
    // No cycle has run, so the status comes from the test pattern's own exchange with the meter.
    QCOMPARE(model.meter(), MeterStatus::connected(meter.path(), 2, 5));
    QVERIFY(meter.waitUntil(
        [](const auto& lines) { return !lines.empty() && lines.back().text == "KV! test=1\n"; },
        5s));

    model.showTestPattern(QJSValue());  // no callback: nothing to call, nothing breaks
    bool done = false;
    // The overload for C++ callers, which must call back as well.
    model.showTestPattern([&](bool) { done = true; });
    QTRY_VERIFY(done);
}

void AppModelTests::updateWithoutFirmwareDoesNothing() {
    Fixture fixture;
    AppModel model(fixture.dependencies());
    QSignalSpy changes(&model, &AppModel::meterUpdateChanged);
    model.updateMeter();
    QCOMPARE(model.meterUpdate(), MeterUpdate::idle());
    QCOMPARE(changes.count(), 0);
    // Long enough for a search to show if one had been queued.
    QTest::qWait(100);
    QCOMPARE(fixture.searches.load(), 0);  // the link was never asked
}

void AppModelTests::refreshStandsStillWhileUpdating() {
    Fixture fixture;
    fixture.addClaudeCode();
    fixture.carryFirmware(7);
    fixture.updatePause = 200ms;
    Gate gate;
    // The first device search is the update's: held until the test opens the gate, then
    // no meter is found.
    fixture.findDevice = [&]() -> std::optional<std::string> {
        // The count is raised before this runs, so 1 means the update's own search. The refresh
        // that follows it must pass, or it would never load.
        if (fixture.searches == 1)
            gate.wait();
        return std::nullopt;
    };
    AppModel model(fixture.dependencies());
    // A failed check must not leave the link waiting: the model's end joins its thread.
    const auto release = qScopeGuard([&] { gate.open(); });
    QSignalSpy snapshots(&model, &AppModel::readoutChanged);
    std::optional<Clock::time_point> failedAt;
    // The time is taken inside the signal, so the pause is measured from the moment of failure and
    // not from when the test noticed it.
    connect(&model, &AppModel::meterUpdateChanged, this, [&] {
        if (model.meterUpdate().phase == MeterUpdate::Phase::failed)
            failedAt = Clock::now();
    });

    model.updateMeter();
    QCOMPARE(model.meterUpdate(), MeterUpdate::updating(0));
    // From here the update is known to be inside its search and stays there, so the checks below
    // cannot race with its end.
    QVERIFY(gate.hasWaiter(5s));

    // Starts the loop during an update: its first cycle is skipped just like the refresh below.
    model.start();
    bool skippedEnded = false;
    model.refresh([&] { skippedEnded = true; });
    QVERIFY(skippedEnded);  // a skipped cycle ends at once
    model.updateMeter();    // a second request while one runs is ignored
    QTest::qWait(100);
    QVERIFY(fixture.cycleStarts.empty());
    QVERIFY(!model.hasLoaded());
    QCOMPARE(snapshots.count(), 0);

    gate.open();
    QTRY_COMPARE(model.meterUpdate(), MeterUpdate::failed("The meter isn't plugged in."));
    QCOMPARE(model.meterUpdateMap().value("message").toString(),
             QString("The meter isn't plugged in."));
    QTRY_VERIFY(model.hasLoaded());  // the refresh after the pause
    // One cycle only: neither start() nor the refresh that was skipped had been queued for later.
    QCOMPARE(fixture.cycleStarts.size(), std::size_t(1));
    QVERIFY(failedAt);
    // Ten milliseconds of slack below the pause of 200.
    QVERIFY(fixture.cycleStarts.front() - *failedAt >= 190ms);
    QCOMPARE(snapshots.count(), 1);
    QTest::qWait(100);
    QCOMPARE(fixture.searches.load(), 2);  // one update, one send: the second request left no trace
}

void AppModelTests::progressCountsOnlyWhileUpdating() {
    Fixture fixture;
    fixture.carryFirmware(7);
    Gate gate;
    fixture.findDevice = [&]() -> std::optional<std::string> {
        gate.wait();
        return std::nullopt;
    };
    AppModel model(fixture.dependencies());
    const auto release = qScopeGuard([&] { gate.open(); });
    // Taken before any update and used throughout, so the handler itself must look at the model's
    // state each time it is called.
    const auto report = model.progressHandler();

    report(0.5);  // before any update: dropped
    QTest::qWait(50);
    QCOMPARE(model.meterUpdate(), MeterUpdate::idle());

    model.updateMeter();
    QVERIFY(gate.hasWaiter(5s));
    // Reports from another thread, as the link does. The join proves only that the report was
    // made; the model takes it on its own thread, so the next line has to wait.
    std::thread([&] { report(0.25); }).join();
    QTRY_COMPARE(model.meterUpdate(), MeterUpdate::updating(0.25));
    QCOMPARE(model.meterUpdateMap().value("progress").toDouble(), 0.25);

    gate.open();
    QTRY_COMPARE(model.meterUpdate().phase, MeterUpdate::Phase::failed);
    std::thread([&] { report(0.75); }).join();  // late: the update has ended
    QTest::qWait(50);
    QCOMPARE(model.meterUpdate().phase, MeterUpdate::Phase::failed);
    // A failed update carries no progress, so the 0.25 it had reached is gone as well.
    QCOMPARE(model.meterUpdateMap().value("progress").toDouble(), 0.0);
}

// After the flash the meter restarts; only its next greeting ends the update, with the build
// it announced. Nothing else moves the other states.
void AppModelTests::anUpdateEndsWithTheMetersGreeting() {
    const MeterStatus gone = MeterStatus::notFound();
    const MeterStatus greeted = MeterStatus::connected("/dev/ttyACM0", 2, 9);
    // A meter that cannot be found is expected while it restarts and must not end the update.
    QCOMPARE(MeterUpdate::restarting().after(gone), MeterUpdate::restarting());
    QCOMPARE(MeterUpdate::restarting().after(greeted), MeterUpdate::finished(9));
    QVERIFY(MeterUpdate::restarting().isBusy());
    QVERIFY(!MeterUpdate::finished(9).isBusy());
    // A greeting is an everyday event in these states, so it must leave them as they are,
    // including the build 7 of an earlier update when build 9 answers.
    for (const MeterUpdate& other : {MeterUpdate::idle(), MeterUpdate::updating(0.5),
                                     MeterUpdate::failed("no"), MeterUpdate::finished(7)})
        QCOMPARE(other.after(greeted), other);
}

void AppModelTests::updateFlashesThroughTheLink_data() {
    QTest::addColumn<bool>("wrongDigest");
    QTest::addColumn<QString>("message");
    QTest::newRow("intact") << false << "";
    QTest::newRow("digest differs")
        << true << "The meter's software didn't arrive intact. Try again.";
}

void AppModelTests::updateFlashesThroughTheLink() {
    QFETCH(bool, wrongDigest);
    QFETCH(QString, message);
    SimulatedRom::Faults faults;
    faults.wrongDigest = wrongDigest;
    // Declared before the fixture and the model, so the chip is still answering when the model is
    // taken down.
    PtyRom chip(faults);
    Fixture fixture;
    fixture.updatePause = 300ms;
    const Bytes image = testFirmware(48 * 1024, 9);
    writeRaw(fixture.path("meter-firmware.bin"),
             QByteArray(reinterpret_cast<const char*>(image.data()), qsizetype(image.size())));
    fixture.firmware = fixture.path("meter-firmware.bin").toStdString();
    // The update finds the chip; the refresh after it finds nothing, so it ends quickly.
    fixture.findDevice = [&]() -> std::optional<std::string> {
        // Only the update's search, the first one, gets the terminal's path.
        if (fixture.searches == 1)
            return chip.path();
        return std::nullopt;
    };
    AppModel model(fixture.dependencies());
    QCOMPARE(model.bundledFirmwareBuild().toLongLong(), 9);

    std::vector<double> progress;
    bool offTheGuiThread = false;
    std::optional<Clock::time_point> endedAt;
    connect(&model, &AppModel::meterUpdateChanged, this, [&] {
        // Once set the flag stays set, so a single signal on the wrong thread is enough to fail
        // the check below.
        offTheGuiThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
        if (model.meterUpdate().isUpdating()) {
            progress.push_back(model.meterUpdate().progress);
        } else if (!endedAt) {
            // Only the first state after the updating ones counts; later signals must not move the
            // time.
            endedAt = Clock::now();
        }
    });

    model.updateMeter();
    model.updateMeter();  // ignored: one runs
    QTRY_VERIFY_WITH_TIMEOUT(!model.meterUpdate().isUpdating(), 60000);
    if (message.isEmpty()) {
        // Written and verified; the meter has not greeted since (here it never comes back).
        QCOMPARE(model.meterUpdate(), MeterUpdate::restarting());
        QVERIFY(!model.updateAvailable());
    } else {
        QCOMPARE(model.meterUpdate(), MeterUpdate::failed(message));
    }
    QVERIFY(!offTheGuiThread);
    // At least two steps between the opening 0 and the closing 1, so progress must come while the
    // blocks are being written.
    QVERIFY2(progress.size() >= 4, "the blocks' progress should show");
    QCOMPARE(progress.front(), 0.0);
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    // Reached in both rows: the digest is compared only after all blocks are written, so a failure
    // there comes after full progress.
    QCOMPARE(progress.back(), 1.0);

    const MeterUpdate ended = model.meterUpdate();
    model.progressHandler()(0.5);    // a report after the end is dropped
    QTRY_VERIFY(model.hasLoaded());  // the refresh after the pause
    QCOMPARE(model.meterUpdate(), ended);
    // Ten milliseconds of slack below the pause of 300.
    QVERIFY(fixture.cycleStarts.front() - *endedAt >= 290ms);
    // One for the update and one for the refresh after it; the second updateMeter() made none.
    QCOMPARE(fixture.searches.load(), 2);

    // Ends the chip's thread first, since its ROM may be read only after that.
    chip.stop();
    const std::uint32_t offset = 0x10000;
    const Bytes& flash = chip.rom().flash();
    // Holds in both rows: the fault changes the digest the chip reports and not what it stores, so
    // only the verified region tells the rows apart.
    QVERIFY(std::equal(image.begin(), image.end(), flash.begin() + offset));
    QCOMPARE(chip.rom().verifiedRegion().has_value(), !wrongDigest);
}

// What `kelvara-cli statusline` recorded reaches the Claude Code card and the model's
// last-observation time, and a newer record replaces both on the next cycle.
void AppModelTests::claudeCodeLimitsFromItsStatusLine() {
    Fixture fixture;
    fixture.addClaudeCode();
    const std::filesystem::path file =
        fixture.path("state/kelvara/claude-limits.json").toStdString();
    // Two windows seen at the same moment `at`: the five-hour one with the given use, ending ten
    // minutes after testNow, and the weekly one fixed at 12 percent, ending a day after it. Both
    // are still running when the model reads them.
    auto observation = [](double at, double used) {
        ClaudeLimits::Observation o;
        o.fiveHour = ClaudeLimits::Window{used, testNow + 600, at, "s"};
        o.sevenDay = ClaudeLimits::Window{12, testNow + 86400, at, "s"};
        return o;
    };
    AppModel model(fixture.dependencies());
    QSignalSpy observed(&model, &ViewModel::claudeLimitsObservedAtChanged);

    model.refresh();
    QTRY_VERIFY(model.hasLoaded());
    QVERIFY(model.claudeLimitsObservedAt().isNull());
    QVERIFY(!cardOf(model, "cc").hasFiveHourLimit());
    // A cycle without a recorded observation changes nothing, so nobody is told.
    QCOMPARE(observed.count(), 0);

    QCOMPARE(ClaudeLimits::record(file, observation(testNow - 3600, 37)),
             ClaudeLimits::RecordResult::written);
    bool cycled = false;
    model.refresh([&cycled] { cycled = true; });
    QTRY_VERIFY(cycled);
    // Claude Code is the only tool here, so its card is the front one. The reference is used only
    // until the next refresh, after which the card is fetched anew.
    const ToolReadout& card = model.readout().tools.front();
    QCOMPARE(card.fiveHourLimit->usedPercent, 37);
    QCOMPARE(card.fiveHourLimit->resetsAt, std::optional<double>(testNow + 600));
    QCOMPARE(card.weeklyLimit->usedPercent, 12);
    // The figures carry the time they were observed, an hour before the cycle, and not the time of
    // the cycle.
    QCOMPARE(card.limitsAsOf, std::optional<double>(testNow - 3600));
    QCOMPARE(model.claudeLimitsObservedAt().toDouble(), testNow - 3600);
    QCOMPARE(observed.count(), 1);

    QCOMPARE(ClaudeLimits::record(file, observation(testNow - 60, 41)),
             ClaudeLimits::RecordResult::written);
    cycled = false;
    model.refresh([&cycled] { cycled = true; });
    QTRY_VERIFY(cycled);
    QCOMPARE(model.readout().tools.front().fiveHourLimit->usedPercent, 41);
    QCOMPARE(model.claudeLimitsObservedAt().toDouble(), testNow - 60);
    QCOMPARE(observed.count(), 2);
}

// Quit during the first read of a large home: the model goes with its engine, which ends
// the read under way at once instead of waiting for its end.
void AppModelTests::quitDuringTheFirstReadIsQuick() {
    Fixture fixture;
    // 16 GiB of 4 MiB lines of zero bytes: sparse, and many seconds to read whole.
    writeRaw(fixture.path(".claude/projects/p/huge.jsonl"), "");
    {
        QFile huge(fixture.path(".claude/projects/p/huge.jsonl"));
        QVERIFY(huge.open(QIODevice::ReadWrite));
        // Writes a single newline at the last byte of each 4 MiB step, 4096 in all. The stretches
        // skipped by seek take no room on a file system with sparse files, yet read back as zeros.
        for (qint64 end = qint64(4) << 20; end <= (qint64(16) << 30); end += qint64(4) << 20) {
            QVERIFY(huge.seek(end - 1));
            QVERIFY(huge.write("\n", 1) == 1);
        }
    }
    // The number of bytes this process has asked read calls for so far, from Linux's own count,
    // which includes reads served from holes and the cache. It is 0 if the file cannot be read,
    // and then the wait below runs out.
    auto bytesRead = [] {
        QFile io(QStringLiteral("/proc/self/io"));
        if (!io.open(QIODevice::ReadOnly))
            return qint64(0);
        for (const QByteArray& line : io.readAll().split('\n')) {
            if (line.startsWith("rchar:"))
                return line.mid(6).trimmed().toLongLong();
        }
        return qint64(0);
    };
    auto model = std::make_unique<AppModel>(fixture.dependencies());
    // Taken just before the start, so that earlier reads of the process do not count.
    const qint64 before = bytesRead();
    model->start();
    // 64 MiB read means the engine is well inside the huge file, with almost all of the 16 GiB
    // still ahead.
    QTRY_VERIFY_WITH_TIMEOUT(bytesRead() - before >= (qint64(64) << 20), 20000);
    QElapsedTimer quitting;
    quitting.start();
    // Destroys the model in the middle of the read. The limit of one second below can be kept only
    // if the read is broken off.
    model.reset();
    QVERIFY2(quitting.elapsed() < 1000, qPrintable(QString::number(quitting.elapsed())));
}

QTEST_MAIN(AppModelTests)
#include "AppModelTests.moc"
