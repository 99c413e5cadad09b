/*
 * Runs the built command-line program against made-up status line JSON and checks its printed
 * line, its exit code and the limits file it leaves behind. Input from statusLine() goes in
 * through a Sandbox; the test process then reads the state file back itself with
 * ClaudeLimits::read. Later tests chain a second command behind the program, where files touched
 * by that command show whether it started and whether it outlived its parent. Several checks
 * depend on real time, so their waits and margins belong together.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.hpp"
#include "ClaudeLimits.hpp"
#include "LocalTime.hpp"
#include "Sandbox.hpp"
#include "TemporaryFolder.hpp"

namespace kelvara {
namespace {

using test::quoted;
using test::Sandbox;
using test::TemporaryFolder;
using test::wallClock;
using namespace std::chrono_literals;

// The default 37 and 12.4 are what the expected texts below rest on: 63% left or 37% used, and 88%
// left or 12% used. Change them and those strings must change too.
std::string statusLine(double fiveHourReset, double weekReset, double fiveHourUsed = 37,
                       double weekUsed = 12.4) {
    // The resets are written as whole seconds, while std::to_string gives the percentages six
    // decimals, such as 12.400000. The last three braces close seven_day, rate_limits and the
    // whole object, in that order.
    return R"({"session_id":"s-1","transcript_path":"/t.jsonl","model":{"id":"m"},)"
           R"("rate_limits":{"five_hour":{"used_percentage":)" +
           std::to_string(fiveHourUsed) + R"(,"resets_at":)" +
           std::to_string(static_cast<long long>(fiveHourReset)) +
           R"(},"seven_day":{"used_percentage":)" + std::to_string(weekUsed) + R"(,"resets_at":)" +
           std::to_string(static_cast<long long>(weekReset)) + "}}}";
}

// As the status line says a reset, in the UTC the sandbox sets.
std::string clock(double epoch) {
    return LocalTime::moment(epoch, wallClock(), Calendar::utc());
}

TEST(Statusline, RecordsTheLimitsAndPrintsThem) {
    Sandbox sandbox;
    // The weekly reset lies 400000 seconds later still, over four and a half days, so the two
    // windows can't be confused.
    const double reset = wallClock() + 3600;
    auto result = sandbox.run("statusline", statusLine(reset, reset + 400000));
    EXPECT_EQ(result.exitCode, 0);
    // 100 - 12.4 is 87.6, printed as 88, while the used wording below rounds 12.4 to 12. The two
    // weekly figures are rounded separately from the same value.
    EXPECT_EQ(result.output, "5h 63% left · resets " + clock(reset) + " · 7d 88% left\n");
    // As used, the same limits in the other wording.
    EXPECT_EQ(sandbox.run("statusline --used", statusLine(reset, reset + 400000)).output,
              "5h 37% used · resets " + clock(reset) + " · 7d 12% used\n");
    auto recorded = ClaudeLimits::read(sandbox.stateFile());
    ASSERT_TRUE(recorded);
    ASSERT_TRUE(recorded->fiveHour);
    EXPECT_EQ(recorded->fiveHour->usedPercent, 37);
    EXPECT_EQ(recorded->fiveHour->resetsAt, static_cast<double>(static_cast<long long>(reset)));
    EXPECT_EQ(recorded->fiveHour->session, "s-1");
    // The observation time is the program's own clock reading, so it is compared with a tolerance
    // of 30 seconds instead of exactly.
    EXPECT_NEAR(recorded->fiveHour->observedAt, wallClock(), 30);
    ASSERT_TRUE(recorded->sevenDay);
    // The file keeps the fraction that the printed line rounds away.
    EXPECT_DOUBLE_EQ(recorded->sevenDay->usedPercent, 12.4);

    // The figures reach the report, as the panel and the meter get them.
    sandbox.tree.write("home/.claude/projects/p/s.jsonl", "");
    // This works because it is the same sandbox: the report finds the state file that the runs
    // above wrote. Its own standard input is empty.
    auto report = sandbox.run("report --json --tools cc", "");
    ASSERT_EQ(report.exitCode, 0) << report.errors;
    EXPECT_NE(report.output.find("\"windowUsedPercent\":37"), std::string::npos) << report.output;
    EXPECT_NE(report.output.find("\"weekUsedPercent\":12"), std::string::npos) << report.output;
}

TEST(Statusline, BadInputPrintsNothingAndRecordsNothing) {
    const std::string good = statusLine(wallClock() + 3600, wallClock() + 400000);
    std::string huge = good;
    // Inserted just after the opening brace, the padding leaves the JSON valid. What sets this
    // case apart is its size, over 2 MiB.
    huge.insert(1, R"("padding":")" + std::string(2 << 20, 'x') + R"(",)");
    const std::string cases[] = {
        "",
        "not json at all \x1b[2J\x1b[H",
        good.substr(0, good.size() / 2),
        good.substr(0, good.size() - 2),
        R"({"session_id":"s","model":{"id":"m"}})",  // no rate_limits: an API-key login
        R"({"rate_limits":{"five_hour":{"used_percentage":"lots"}}})",
        huge,
    };
    // A new sandbox for each input, so a file recorded for one case can't be mistaken for
    // another's. The messages show 80 characters at most, which keeps the huge input out of the
    // log.
    for (const auto& input : cases) {
        Sandbox sandbox;
        auto result = sandbox.run("statusline", input);
        EXPECT_EQ(result.exitCode, 0) << input.substr(0, 80);
        EXPECT_EQ(result.output, "") << input.substr(0, 80);
        EXPECT_FALSE(std::filesystem::exists(sandbox.stateFile())) << input.substr(0, 80);
    }
}

TEST(Statusline, PassesTheInputToTheUsersOwnCommand) {
    Sandbox sandbox;
    const std::string input = statusLine(wallClock() + 3600, wallClock() + 400000);
    struct Case {
        std::string command;
        std::string expected;  // "" for our own line
    };
    // The commands are pasted in as shell words, so the sandbox's shell strips the outer quotes
    // before the program sees its arguments. The count from wc -c equals input.size() only if the
    // JSON arrives byte for byte.
    const Case cases[] = {
        // It reads the same input; its exit status does not matter.
        {"sh -c 'printf \"mine: \"; wc -c; exit 3'",
         "mine: " + std::to_string(input.size()) + "\n"},
        // One that does not read its input at all.
        {"echo 'left alone'", "left alone\n"},
        // One that cannot be started: our own line instead.
        {"/nonexistent/status-line", ""},
    };
    for (const auto& c : cases) {
        auto result = sandbox.run("statusline -- " + c.command, input);
        EXPECT_EQ(result.exitCode, 0) << c.command;
        if (c.expected.empty())
            EXPECT_TRUE(result.output.starts_with("5h 63% left · resets ")) << result.output;
        else
            EXPECT_EQ(result.output, c.expected) << c.command;
    }
    // The three runs share one sandbox, so this shows that limits were recorded by at least one of
    // them, not by which.
    EXPECT_TRUE(ClaudeLimits::read(sandbox.stateFile()));
}

TEST(Statusline, AHangingCommandGivesItsOutputSoFarAndIsKilled) {
    Sandbox sandbox;
    // The path is quoted twice, once for the inner script and once as a word of the outer shell.
    const auto marker = sandbox.tree.path("still-running");
    // It prints, then hangs with a child of its own that would leave a mark if not killed.
    const std::string command = "sh -c " + quoted("echo partial; (sleep 3; touch " +
                                                  quoted(marker.native()) + ") & sleep 30");
    const auto start = std::chrono::steady_clock::now();
    auto result = sandbox.run("statusline -- " + command,
                              statusLine(wallClock() + 3600, wallClock() + 400000));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "partial\n");
    // The two bounds pin the cut-off: the command gets about two seconds, far less than its sleep
    // of 30.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4s);
    // The background child would touch the marker 3 seconds after it starts. Looking before that
    // would pass even with the child still alive, so the wait runs to 3.5 seconds from the start.
    std::this_thread::sleep_until(start + 3500ms);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the command's own child outlived it";
}

// A status line ended while its chained command runs (Claude Code gave up on it, the
// terminal closed) takes the command, and what it started, with it.
TEST(Statusline, EndedItselfItEndsTheChainedCommandToo) {
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        Sandbox sandbox;
        // Tells the test that the chained command is really running. A signal sent sooner could
        // end the program before there was anything to take with it.
        const auto started = sandbox.tree.path("started");
        const auto marker = sandbox.tree.path("still-running");
        const std::string script = "touch " + quoted(started.native()) + "; (sleep 1; touch " +
                                   quoted(marker.native()) + ") & sleep 30";
        const std::string input =
            sandbox.tree.write("stdin", statusLine(wallClock() + 3600, wallClock() + 400000));
        // With exec the program takes over the shell's process, so pid() below names the program
        // itself and the signal doesn't stop at a shell in between.
        test::ChildProcess statusline(
            "/bin/sh",
            {"-c", std::string("exec ") + KELVARA_CLI + " statusline -- sh -c " + quoted(script) +
                       " <" + quoted(input)},
            {"HOME=" + sandbox.tree.path("home").native(),
             "XDG_STATE_HOME=" + sandbox.tree.path("state").native(),
             "XDG_RUNTIME_DIR=" + sandbox.tree.path("runtime").native()});
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(std::filesystem::exists(started));
        const auto since = std::chrono::steady_clock::now();
        ::kill(statusline.pid(), signal);
        // SIGTERM is 15, so 143 is expected; SIGHUP gives 129 and SIGINT 130. The 2 second limit
        // is well short of the chained sleep of 30.
        EXPECT_EQ(statusline.wait(2s), 128 + signal) << "it ends as the signal ends it";
        // The child's mark is due about 1 second after the started file appears, so by 1.5 seconds
        // a survivor would have left it.
        std::this_thread::sleep_until(since + 1500ms);
        EXPECT_FALSE(std::filesystem::exists(marker)) << "the chained command outlived it";
    }
}

// Where another user can write the state folder, or the folder of a bar's file, names
// planted there (links to the victim's files, FIFOs) are never written through or
// waited on.
TEST(Statusline, PlantedLinksAndFifosAreNeitherFollowedNorWaitedOn) {
    Sandbox sandbox;
    sandbox.tree.write("home/.claude/projects/p/s.jsonl", "");
    const auto victim = sandbox.tree.write("victim/data", "the victim's\n");
    const auto state = sandbox.tree.path("state/kelvara");
    std::filesystem::create_directories(state);
    // Both links point at the same file, whose content is compared once at the end and so covers
    // all the runs in between.
    for (const char* name : {"claude-limits.json.tmp", "claude-limits.json.lock"})
        std::filesystem::create_symlink(victim, state / name);
    const double reset = wallClock() + 3600;
    auto refused = sandbox.run("statusline", statusLine(reset, reset + 400000));
    EXPECT_EQ(refused.exitCode, 0);
    EXPECT_TRUE(refused.output.starts_with("5h 63% left")) << refused.output;
    EXPECT_FALSE(ClaudeLimits::read(sandbox.stateFile())) << "no lock, no write";

    // Only the lock link goes. The .tmp link is still there, so this run has to record the limits
    // in spite of it.
    std::filesystem::remove(state / "claude-limits.json.lock");
    auto recorded = sandbox.run("statusline", statusLine(reset, reset + 400000));
    EXPECT_EQ(recorded.exitCode, 0);
    EXPECT_TRUE(ClaudeLimits::read(sandbox.stateFile()));

    // A FIFO as the state file: bar reads no limits, the status line replaces it.
    std::filesystem::remove(sandbox.stateFile());
    // Opening a FIFO to read normally blocks until a writer comes, and none does here. A program
    // that waited on it would run into the 10 second limit.
    ASSERT_EQ(::mkfifo(sandbox.stateFile().c_str(), 0600), 0);
    auto bar = sandbox.run("bar --format text", "", 10s);
    EXPECT_EQ(bar.exitCode, 0) << bar.errors;
    EXPECT_TRUE(bar.output.starts_with("CC 5h 0")) << bar.output;
    auto pastFifo = sandbox.run("statusline", statusLine(reset, reset + 400000), 10s);
    EXPECT_EQ(pastFifo.exitCode, 0);
    EXPECT_TRUE(pastFifo.output.starts_with("5h 63% left")) << pastFifo.output;
    EXPECT_TRUE(ClaudeLimits::read(sandbox.stateFile()));

    // bar --output beside a planted FILE.tmp.
    const auto shared = sandbox.tree.path("shared");
    std::filesystem::create_directories(shared);
    std::filesystem::create_symlink(victim, shared / "bar.txt.tmp");
    auto written = sandbox.run("bar --format text --output " + quoted(shared / "bar.txt"), "");
    EXPECT_EQ(written.exitCode, 0) << written.errors;
    std::ifstream in(shared / "bar.txt");
    const std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(line.starts_with("CC 5h ")) << line;
    std::ifstream victimFile(victim);
    EXPECT_EQ(
        std::string(std::istreambuf_iterator<char>(victimFile), std::istreambuf_iterator<char>()),
        "the victim's\n");
    // The test made this folder with create_directories, which leaves the mode to the umask, 0755
    // under the common 022. The 0700 then has to come from the program.
    struct stat info {};
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // lstat reports on the name itself, so a link still in this place would show its own mode and
    // not that of its target.
    ASSERT_EQ(::lstat((state / "claude-limits.json.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kelvara
