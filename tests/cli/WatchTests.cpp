/*
 * Runs the command-line program as a child process over temporary home folders and checks what it
 * prints, what the simulated meter then shows and how quickly it stops on a signal. Small logs are
 * stamped relative to the current time; one huge log keeps the first read busy. The tests that
 * stop the program first wait for some output or for a number of bytes read, so that the signal
 * lands in the intended phase.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include "ChildProcess.hpp"
#include "SimulatorProcess.hpp"
#include "TemporaryFolder.hpp"

namespace kelvara {
namespace {

using test::ChildProcess;
using test::runProgram;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using test::Simulator;

TEST(Watch, OnceReportsTheMetersStatusAsJson) {
    struct Case {
        std::vector<std::string> simulator;
        std::string firmwareAndBuild;
    };
    // The silent meter never answers the greeting and is still reported as connected, with
    // firmware 1 and build 0.
    const Case cases[] = {
        {{"--build", "7"}, R"("firmware":2,"build":7)"},
        {{"--version", "1", "--build", "3"}, R"("firmware":1,"build":3)"},
        {{"--silent"}, R"("firmware":1,"build":0)"},
    };
    test::TemporaryFolder home;
    for (const auto& c : cases) {
        Simulator sim(c.simulator);
        const auto result = runProgram(KELVARA_CLI, {"watch", "--once", "--json", "--home",
                                                     home.root().string(), "--device", sim.path});
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_EQ(result.output, R"({"status":"connected","port":")" + sim.path + "\"," +
                                     c.firmwareAndBuild + "}\n");
    }
}

// "2026-01-14T12:00:00.000Z" for a moment `secondsAgo` before now.
std::string timestamp(int secondsAgo) {
    const time_t moment = time(nullptr) - secondsAgo;
    tm utc{};
    gmtime_r(&moment, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return text;
}

// A home where both tools have logged one exchange in the last minutes.
void writeBothTools(const test::TemporaryFolder& home) {
    // 1000 input, 200 cache read and 300 output tokens add up to 1500, which the meter shows as
    // 1.5K.
    home.write(".claude/projects/app/a7da6a22-facc-4fcd-8bab-f83c87862004.jsonl",
               R"({"sessionId":"a7da6a22-facc-4fcd-8bab-f83c87862004","message":{"id":"msg_1",)"
               R"("role":"assistant","usage":{"input_tokens":1000,"cache_creation_input_tokens":0,)"
               R"("cache_read_input_tokens":200,"output_tokens":300}},"requestId":"req_1",)"
               R"("type":"assistant","timestamp":")" +
                   timestamp(120) + "\"}\n");
    // The total of 3590 is 3559 input plus 31 output, the 3072 cached tokens being part of the
    // input, and shows as 3.6K. At 60 seconds old against 120 for the Claude Code record, this is
    // the later use, which decides the order under --follow.
    home.write(".codex/sessions/2026/01/14/rollout-2026-01-14T12-00-00-019aad50.jsonl",
               R"({"timestamp":")" + timestamp(60) +
                   R"(","type":"event_msg","payload":{"type":"token_count","info":)"
                   R"({"total_token_usage":{"input_tokens":3559,"cached_input_tokens":3072,)"
                   R"("output_tokens":31,"reasoning_output_tokens":0,"total_tokens":3590},)"
                   R"("last_token_usage":{"input_tokens":3559,"cached_input_tokens":3072,)"
                   R"("output_tokens":31,"reasoning_output_tokens":0,"total_tokens":3590}},)"
                   R"("rate_limits":null}})"
                   "\n");
}

TEST(Watch, SendsEachInstalledToolToTheMeterInHomeScreenOrder) {
    struct Case {
        std::vector<std::string> simulator;
        std::vector<std::string> choice;
        std::vector<std::string> shown;  // what the meter shows, in order
    };
    // A pinned tool comes first; with --follow the tool used last does, here Codex. The version 1
    // meter gets one unnumbered line, for the pinned tool alone.
    const Case cases[] = {
        {{}, {"--pinned", "cc"}, {"[1/2] Claude Code: window 1.5K", "[2/2] Codex: window 3.6K"}},
        {{}, {"--pinned", "cx"}, {"[1/2] Codex: window 3.6K", "[2/2] Claude Code: window 1.5K"}},
        {{}, {"--follow"}, {"[1/2] Codex: window 3.6K", "[2/2] Claude Code: window 1.5K"}},
        {{"--version", "1"}, {"--pinned", "cc"}, {"[legacy] window 1.5K"}},
    };
    test::TemporaryFolder home;
    writeBothTools(home);
    for (const auto& c : cases) {
        Simulator sim(c.simulator);
        std::vector<std::string> arguments{"watch",    "--once", "--home", home.root().string(),
                                           "--device", sim.path};
        arguments.insert(arguments.end(), c.choice.begin(), c.choice.end());
        const auto result = runProgram(KELVARA_CLI, arguments);
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_THAT(result.output, HasSubstr("Claude Code"));
        ASSERT_TRUE(sim.process.waitForOutput(c.shown.back(), 3s)) << sim.process.output();
        // Each line's position must not be less than the one before it, which checks the order as
        // well as the presence.
        std::size_t previous = 0;
        for (const auto& expected : c.shown) {
            const std::size_t at = sim.process.output().find(expected);
            EXPECT_NE(at, std::string::npos) << expected;
            EXPECT_GE(at, previous) << expected;
            previous = at;
        }
        // Nothing beyond the expected lines may appear: the single legacy line comes without a
        // numbered page, and two pages come without a third.
        EXPECT_EQ(sim.process.output().find(c.shown.size() == 1 ? "[1/" : "[3/"),
                  std::string::npos);
    }
}

TEST(Watch, OnceWithoutAMeterReportsNotFoundAndWhy) {
    test::TemporaryFolder home;
    const auto missing = (home.root() / "ttyACM0").string();
    const auto file = home.touch("file").string();
    const auto folder = home.root().string();
    struct Case {
        std::string device;
        std::string reason;
    };
    // A missing path and a folder fail when opened; /dev/null and a plain file open but are not
    // terminals, so reading their settings fails. The texts after the last colon are the system's
    // own for ENOENT, ENOTTY and EISDIR.
    const Case cases[] = {
        {missing, "Could not open " + missing + ": No such file or directory"},
        {"/dev/null", "Could not read settings of /dev/null: Inappropriate ioctl for device"},
        {file, "Could not read settings of " + file + ": Inappropriate ioctl for device"},
        {folder, "Could not open " + folder + ": Is a directory"},
    };
    for (const auto& c : cases) {
        const auto json = runProgram(
            KELVARA_CLI, {"watch", "--once", "--json", "--home", folder, "--device", c.device});
        // Finding no meter is a result to report, not a failure, so the exit code stays 0.
        EXPECT_EQ(json.exitCode, 0);
        EXPECT_EQ(json.output, R"({"status":"notFound","reason":")" + c.reason + "\"}\n");

        const auto text =
            runProgram(KELVARA_CLI, {"watch", "--once", "--home", folder, "--device", c.device});
        EXPECT_EQ(text.exitCode, 0);
        EXPECT_THAT(text.output, HasSubstr("[meter: not found (" + c.reason + ")]\n"));
    }
}

TEST(Watch, SaysOnceWhenTheNamedDeviceNeverAnsweredTheGreeting) {
    test::TemporaryFolder home;
    writeBothTools(home);
    // A terminal of its own that nothing answers on: taken for a legacy meter.
    ChildProcess watch(
        KELVARA_CLI, {"watch", "--home", home.root().string(), "--device", "/dev/ptmx", "--json"});
    ASSERT_EQ(watch.readLine(10s),
              R"({"status":"connected","port":"/dev/ptmx","firmware":1,"build":0})");
    ASSERT_TRUE(watch.readLine(10s));  // the second cycle
    watch.terminate();
    EXPECT_EQ(watch.wait(3s), 0);
    // The second cycle has been reached by now, so comparing the whole error text shows that the
    // message was printed once and not on each cycle.
    EXPECT_EQ(watch.errors(),
              "kelvara-cli: no meter answered on /dev/ptmx; sending the legacy line\n");

    // A meter that answers is not remarked upon, even a legacy one.
    Simulator sim({"--version", "1", "--build", "3"});
    const auto answered = runProgram(
        KELVARA_CLI, {"watch", "--once", "--home", home.root().string(), "--device", sim.path});
    EXPECT_EQ(answered.errors, "");
}

TEST(Watch, KeepsTheMeterFedUntilStoppedAndThenLetsGo) {
    test::TemporaryFolder home;
    Simulator sim({"--build", "9"});
    ChildProcess watch(KELVARA_CLI,
                       {"watch", "--home", home.root().string(), "--device", sim.path, "--follow"});
    const auto line = watch.readLine(5s);
    ASSERT_TRUE(line) << watch.errors();
    EXPECT_THAT(*line, HasSubstr("[meter: " + sim.path + " (protocol v2, build 9)]"));
    watch.terminate();
    EXPECT_EQ(watch.wait(3s), 0);
    EXPECT_TRUE(sim.process.waitForOutput("greeting: answered v=2 fw=9", 2s));
}

// Bytes the process has read so far, from /proc/PID/io.
std::uint64_t bytesRead(pid_t pid) {
    // The file is a list of pairs such as "rchar: 4096". rchar counts what read calls returned,
    // including data from the page cache and the holes of a sparse file, which never come from the
    // disk.
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    // Also reached when the file cannot be opened, as after the process is gone; the caller then
    // sees no progress and polls until its deadline.
    return 0;
}

// A Claude Code log of 16 GiB whose lines are 4 MiB of zero bytes: sparse, so it costs
// almost nothing to make, and its first read still takes many seconds.
void writeHugeSparseLog(const test::TemporaryFolder& home) {
    const auto path = home.write(".claude/projects/app/huge.jsonl", "");
    const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // One newline goes in the last byte of each 4 MiB block, 4096 in all, and the gaps read as
    // zeros without taking up disk space. The casts to off_t come before the shifts because 16 <<
    // 30 does not fit in a 32-bit int.
    constexpr off_t line = off_t(4) << 20;
    for (off_t end = line; end <= (off_t(16) << 30); end += line)
        ASSERT_EQ(::pwrite(file, "\n", 1, end - 1), 1);
    ::close(file);
}

TEST(FollowingCommands, AStopSignalEndsThemWithinASecondEvenInTheMiddleOfTheFirstRead) {
    test::TemporaryFolder home;
    writeHugeSparseLog(home);
    // No meter is involved: watch gets a device path that is never created. The last command
    // writes to a file, so the test can check that a stopped run leaves none behind.
    const std::vector<std::string> commands[] = {
        {"watch", "--home", home.root().string(), "--device", (home.root() / "ttyACM0").string()},
        {"bar", "--follow", "--home", home.root().string()},
        {"bar", "--follow", "--home", home.root().string(), "--output",
         home.path("bar.txt").string()},
    };
    for (const auto& command : commands)
        for (int signal : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(command[0] + " " + command[1] + " " + std::to_string(signal));
            ChildProcess process(KELVARA_CLI, command);
            // Stopped once the read is under way, not after a guessed time.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            // 64 MiB is 1/256 of the log, so plenty is left to read when the signal comes. The
            // deadline keeps a process that stops reading from hanging the test, and the assertion
            // after the loop tells the two ways out apart.
            while (bytesRead(process.pid()) < (64u << 20) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            ASSERT_GE(bytesRead(process.pid()), 64u << 20);
            kill(process.pid(), signal);
            const auto stopped = std::chrono::steady_clock::now();
            EXPECT_EQ(process.wait(5s), 0);
            EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
            EXPECT_EQ(process.output(), "");  // it really was inside the first read
            EXPECT_FALSE(std::filesystem::exists(home.path("bar.txt")));
        }
}

TEST(Watch, AStopSignalWhileTheMeterIsGreetedEndsItWithinASecond) {
    test::TemporaryFolder home;
    Simulator sim({"--silent"});  // keeps the link polling for its answer for 2 s
    ChildProcess watch(KELVARA_CLI,
                       {"watch", "--home", home.root().string(), "--device", sim.path});
    // The signal must fall inside the polling, so the test waits for the simulator to say it has
    // received the greeting. The limit of one second below is shorter than the two seconds of
    // polling, so it holds only if the polling is cut short.
    ASSERT_TRUE(sim.process.waitForOutput("greeting (not answered: silent meter)", 5s));
    watch.terminate();
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(watch.wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
    EXPECT_EQ(watch.output(), "");
}

TEST(Watch, RejectsConflictingOrUnknownChoices) {
    // Bad arguments give exit code 2, with a message on the error stream and nothing on the
    // output. --pinned and --follow are each valid alone but exclude each other, and --pinned
    // takes the short value cc, not claude.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"watch", "--pinned", "cc", "--follow"},
             {"watch", "--pinned", "claude"},
             {"watch", "--once", "--bogus"},
         }) {
        const auto result = runProgram(KELVARA_CLI, arguments);
        EXPECT_EQ(result.exitCode, 2) << arguments[1];
        EXPECT_FALSE(result.errors.empty()) << arguments[1];
        EXPECT_EQ(result.output, "") << arguments[1];
    }
}

}  // namespace
}  // namespace kelvara
