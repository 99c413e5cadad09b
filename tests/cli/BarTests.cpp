/*
 * Runs the command-line program's `bar` command as a child process and checks the line it prints
 * for a status bar. One test records limit observations in a sandbox's state and compares text,
 * level and percentage; others follow the command over several cycles, to standard output or to a
 * file, and stop it. Waits on a running program poll up to a deadline, so a slow machine delays a
 * test and a program that hangs fails it. The last test covers the exit code for thresholds that
 * cannot be used.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "ChildProcess.hpp"
#include "ClaudeLimits.hpp"
#include "Sandbox.hpp"

namespace kelvara {
namespace {

using test::quoted;
using test::Sandbox;
using test::wallClock;
using namespace std::chrono_literals;

// What `bar` prints for a recorded Claude Code observation.
TEST(Bar, ShowsTheLimitNearestToRunningOutWithItsLevel) {
    struct Case {
        std::optional<double> fiveHour;
        std::optional<double> week;
        std::string text;
        std::string level;
        int percentage;
    };
    // The window with the higher used share is shown, as what is left: of 37 and 85 the week wins
    // with 100 - 85 = 15% left. The percentage stays the used share. A window at 100 has its own
    // wording, and there the text ends before the reset time, which varies.
    const Case cases[] = {
        {37, 12, "CC 5h 63% left", "normal", 37},
        {37, 85, "CC week 15% left", "warning", 85},
        {96, 85, "CC 5h 4% left", "critical", 96},
        {100, 85, "CC 5h limit reached · resets ", "critical", 100},
        // No observation: the estimate, which is not a limit and takes no level.
        {std::nullopt, std::nullopt, "CC 5h 0", "normal", 0},
    };
    for (const auto& c : cases) {
        Sandbox sandbox;
        // An empty log gives Claude Code a folder without any tokens, which is why the estimate in
        // the last case is 0.
        sandbox.tree.write("home/.claude/projects/p/s.jsonl", "");
        const double now = wallClock();
        ClaudeLimits::Observation observation;
        // Both windows reset in the future, in an hour and in a day, so they are still in force
        // when the command runs. A window left out of the case stays unset.
        if (c.fiveHour)
            observation.fiveHour = ClaudeLimits::Window{*c.fiveHour, now + 3600, now, "s"};
        if (c.week)
            observation.sevenDay = ClaudeLimits::Window{*c.week, now + 86400, now, "s"};
        ClaudeLimits::record(sandbox.stateFile(), observation);

        auto waybar = sandbox.run("bar", "");
        ASSERT_EQ(waybar.exitCode, 0) << waybar.errors;
        // The parser has to outlive `bar`, since a simdjson element points into its parser's
        // storage.
        simdjson::dom::parser parser;
        simdjson::dom::element bar;
        // get returns an error code that is zero on success, hence the negated assertion.
        ASSERT_FALSE(parser.parse(simdjson::padded_string(waybar.output)).get(bar))
            << waybar.output;
        EXPECT_TRUE(std::string(bar["text"].get_string().value()).starts_with(c.text))
            << waybar.output;
        EXPECT_EQ(bar["class"].get_string().value(), c.level) << waybar.output;
        EXPECT_EQ(bar["percentage"].get_int64().value(), c.percentage) << waybar.output;
        EXPECT_TRUE(std::string(bar["tooltip"].get_string().value()).starts_with("Claude Code: "));

        auto text = sandbox.run("bar --format text", "");
        EXPECT_TRUE(text.output.starts_with(c.text)) << text.output;
        // The search for the space before the number starts at the percent sign, six from the end,
        // and so passes over the space before "left". In "CC 5h 4% left" that is from index 7 back
        // to 5, which keeps "CC 5h ".
        if (c.text.ends_with("% left")) {
            // As used, the same limit: "CC 5h 4% left" is "CC 5h 96% used".
            const std::string asUsed = c.text.substr(0, c.text.rfind(' ', c.text.size() - 6) + 1) +
                                       std::to_string(c.percentage) + "% used";
            EXPECT_TRUE(sandbox.run("bar --format text --used", "").output.starts_with(asUsed))
                << asUsed;
        }
        EXPECT_EQ(text.output.find("[warning]") != std::string::npos, c.level == "warning");
        EXPECT_EQ(text.output.find('\n'), text.output.size() - 1) << "one line";
    }
}

// A write of the bar's file that fails says why; following, it is said once and the next
// cycles try again, so the bar gets its line once the file can be written.
TEST(Bar, AFailedWriteSaysWhyAndFollowingTriesAgain) {
    Sandbox sandbox;
    sandbox.tree.write("home/.claude/projects/p/s.jsonl", "");
    // Its parent folder is not created yet, which is what makes the write fail until the test
    // makes the folder.
    const auto file = sandbox.tree.path("not-yet/bar.txt");
    // `exec` puts the program in the shell's place, so the process that the test watches and
    // terminates is the program itself.
    const std::string command = "HOME=" + quoted(sandbox.tree.path("home")) +
                                " XDG_STATE_HOME=" + quoted(sandbox.tree.path("state")) + " exec " +
                                KELVARA_CLI + " bar --format text --output " + quoted(file);
    auto once = test::runProgram("/bin/sh", {"-c", command});
    EXPECT_EQ(once.exitCode, 1);
    EXPECT_NE(once.errors.find("cannot write " + file.native() + ": No such file or directory"),
              std::string::npos)
        << once.errors;

    test::ChildProcess bar("/bin/sh", {"-c", command + " --follow"});
    // Ends at the message or after five seconds; the expectation below then tells which of the two
    // it was.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         bar.errors().find("No such file") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline;)
        bar.wait(20ms);
    EXPECT_NE(bar.errors().find("No such file or directory; trying again"), std::string::npos)
        << bar.errors();
    std::filesystem::create_directory(file.parent_path());
    // The file comes with a later cycle's retry, so this waits longer than for the first message.
    // The process must still be running at each look.
    for (auto deadline = std::chrono::steady_clock::now() + 8s;
         !std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline;)
        EXPECT_FALSE(bar.wait(20ms)) << "it went on after the failed write";
    EXPECT_TRUE(std::filesystem::exists(file));
    bar.terminate();
    EXPECT_EQ(bar.wait(5s), 0);
    const std::string& errors = bar.errors();
    // First and last occurrence are the same place, so several failing cycles gave one message.
    EXPECT_EQ(errors.find("cannot write"), errors.rfind("cannot write")) << "said once";
    EXPECT_NE(errors.find("is written again"), std::string::npos) << errors;
}

TEST(Bar, FollowPrintsALineEachCycleUntilStopped) {
    Sandbox sandbox;
    sandbox.tree.write("home/.claude/projects/p/s.jsonl", "");
    const std::string command = "HOME=" + quoted(sandbox.tree.path("home")) +
                                " XDG_STATE_HOME=" + quoted(sandbox.tree.path("state")) + " exec " +
                                KELVARA_CLI + " bar --follow --format text";
    test::ChildProcess bar("/bin/sh", {"-c", command});
    auto line = bar.readLine(5s);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("CC 5h ")) << *line;
    EXPECT_FALSE(bar.wait(200ms)) << "it went on after its first line";
    bar.terminate();
    // Terminating a follower ends it with exit code 0, as an ordinary stop and not a failure.
    EXPECT_EQ(bar.wait(5s), 0);

    // With --output, each line replaces a file that a bar such as tmux reads.
    const auto file = sandbox.tree.path("bar.txt");
    test::ChildProcess writer("/bin/sh", {"-c", command + " --output " + quoted(file)});
    std::string written;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         written.empty() && std::chrono::steady_clock::now() < deadline;) {
        // Until the first write the file is missing; reading it then gives an empty string and the
        // loop goes round again.
        std::this_thread::sleep_for(20ms);
        std::ifstream in(file);
        written.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_TRUE(written.starts_with("CC 5h ")) << written;
    // With a file to write to, nothing goes to standard output as well.
    EXPECT_EQ(writer.output(), "");
    writer.terminate();
    EXPECT_EQ(writer.wait(5s), 0);
}

// Thresholds that Settings would refuse are refused, with the reason, before anything is read.
TEST(Bar, UnusableThresholdsAreRefused) {
    Sandbox sandbox;
    sandbox.tree.write("home/.claude/projects/p/s.jsonl", "");
    // In turn: warning above critical, both equal, and one value at each end outside the range.
    // Where one threshold is given, the other keeps its default.
    for (const char* thresholds : {"--warning 99 --critical 50", "--warning 60 --critical 60",
                                   "--warning 0", "--critical 101"}) {
        const auto refused = sandbox.run(std::string("bar ") + thresholds, "");
        EXPECT_EQ(refused.exitCode, 2) << thresholds;
        EXPECT_EQ(refused.output, "") << thresholds;
        EXPECT_NE(refused.errors.find("threshold"), std::string::npos)
            << thresholds << ": " << refused.errors;
    }
    const auto accepted = sandbox.run("bar --warning 50 --critical 60 --format text", "");
    EXPECT_EQ(accepted.exitCode, 0) << accepted.errors;
}

}  // namespace
}  // namespace kelvara
