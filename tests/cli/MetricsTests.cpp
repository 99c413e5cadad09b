/*
 * Runs the `metrics` command on made-up Claude Code logs and reads the printed samples back by
 * their labels. The fixture keeps one home, state and config folder for the length of a test, so a
 * second run finds the history that the first one wrote. The main test relies on that order: run,
 * delete a log, run again, and the token sum must hold. Command lines that cannot be used must
 * exit with 2 and a message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "TemporaryFolder.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::runProgram;
using test::TemporaryFolder;

// One assistant reply of 10 + 300 + 2,000 tokens plus `output`; the 200 and 100 are the split of
// the 300 and add nothing. With 40 of output that is 2,350. The arguments go into the JSON as they
// stand, so a model name with quotes has to arrive already escaped.
std::string claudeLine(const std::string& session, const std::string& id, const std::string& model,
                       const std::string& time, int output) {
    return R"({"type":"assistant","cwd":"/src/app","sessionId":")" + session +
           R"(","timestamp":")" + time + R"(","requestId":"req_)" + id +
           R"(","message":{"model":")" + model + R"(","id":")" + id +
           R"(","type":"message","role":"assistant","usage":{"input_tokens":10,)"
           R"("cache_creation_input_tokens":300,"cache_read_input_tokens":2000,)"
           R"("cache_creation":{"ephemeral_5m_input_tokens":200,"ephemeral_1h_input_tokens":100},)"
           R"("output_tokens":)" +
           std::to_string(output) + "}}}\n";
}

// The samples of one family: labels text -> value.
std::map<std::string, std::string> samples(const std::string& text, const std::string& name) {
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The brace right after the name keeps out families whose longer names begin the same way,
        // and the comment lines too. A sample without labels is not collected.
        if (line.rfind(name + "{", 0) != 0)
            continue;
        // Searched from the end, because a label's value may itself contain a brace.
        // `name{tool="cc"} 2` becomes the key `tool="cc"` with the value 2.
        const auto close = line.rfind("} ");
        found[line.substr(name.size() + 1, close - name.size() - 1)] = line.substr(close + 2);
    }
    return found;
}

// `folder` has to stay declared before `environment`, whose initializer uses it: members are
// initialized in the order of their declaration.
struct MetricsHome : ::testing::Test {
    TemporaryFolder folder;
    std::vector<std::string> environment{"XDG_STATE_HOME=" + folder.path("state").native(),
                                         "XDG_CONFIG_HOME=" + folder.path("config").native()};

    test::ProgramResult metrics(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), {"metrics", "--home", folder.path("home").native()});
        return runProgram(KELVARA_CLI, arguments, 30s, environment);
    }
};

TEST_F(MetricsHome, TokensByModelAndKindAddUpAndSurviveADeletedLogThroughTheHistory) {
    // The second name reads odd \"model\"\\x in the log, which JSON decodes to odd "model"\x.
    // Session a holds 2,350 + 2,370 = 4,720 tokens, the figure expected once its log is gone.
    const auto gone = folder.write("home/.claude/projects/-src-app/a.jsonl",
                                   claudeLine("a", "msg_1", "claude-sonnet-4-5",
                                              "2026-03-02T10:00:00.000Z", 40) +
                                       claudeLine("a", "msg_2", "odd \\\"model\\\"\\\\x",
                                                  "2026-03-02T10:01:00.000Z", 60));
    folder.write("home/.claude/projects/-src-app/b.jsonl",
                 claudeLine("b", "msg_3", "claude-sonnet-4-5", "2026-03-02T11:00:00.000Z", 40));

    const auto first = metrics();
    ASSERT_EQ(first.exitCode, 0) << first.errors;
    const auto tokens = samples(first.output, "kelvara_tokens_total");
    const std::string sonnet =
        R"(tool="cc",account="default",machine=)";  // the machine's label varies
    // Keyed by the labels from `model` on, since tool and account are the same for all the samples
    // and the machine's label cannot be known here. For the Sonnet model the kinds sum up two
    // replies: 2 × 300 = 600 of cache write, both lifetimes together, and 2 × 40 = 80 of output.
    std::map<std::string, std::string> byModelAndKind;
    for (const auto& [labels, value] : tokens) {
        ASSERT_EQ(labels.rfind(sonnet, 0), 0u) << labels;
        byModelAndKind[labels.substr(labels.find(",model=") + 1)] = value;
    }
    // Two replies of 2,350 tokens by kind for the one model, one of 2,370 for the other,
    // whose name is escaped as a label value must be.
    EXPECT_EQ(byModelAndKind, (std::map<std::string, std::string>{
                                  {R"(model="claude-sonnet-4-5",kind="input")", "20"},
                                  {R"(model="claude-sonnet-4-5",kind="cache_write")", "600"},
                                  {R"(model="claude-sonnet-4-5",kind="cache_read")", "4000"},
                                  {R"(model="claude-sonnet-4-5",kind="output")", "80"},
                                  {R"(model="odd \"model\"\\x",kind="input")", "10"},
                                  {R"(model="odd \"model\"\\x",kind="cache_write")", "300"},
                                  {R"(model="odd \"model\"\\x",kind="cache_read")", "2000"},
                                  {R"(model="odd \"model\"\\x",kind="output")", "60"},
                              }));
    EXPECT_NE(first.output.find("# TYPE kelvara_tokens_total counter\n"), std::string::npos);
    // A model the price table has no price for has no cost series, never a zero one.
    const auto cost = samples(first.output, "kelvara_api_equivalent_cost_dollars_total");
    // Stops the test when nothing was found, because the next line reads the first element.
    ASSERT_EQ(cost.size(), 1u);
    EXPECT_NE(cost.begin()->first.find(R"(model="claude-sonnet-4-5")"), std::string::npos);
    EXPECT_EQ(samples(first.output, "kelvara_models_without_price").begin()->second, "1");

    // The history written by the first run keeps session a's tokens once its log is gone:
    // the sum holds, the gone part under model and kind "unknown".
    std::filesystem::remove(gone);
    // Same folders and environment as the first run, so this one combines the log of session b
    // with the history.
    const auto second = metrics();
    ASSERT_EQ(second.exitCode, 0) << second.errors;
    long long sum = 0;
    std::string unknown;
    for (const auto& [labels, value] : samples(second.output, "kelvara_tokens_total")) {
        sum += std::stoll(value);
        if (labels.find(R"(kind="unknown")") != std::string::npos)
            unknown = value;
    }
    // 2,350 still come from b's log and 4,720 from the history, 7,070 in all, so nothing is lost
    // and nothing counted twice.
    EXPECT_EQ(sum, 2350 * 2 + 2370);
    EXPECT_EQ(unknown, "4720");
    EXPECT_EQ(samples(second.output, "kelvara_sessions_total").begin()->second, "2");
}

TEST_F(MetricsHome, UsageErrorsExitWithTwo) {
    // 70000 is above the largest port, 65535; the last case asks for two ways of output at once.
    // The second element of each case is named when it fails.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--listen", "70000"},
                                               {"--listen", "localhost:9464"},
                                               {"--listen", "9464", "--textfile", "x.prom"}}) {
        const auto result = metrics(arguments);
        EXPECT_EQ(result.exitCode, 2) << arguments[1] << ": " << result.errors;
        EXPECT_FALSE(result.errors.empty());
    }
}

}  // namespace
}  // namespace kelvara
