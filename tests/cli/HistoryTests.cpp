/*
 * Runs the command-line program as a child process on a temporary home with two session logs, and
 * checks how the totals change once one log is gone. Arguments pass through cli(), which points
 * the program at a temporary state folder. That folder lasts for the whole test, so what one run
 * stores is what the next run finds, and the order of the runs matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ChildProcess.hpp"
#include "TemporaryFolder.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::runProgram;
using test::TemporaryFolder;

// The arguments are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
// The last piece is an ordinary literal because a raw one would not turn \n into the newline that
// ends the log line.
std::string claudeLine(const std::string& id, const std::string& session, const std::string& time,
                       int tokens) {
    return R"({"type":"assistant","sessionId":")" + session + R"(","message":{"id":")" + id +
           R"(","usage":{"input_tokens":)" + std::to_string(tokens) + R"(}},"requestId":"r)" + id +
           R"(","timestamp":")" + time + "\"}\n";
}

// Two sessions on two days; the older one's log is deleted after the first report.
class HistoryCommands : public ::testing::Test {
protected:
    void SetUp() override {
        home_.write(".claude/projects/p/old.jsonl",
                    claudeLine("a", "old", "2025-11-02T10:00:00Z", 4000));
        home_.write(".claude/projects/p/new.jsonl",
                    claudeLine("b", "new", "2025-11-20T10:00:00Z", 300));
    }
    test::ProgramResult cli(std::vector<std::string> arguments) {
        // Without its own state folder the program would use the history of whoever runs the
        // tests. The fixed time zone keeps the stored days the same on every machine.
        return runProgram(KELVARA_CLI, arguments, std::chrono::seconds(30),
                          {"XDG_STATE_HOME=" + state_.root().native(), "TZ=UTC"});
    }
    test::ProgramResult report(std::vector<std::string> extra = {}) {
        // 1763640000 is 2025-11-20 12:00 UTC, two hours after the newer log line.
        std::vector<std::string> arguments{"report", "--json",    "--home", home_.root().native(),
                                           "--now",  "1763640000"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return cli(arguments);
    }

    TemporaryFolder home_;
    TemporaryFolder state_;
};

TEST_F(HistoryCommands, ReportCountsTheStoredSessionsUnlessToldNotTo) {
    const auto first = report();
    ASSERT_EQ(first.exitCode, 0) << first.errors;
    // 4000 tokens from the old session and 300 from the new one make 4300.
    EXPECT_NE(first.output.find(R"("lifetimeTokens":4300,"since":"Nov_2025","lifetimeSessions":2)"),
              std::string::npos)
        << first.output;
    EXPECT_TRUE(fs::exists(state_.root() / "kelvara/history.sqlite3"));

    fs::remove(home_.path(".claude/projects/p/old.jsonl"));
    const auto merged = report();
    // The old log is gone, so its 4000 tokens can come only from the history; equal output shows
    // that nothing was lost or counted twice.
    EXPECT_EQ(merged.output, first.output);
    EXPECT_EQ(merged.errors, "");
    const auto logsAlone = report({"--no-history"});
    EXPECT_EQ(logsAlone.exitCode, 0);
    EXPECT_NE(logsAlone.output.find(R"("lifetimeTokens":300,)"), std::string::npos)
        << logsAlone.output;
}

TEST_F(HistoryCommands, HistoryPrintsTheStoredDays) {
    // Comparing the position with 0 demands that the message opens the output, not just that it
    // occurs.
    EXPECT_EQ(cli({"history"}).output.find("No days are stored"), 0u);
    EXPECT_EQ(cli({"history", "--json"}).output, "[]\n");
    ASSERT_EQ(report().exitCode, 0);
    fs::remove(home_.path(".claude/projects/p/old.jsonl"));

    const auto json = cli({"history", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.errors;
    EXPECT_EQ(json.output,
              "[\n"
              R"({"day":"2025-11-02","zone":"UTC","tool":"cc","tokens":4000,"sessions":1},)"
              "\n"
              R"({"day":"2025-11-20","zone":"UTC","tool":"cc","tokens":300,"sessions":1})"
              "\n]\n");
    // The range starts one day after the old session's day, so just the newer row may remain.
    const auto table = cli({"history", "--from", "2025-11-03", "--to", "2025-11-30"});
    EXPECT_EQ(table.output,
              "Day         Zone  Tool         Tokens          Sessions\n"
              "2025-11-20  UTC   Claude Code  300             1\n");

    // A month 13, a February 30, a word and a one-digit month: both the form and the calendar are
    // checked.
    for (const auto& bad : {"2025-13-01", "2025-02-30", "yesterday", "2025-1-01"}) {
        const auto result = cli({"history", "--from", bad});
        EXPECT_EQ(result.exitCode, 2) << bad;
        EXPECT_NE(result.errors.find("YYYY-MM-DD"), std::string::npos) << result.errors;
    }
}

TEST_F(HistoryCommands, WatchKeepsTheHistoryAsTheAppDoes) {
    auto watchOnce = [&](std::vector<std::string> extra) {
        std::vector<std::string> arguments{
            "watch",    "--once",          "--json", "--home", home_.root().native(),
            "--device", "/nonexistent/tty"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return cli(arguments);
    };
    // This run must come first, since the next one creates the file whose absence is checked here.
    EXPECT_EQ(watchOnce({"--no-history"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(state_.root() / "kelvara/history.sqlite3"));
    const auto result = watchOnce({});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(cli({"history", "--json"}).output.find(R"("tokens":4000)"), std::string::npos);
}

TEST_F(HistoryCommands, AnUnreadableHistoryDoesNotStopTheReport) {
    fs::create_directories(state_.root() / "kelvara");
    // The temporary stream closes at the end of the statement, so all 5000 bytes are on disk
    // before the program starts.
    std::ofstream(state_.root() / "kelvara/history.sqlite3") << std::string(5000, 'z');
    const auto history = cli({"history"});
    EXPECT_EQ(history.exitCode, 1);
    EXPECT_NE(history.errors.find("cannot read the history"), std::string::npos);

    // The same damaged file that fails the history command must cost the report no more than a
    // message.
    const auto result = report();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output.find(R"("lifetimeTokens":4300,)"), std::string::npos);
    EXPECT_NE(result.errors.find("history.sqlite3.corrupt"), std::string::npos) << result.errors;
    EXPECT_TRUE(fs::exists(state_.root() / "kelvara/history.sqlite3.corrupt"));
}

}  // namespace
}  // namespace kelvara
