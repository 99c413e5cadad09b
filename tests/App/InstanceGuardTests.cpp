/*
 * Checks with real processes that only one instance runs at a time. Most tests start the small
 * claimer program, which prints "running" when it gets the claim and exits with 0 when another
 * process holds it; the last one starts the application itself. The tests judge by exit codes,
 * printed lines and the files left in the folder. Each points the environment at folders of its
 * own, so an instance the developer has open cannot interfere.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.hpp"

using kelvara::test::ChildProcess;
using namespace std::chrono_literals;

namespace {

std::string text(const QString& string) {
    return string.toStdString();
}

// Starts the processes one after another, so they are only roughly simultaneous; claimers get a
// true common start from the moment passed as their argument. The returned vector owns the
// processes, and pointers taken from it are valid only as long as it lives.
std::vector<std::unique_ptr<ChildProcess>> launchAtOnce(const std::string& program,
                                                        const std::vector<std::string>& arguments,
                                                        const std::vector<std::string>& environment,
                                                        int count) {
    std::vector<std::unique_ptr<ChildProcess>> launched;
    for (int i = 0; i < count; ++i)
        launched.push_back(std::make_unique<ChildProcess>(program, arguments, environment));
    return launched;
}

// Waits until all but one have ended; the one left, or absent when not exactly one is left.
ChildProcess* theOneStillRunning(const std::vector<std::unique_ptr<ChildProcess>>& processes) {
    // The time limit is checked after a full pass over the processes, each given up to 10 ms to
    // end. Six running ones make a pass of about 60 ms, so this loop does not spin.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        std::vector<ChildProcess*> running;
        for (const auto& process : processes) {
            if (!process->wait(10ms))
                running.push_back(process.get());
        }
        // None left is final, so it returns at once. Several left count as a failure only after
        // the time limit, since losers may still be on their way out.
        if (running.size() <= 1 || std::chrono::steady_clock::now() > deadline)
            return running.size() == 1 ? running.front() : nullptr;
    }
}

}  // namespace

// The folder is shared by the tests, which keep apart through different names inside it.
class InstanceGuardTests : public QObject {
    Q_OBJECT

private slots:
    void exactlyOneOfManySimultaneousLaunchesRuns_data();
    void exactlyOneOfManySimultaneousLaunchesRuns();
    void anInstanceKilledOutrightLeavesNoClaimBehind();
    void aPrivateFolderThatIsALinkIsNotUsed();
    void exactlyOneOfThreeAppsLaunchedAtOnceRuns();

private:
    QTemporaryDir dir_;
};

void InstanceGuardTests::exactlyOneOfManySimultaneousLaunchesRuns_data() {
    QTest::addColumn<bool>("runtimeFolder");
    QTest::newRow("in $XDG_RUNTIME_DIR") << true;
    QTest::newRow("without it: a private folder") << false;
}

void InstanceGuardTests::exactlyOneOfManySimultaneousLaunchesRuns() {
    QFETCH(bool, runtimeFolder);
    constexpr int launches = 6;
    for (int round = 0; round < 4; ++round) {
        // A new folder for every row and round, so that no lock or socket from an earlier round
        // can decide who wins.
        const QString folder =
            dir_.filePath(QStringLiteral("%1-%2").arg(QTest::currentDataTag()).arg(round));
        QVERIFY(QDir().mkpath(folder));
        // One row gives the guard a runtime folder. The other names the variable without a value
        // and points TMPDIR at the test's folder, where the guard must then make a private folder.
        const std::vector<std::string> environment =
            runtimeFolder ? std::vector<std::string>{"XDG_RUNTIME_DIR=" + text(folder)}
                          : std::vector<std::string>{"XDG_RUNTIME_DIR", "TMPDIR=" + text(folder)};
        // They all claim at the same moment, once every one of them has started.
        const qint64 at = QDateTime::currentMSecsSinceEpoch() + 1000;
        // "-" makes the claimer use the guard's default folder, which is the choice under test. It
        // sleeps until the given moment, one second ahead, and then claims.
        const auto claimers = launchAtOnce(KELVARA_INSTANCE_CLAIMER, {"-", std::to_string(at)},
                                           environment, launches);
        ChildProcess* running = theOneStillRunning(claimers);
        QVERIFY2(running, "exactly one keeps running");
        for (const auto& claimer : claimers) {
            if (claimer.get() == running)
                continue;
            // The losers have already ended, so no waiting is needed. Code 0 is the handed-over
            // exit; wrong arguments would give 2.
            QCOMPARE(claimer->wait(0ms), std::optional<int>(0));
            QVERIFY(claimer->waitForOutput("handed over", 1s));
        }
        QVERIFY(running->waitForOutput("running", 5s));
        // Every other launch asked it to come forward.
        const std::string expected = [] {
            // For 6 launches this is "running" followed by five "shown" lines, one for each loser.
            // A request that got lost or was merged with another would leave a line missing.
            std::string lines = "running\n";
            for (int i = 1; i < launches; ++i)
                lines += "shown\n";
            return lines;
        }();
        QVERIFY(running->waitForOutput(expected, 10s));
        if (!runtimeFolder) {
            const QString own = folder + QStringLiteral("/kelvara-%1").arg(getuid());
            struct stat info {};
            // lstat does not follow links, so a link to a folder would not pass as the folder
            // itself.
            QCOMPARE(lstat(QFile::encodeName(own).constData(), &info), 0);
            QVERIFY(S_ISDIR(info.st_mode));
            // The mask drops the file type bits. What remains must be access for the owner alone,
            // since the folder lies where other users may also write.
            QCOMPARE(info.st_mode & 0777, mode_t(0700));
            QVERIFY(QFileInfo::exists(own + "/kelvara.lock"));
        }
    }
}

void InstanceGuardTests::anInstanceKilledOutrightLeavesNoClaimBehind() {
    const QString folder = dir_.filePath("killed");
    QVERIFY(QDir().mkpath(folder));
    const std::vector<std::string> environment{"XDG_RUNTIME_DIR=" + text(folder)};
    // A moment of 0 is long past, so the claimer claims without sleeping.
    ChildProcess first(KELVARA_INSTANCE_CLAIMER, {"-", "0"}, environment);
    QVERIFY(first.waitForOutput("running", 10s));
    kill(first.pid(), SIGKILL);
    // A death by signal is reported as 128 plus the signal number, so SIGKILL, number 9, gives
    // 137.
    QCOMPARE(first.wait(5s), std::optional<int>(128 + SIGKILL));
    QVERIFY(QFileInfo::exists(folder + "/kelvara.socket"));  // left behind

    // The socket file is still there but nobody listens on it, so it must not count as a live
    // claim. The third launch then shows that the second one can really be reached: it hands over,
    // and the second prints "shown".
    ChildProcess second(KELVARA_INSTANCE_CLAIMER, {"-", "0"}, environment);
    QVERIFY2(second.waitForOutput("running", 10s), second.output().c_str());
    ChildProcess third(KELVARA_INSTANCE_CLAIMER, {"-", "0"}, environment);
    QCOMPARE(third.wait(10s), std::optional<int>(0));
    QVERIFY(second.waitForOutput("shown", 5s));
}

void InstanceGuardTests::aPrivateFolderThatIsALinkIsNotUsed() {
    // Someone made our private folder's name a link to a folder of theirs beforehand.
    const QString temporary = dir_.filePath("planted");
    const QString theirs = dir_.filePath("theirs");
    QVERIFY(QDir().mkpath(temporary));
    QVERIFY(QDir().mkpath(theirs));
    // The name must match the one the guard builds, "kelvara-" and the user's number, for example
    // kelvara-1000; with any other name the link would never be met.
    QVERIFY(QFile::link(theirs, temporary + QStringLiteral("/kelvara-%1").arg(getuid())));
    ChildProcess claimer(KELVARA_INSTANCE_CLAIMER, {"-", "0"},
                         {"XDG_RUNTIME_DIR", "TMPDIR=" + text(temporary)});
    // The program must still start, yet put nothing into the folder behind the link.
    QVERIFY(claimer.waitForOutput("running", 10s));
    QVERIFY(QDir(theirs).isEmpty());
}

void InstanceGuardTests::exactlyOneOfThreeAppsLaunchedAtOnceRuns() {
    const QString root = dir_.filePath("app");
    for (const char* sub : {"home", "config", "state", "runtime"})
        QVERIFY(QDir().mkpath(root + QLatin1Char('/') + QLatin1String(sub)));
    // Home, settings, state and runtime folders all lie inside the test's folder, so the
    // application neither reads nor changes the developer's own. The offscreen platform lets it
    // run without a display.
    const std::vector<std::string> environment{
        "QT_QPA_PLATFORM=offscreen",
        "HOME=" + text(root) + "/home",
        "XDG_CONFIG_HOME=" + text(root) + "/config",
        "XDG_STATE_HOME=" + text(root) + "/state",
        "XDG_RUNTIME_DIR=" + text(root) + "/runtime",
        "KELVARA_METER_DEVICE=/nonexistent/ttyACM0",  // never a real meter
    };
    // The application takes no starting moment, so these three merely start back to back, each at
    // its own pace.
    const auto apps = launchAtOnce(KELVARA_APP, {}, environment, 3);
    ChildProcess* running = theOneStillRunning(apps);
    QVERIFY2(running, "exactly one keeps running");
    for (const auto& app : apps) {
        if (app.get() != running)
            QCOMPARE(app->wait(0ms), std::optional<int>(0));
    }
    // An empty result means that the process has not ended within the half second.
    QVERIFY(!running->wait(500ms));  // and it goes on running
}

// The windows belong to the child processes, so the test program itself needs no GUI.
QTEST_GUILESS_MAIN(InstanceGuardTests)
#include "InstanceGuardTests.moc"
