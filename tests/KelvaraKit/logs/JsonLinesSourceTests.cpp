/*
 * Checks the readers of pi, Copilot, Qwen Code and Gemini CLI session logs by writing such logs
 * into a temporary home and comparing the entries read back. A Tool value bundles what differs
 * between the four: how to build the source, where a session file lies and how a usage line is
 * written. The same Figures go both to the line writer and to expected(), which works out the
 * entry the reader must produce from them. The parameterized tests run the shared rules on each
 * tool, mostly as write, refresh(), then compare entries(); the plain tests at the end hold what
 * is peculiar to one tool.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "CopilotSource.hpp"
#include "GeminiCliSource.hpp"
#include "LogRoots.hpp"
#include "PiSource.hpp"
#include "QwenCodeSource.hpp"
#include "TemporaryFolder.hpp"
#include "Timestamp.hpp"

namespace kelvara {
namespace {

using test::TemporaryFolder;

// The lines below are those the clients wrote in a real run against a mock model server,
// with only their figures, ids and times made parameters.

std::vector<std::filesystem::path> rootsOf(ToolID tool, const std::filesystem::path& home) {
    // The roots are worked out from an empty environment, so that the temporary home decides them
    // and not the settings of the machine running the tests.
    return logRoots(tool, home, emptyEnvironment()).paths;
}

// Counts seconds from 10:00:00 and splits them into minutes and seconds: 75 gives 10:01:15.079Z.
// Keep `second` within 0 to 3599, as there is no carry into the hour.
std::string at(int second) {
    char text[40];
    std::snprintf(text, sizeof text, "2026-12-01T10:%02d:%02d.079Z", second / 60, second % 60);
    return text;
}
// Parses the very text the log lines carry, so the milliseconds match as well. The result is
// dereferenced unchecked, which relies on at() giving a time that parses.
double timeAt(int second) {
    return *Timestamp::parse(at(second));
}

// The tool-neutral form of one call's usage. Cache reads and writes are parts of `input`, so their
// sum must not exceed it, or the uncached rest turns negative. The tests fill it by position, so
// the order of the fields matters.
struct Figures {
    long input = 0;  // all input, cache reads and writes included
    long output = 0;
    long cacheRead = 0;
    long cacheWrite = 0;
    long total() const { return input + output; }
};

// Writes the input without its cache parts: 6563 with 5404 read and 1148 written becomes an input
// of 11, while the total stays 6563 + 92 = 6655. The line's own id is the same each time, so only
// `responseId` tells calls apart. The inner message timestamp is fixed too; the expected time is
// the outer one.
std::string piLine(int second, const std::string& response, Figures f) {
    const long uncached = f.input - f.cacheRead - f.cacheWrite;
    return "{\"type\":\"message\",\"id\":\"910fca79\",\"parentId\":\"76590cf4\",\"timestamp\":\"" +
           at(second) +
           "\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"toolCall\",\"id\":"
           "\"call_1\",\"name\":\"bash\",\"arguments\":{\"command\":\"echo kelvara\"}}],\"api\":"
           "\"openai-completions\",\"provider\":\"mock-chat\",\"model\":\"chat-model\",\"usage\":"
           "{\"input\":" +
           std::to_string(uncached) + ",\"output\":" + std::to_string(f.output) +
           ",\"cacheRead\":" + std::to_string(f.cacheRead) +
           ",\"cacheWrite\":" + std::to_string(f.cacheWrite) +
           ",\"totalTokens\":" + std::to_string(f.total()) +
           ",\"cost\":{\"input\":0,\"output\":0,\"cacheRead\":0,\"cacheWrite\":0,\"total\":0}},"
           "\"stopReason\":\"toolUse\",\"timestamp\":1798911160057,\"responseId\":\"" +
           response + "\"}}\n";
}

// Here the input is written whole, cache parts included, so the reader has to subtract them. The
// response id goes into the call id, the usage id and the event id, which makes a repeated call
// alike in all three. The fixed two reasoning tokens are not expected on top of the output.
std::string copilotLine(int second, const std::string& response, Figures f) {
    return "{\"type\":\"session.usage_record\",\"data\":{\"usage\":{\"model\":\"gpt-kelvara-test\","
           "\"inputTokens\":" +
           std::to_string(f.input) + ",\"outputTokens\":" + std::to_string(f.output) +
           ",\"cacheReadTokens\":" + std::to_string(f.cacheRead) +
           ",\"cacheWriteTokens\":" + std::to_string(f.cacheWrite) +
           ",\"reasoningTokens\":2,\"cost\":0.0,\"duration\":24,\"initiator\":\"user\","
           "\"apiCallId\":\"" +
           response +
           "\",\"apiEndpoint\":\"/chat/completions\",\"accounting\":{\"sequence\":1,\"usageId\":"
           "\"" +
           response + "\"},\"toolCounts\":{\"bash\":1}}},\"id\":\"d9ba1b19-" + response +
           "\",\"timestamp\":\"" + at(second) + "\",\"parentId\":\"6e9438db\"}\n";
}

// Cache writes are taken out of both the input and the total, as this line has no field for them.
// For 6563 in, 92 out and 1148 written it says 5415 in and 5507 in total, so the total is still
// exactly input plus output.
std::string qwenLine(int second, const std::string& response, Figures f) {
    // With OpenAI-style providers the output count includes the thoughts, and cache
    // writes are not recorded at all.
    return "{\"uuid\":\"6ac5b5e1-" + response +
           "\",\"parentUuid\":\"d6494be1\",\"sessionId\":\"c34cdc4a\",\"timestamp\":\"" +
           at(second) +
           "\",\"type\":\"system\",\"cwd\":\"/p\",\"version\":\"0.15.10\",\"subtype\":\"ui_"
           "telemetry\",\"systemPayload\":{\"uiEvent\":{\"event.name\":\"qwen-code.api_"
           "response\",\"event.timestamp\":\"" +
           at(second) + "\",\"response_id\":\"" + response +
           "\",\"model\":\"chat-model\",\"status_code\":200,\"duration_ms\":18,\"input_token_"
           "count\":" +
           std::to_string(f.input - f.cacheWrite) +
           ",\"output_token_count\":" + std::to_string(f.output) +
           ",\"cached_content_token_count\":" + std::to_string(f.cacheRead) +
           ",\"thoughts_token_count\":2,\"total_token_count\":" +
           std::to_string(f.total() - f.cacheWrite) +
           ",\"prompt_id\":\"7e22\",\"auth_type\":"
           "\"openai\"}}}\n";
}

std::string geminiLine(int second, const std::string& response, Figures f) {
    // Splits the output so that the reader must add the two parts again. The division rounds down:
    // 92 gives 18 thoughts and 74 output, which still sum to 92. Cache writes stay inside the
    // input with no field of their own.
    const long thoughts = f.output / 5;
    return "{\"id\":\"" + response + "\",\"timestamp\":\"" + at(second) +
           "\",\"type\":\"gemini\",\"content\":\"Done.\",\"thoughts\":[],\"tokens\":{"
           "\"input\":" +
           std::to_string(f.input) + ",\"output\":" + std::to_string(f.output - thoughts) +
           ",\"cached\":" + std::to_string(f.cacheRead) +
           ",\"thoughts\":" + std::to_string(thoughts) +
           ",\"tool\":0,\"total\":" + std::to_string(f.total()) + "},\"model\":\"gem-model\"}\n";
}

// One tool as these tests see it: where its sessions go, and how it writes a usage line.
struct Tool {
    // Also the suffix of the test names once its spaces are removed, so it must remain unique
    // without them.
    const char* name = "";
    // Builds a new source over the given home. A test may call it twice on the same folder to
    // compare a long-lived source with one that has no earlier state.
    std::function<std::unique_ptr<JsonLinesSource>(const std::filesystem::path& home,
                                                   ReadMode mode)>
        make;
    // The file of session `n`, below the home.
    std::function<std::string(int n)> file;
    // Returns one whole line with its newline, so results can be joined with `+` to make a file.
    std::function<std::string(int second, const std::string& response, Figures)> line;
    // Set only where the session is not one of the two ids below; session() prefers it when
    // present.
    std::function<std::string(int n)> sessionOf;
    // Any `n` other than 1 gives the second id, so without `sessionOf` there are just two distinct
    // sessions.
    std::string session(int n) const {
        if (sessionOf)
            return sessionOf(n);
        return n == 1 ? "01a2d775-eec6-71a5-b553-1111194cb07a"
                      : "79b92985-cfce-4740-9728-aed5f6bbc404";
    }
    // Lines of the same session that are no usage lines.
    std::string otherLines;
    // How the tool's line tells the kinds of tokens apart: the cache writes on their own,
    // within the input, or not at all.
    enum class CacheWrites { apart, inInput, notRecorded };
    // Decides in expected() where the cache writes of the Figures end up.
    CacheWrites cacheWrites = CacheWrites::apart;
    // Must equal the model name that the tool's line writer puts into its text.
    const char* model = "";
    // The project of a line, as it says or its file's header (`otherLines`) does.
    std::function<std::string(bool withHeader)> projectOf = [](bool) { return std::string(); };
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Tool.
// It makes a failing test show the tool's name as its parameter.
void PrintTo(const Tool& tool, std::ostream* out) {
    *out << tool.name;
}

// Describes the four tools. The lambdas outlive this function, so those that need the session id
// hold a copy of their Tool instead of a reference to the local variable.
std::vector<Tool> tools() {
    std::vector<Tool> all;
    Tool pi;
    pi.name = "pi";
    pi.make = [](const std::filesystem::path& home, ReadMode mode) {
        return std::make_unique<PiSource>(rootsOf(ToolID::pi, home), mode);
    };
    pi.line = piLine;
    pi.model = "chat-model";
    // Its header says where the session was started.
    pi.projectOf = [](bool withHeader) {
        return std::string(withHeader ? "/home/me/project" : "");
    };
    // The copy of `pi` is taken here, before `otherLines` is filled in. That does no harm, since
    // the lambda only calls session(), which depends on `sessionOf` alone.
    pi.file = [pi](int n) {
        return ".pi/agent/sessions/--home-me-project--/2026-12-01T10-00-0" + std::to_string(n) +
               "-492Z_" + pi.session(n) + ".jsonl";
    };
    // The user's message holds the words "assistant" and "usage", so finding those words in a line
    // is not enough to make it a usage line.
    pi.otherLines =
        "{\"type\":\"session\",\"version\":3,\"id\":\"01a2d775\",\"timestamp\":\"" + at(0) +
        "\",\"cwd\":\"/home/me/project\"}\n"
        "{\"type\":\"message\",\"id\":\"5a88bcf2\",\"parentId\":\"a639ddda\",\"timestamp\":\"" +
        at(0) +
        "\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"Say "
        "\\\"assistant\\\" and \\\"usage\\\"\"}],\"timestamp\":1798911176435}}\n";
    all.push_back(pi);

    Tool copilot;
    copilot.name = "Copilot";
    copilot.make = [](const std::filesystem::path& home, ReadMode mode) {
        return std::make_unique<CopilotSource>(rootsOf(ToolID::copilot, home), mode);
    };
    copilot.line = copilotLine;
    copilot.model = "gpt-kelvara-test";
    copilot.projectOf = [](bool withHeader) {
        return std::string(withHeader ? "/home/me/project" : "");
    };
    // The session's id is the name of the folder; the file is called the same in each session.
    copilot.file = [copilot](int n) {
        return ".copilot/session-state/" + copilot.session(n) + "/events.jsonl";
    };
    // The closing event repeats the session's totals: never counted.
    copilot.otherLines =
        "{\"type\":\"session.start\",\"data\":{\"sessionId\":\"79b92985\",\"version\":1,"
        "\"selectedModel\":\"gpt-kelvara-test\",\"context\":{\"cwd\":\"/home/me/project\"}},"
        "\"id\":\"4a1e\",\"timestamp\":\"" +
        at(0) +
        "\",\"parentId\":null}\n"
        "{\"type\":\"session.shutdown\",\"data\":{\"modelMetrics\":{\"gpt-kelvara-test\":{"
        "\"requests\":{\"count\":2},\"usage\":{\"inputTokens\":4291,\"outputTokens\":93,"
        "\"cacheReadTokens\":1216,\"cacheWriteTokens\":0}}},\"note\":\"session.usage_record\"},"
        "\"id\":\"e1\",\"timestamp\":\"" +
        at(0) + "\",\"parentId\":null}\n";
    // The closing event's note holds the text "session.usage_record", so a reader must go by the
    // event's type and not by that text appearing somewhere in the line.
    all.push_back(copilot);

    Tool qwen;
    qwen.name = "Qwen Code";
    qwen.make = [](const std::filesystem::path& home, ReadMode mode) {
        return std::make_unique<QwenCodeSource>(rootsOf(ToolID::qwenCode, home), mode);
    };
    qwen.line = qwenLine;
    qwen.file = [qwen](int n) {
        return ".qwen/projects/-home-me-project/chats/" + qwen.session(n) + ".jsonl";
    };
    // A tool call's telemetry names the response too, with no figures.
    qwen.otherLines =
        "{\"uuid\":\"u2\",\"sessionId\":\"s\",\"timestamp\":\"" + at(0) +
        "\",\"type\":\"system\",\"subtype\":\"ui_telemetry\",\"systemPayload\":{\"uiEvent\":{"
        "\"event.name\":\"qwen-code.tool_call\",\"function_name\":\"run_shell_command\","
        "\"note\":\"qwen-code.api_response\",\"response_id\":\"r1\"}}}\n";
    // Makes expected() drop the cache writes altogether, matching qwenLine(), which leaves them
    // out of the input.
    qwen.cacheWrites = Tool::CacheWrites::notRecorded;
    qwen.model = "chat-model";
    // The line's own `cwd` gives the project, so it is the same with or without the header and
    // does not follow the folder name.
    qwen.projectOf = [](bool) { return std::string("/p"); };
    all.push_back(qwen);

    Tool gemini;
    gemini.name = "Gemini CLI";
    gemini.make = [](const std::filesystem::path& home, ReadMode mode) {
        return std::make_unique<GeminiCliSource>(rootsOf(ToolID::geminiCli, home), mode);
    };
    gemini.line = geminiLine;
    gemini.model = "gem-model";
    // The reader cannot tell cache writes from other input here, so expected() adds them back to
    // the input.
    gemini.cacheWrites = Tool::CacheWrites::inInput;
    // `n` becomes the last digit of the minute in the name, so it should be a single digit.
    gemini.file = [](int n) {
        return ".gemini/tmp/project/chats/session-2026-12-01T10-0" + std::to_string(n) + ".jsonl";
    };
    // Must match the file name above without its extension, as that whole name is the session.
    gemini.sessionOf = [](int n) { return "session-2026-12-01T10-0" + std::to_string(n); };
    // Upserts of the session's own fields, and the user's turn.
    gemini.otherLines =
        "{\"sessionId\":\"b0ae8a32\",\"startTime\":\"" + at(0) +
        "\",\"kind\":\"main\"}\n"
        "{\"$set\":{\"lastUpdated\":\"" +
        at(0) +
        "\"}}\n"
        "{\"id\":\"u1\",\"timestamp\":\"" +
        at(0) +
        "\",\"type\":\"user\",\"content\":[{\"text\":\"ask \\\"gemini\\\"\"}]}\n"
        "{\"$patch\":{\"updates\":[{\"id\":\"c5b3\",\"content\":[{\"text\":\"gemini\"}]}]}}\n";
    all.push_back(gemini);
    return all;
}

// Gives a list of one entry, ready for concat() or a direct comparison. `session` is the number of
// the file that the counted line stands in, and `withHeader` must be true when that file begins
// with `otherLines`, or the project will differ.
std::vector<UsageEntry> expected(const Tool& tool, int second, int session, Figures f,
                                 bool withHeader = false) {
    TokenCounts counts{.input = f.input - f.cacheRead - f.cacheWrite,
                       .cacheWrite5m = f.cacheWrite,
                       .cacheRead = f.cacheRead,
                       .output = f.output};
    // For 6563 in, 5404 read and 1148 written, a tool that records writes apart gives input 11 and
    // cache write 1148. With the writes inside the input it gives 1159 and 0, and with none
    // recorded 11 and 0.
    if (tool.cacheWrites != Tool::CacheWrites::apart) {
        if (tool.cacheWrites == Tool::CacheWrites::inInput)
            counts.input += f.cacheWrite;
        counts.cacheWrite5m = 0;
    }
    return {UsageEntry(timeAt(second), SessionID(tool.session(session)), counts, tool.model,
                       tool.projectOf(withHeader))};
}

// Keeps the order of the parts. The lists are compared element by element, so the parts must be
// given in the order the source returns its entries.
std::vector<UsageEntry> concat(std::vector<std::vector<UsageEntry>> parts) {
    std::vector<UsageEntry> all;
    for (auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Holds no state: each test makes its own folder and source. GoogleTest puts the instantiation's
// prefix before this suite name, which keeps these tests apart from the plain ones below that use
// the same name.
class JsonLinesSources : public ::testing::TestWithParam<Tool> {};

// Follows one source through the life of its logs: no files, a first file, a line appended in
// pieces, then a second session. The entries add up across the refreshes, so each comparison also
// shows that earlier calls were neither lost nor counted again.
TEST_P(JsonLinesSources, CountsEachCallOnceWithItsOwnFigures) {
    const Tool& tool = GetParam();
    TemporaryFolder home;
    auto source = tool.make(home.root(), ReadMode::incremental);
    EXPECT_FALSE(source->isInstalled());
    source->refresh();
    EXPECT_TRUE(source->entries().empty());

    // The second call has cache writes, which is what makes the tools' three ways of recording
    // them give different results.
    const Figures first{2097, 41, 576, 0}, second{6563, 92, 5404, 1148};
    home.write(tool.file(1),
               tool.otherLines + tool.line(1, "call-1", first) + tool.line(2, "call-2", second));
    EXPECT_TRUE(source->isInstalled()) << "a tool installed while Kelvara runs appears";
    source->refresh();
    EXPECT_EQ(source->entries(),
              concat({expected(tool, 1, 1, first, true), expected(tool, 2, 1, second, true)}));

    // Appended later, in two writes: a line without its newline waits for it.
    const Figures third{2194, 52, 640, 0};
    std::string appended = tool.line(3, "call-3", third);
    // Forty characters end well inside the line for each tool, so the file now ends in a broken
    // piece of JSON.
    home.append(tool.file(1), appended.substr(0, 40));
    source->refresh();
    // The piece is not counted yet. The check for notices at the end shows that it was not
    // reported as a bad line either.
    EXPECT_EQ(source->entries().size(), 2u);
    home.append(tool.file(1), appended.substr(40));
    source->refresh();
    EXPECT_EQ(source->entries(),
              concat({expected(tool, 1, 1, first, true), expected(tool, 2, 1, second, true),
                      expected(tool, 3, 1, third, true)}));

    // Another session repeats a response (a fork's copy, a record written again): once.
    const Figures fourth{3633, 101, 1408, 0};
    // This file has no header lines, so the fourth call is expected without the project that pi
    // and Copilot take from theirs. The repeated first call stays with session 1.
    home.write(tool.file(2), tool.line(1, "call-1", first) + tool.line(4, "call-4", fourth));
    source->refresh();
    EXPECT_EQ(source->entries(),
              concat({expected(tool, 1, 1, first, true), expected(tool, 2, 1, second, true),
                      expected(tool, 3, 1, third, true), expected(tool, 4, 2, fourth)}));
    EXPECT_EQ(source->sessionsInLogs().size(), 2u);
    EXPECT_TRUE(source->takeNotices().empty());
    EXPECT_FALSE(source->limits(timeAt(10))) << "none of these tools records its limits";
}

TEST_P(JsonLinesSources, AFileChangedOtherThanByAnAppendGivesTheFiguresOfAFreshRead) {
    const Tool& tool = GetParam();
    TemporaryFolder home;
    auto source = tool.make(home.root(), ReadMode::incremental);
    // "call-b" is in both files but at different seconds, 2 and 3, so the resulting entry shows
    // which copy was counted. Four lines thus give three entries.
    const Figures a{1000, 10, 100, 0}, b{2000, 20, 200, 0}, c{3000, 30, 300, 0};
    home.write(tool.file(1), tool.line(1, "call-a", a) + tool.line(2, "call-b", b));
    home.write(tool.file(2), tool.line(3, "call-b", b) + tool.line(4, "call-c", c));
    source->refresh();
    ASSERT_EQ(source->entries().size(), 3u);

    // The first file loses its second line: the second file's copy of it counts now.
    home.write(tool.file(1), tool.line(1, "call-a", a));
    source->refresh();
    // A source without any earlier state serves as the reference. The literal list after it guards
    // against both being wrong in the same way: "call-b" must now have second 3 and session 2.
    auto fresh = tool.make(home.root(), ReadMode::incremental);
    fresh->refresh();
    EXPECT_EQ(source->entries(), fresh->entries());
    EXPECT_EQ(source->entries(),
              concat({expected(tool, 1, 1, a), expected(tool, 3, 2, b), expected(tool, 4, 2, c)}));
}

// Spoils the names of the figures in an otherwise valid usage line and puts it between good and
// broken input. Only the good line may count, and only one notice may come out.
TEST_P(JsonLinesSources, ALineOfAnUnknownShapeIsNamedOnceAndCountsNothing) {
    const Tool& tool = GetParam();
    TemporaryFolder home;
    auto source = tool.make(home.root(), ReadMode::incremental);
    const Figures good{1000, 10, 100, 0};
    std::string line = tool.line(2, "call-x", good);
    // The figures renamed: the line still has the tool's marker and type.
    for (const char* field :
         {"\"input\":", "\"inputTokens\":", "\"input_token_count\":", "\"input\":"}) {
        // Only the first match is replaced, and names the tool does not use are skipped. "input"
        // is listed twice because pi's line has it again under `cost`. The local `at` is a
        // position and hides the function of that name.
        if (auto at = line.find(field); at != std::string::npos)
            line.replace(at, std::string_view(field).size(), "\"promptTokens\":");
    }
    for (const char* field : {"\"output\":", "\"outputTokens\":", "\"output_token_count\":",
                              "\"total_token_count\":", "\"cacheRead\":", "\"cacheWrite\":"}) {
        if (auto at = line.find(field); at != std::string::npos)
            line.replace(at, std::string_view(field).size(), "\"renamed\":");
    }
    // Adds a cut-off JSON line and one that is no JSON. Both end in a newline, so they are
    // complete lines and not waiting for more.
    home.write(tool.file(1),
               tool.line(1, "call-1", good) + line + "{\"type\":\"messa\n" + "not json at all\n");
    // The same bad line in a second file must not bring a second notice; the one given names the
    // first file.
    home.write(tool.file(2), line);
    source->refresh();
    EXPECT_EQ(source->entries(), expected(tool, 1, 1, good));
    auto notices = source->takeNotices();
    // Stops the test here if it fails, since the checks below read `notices[0]`.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("wrote a session file Kelvara does not understand: "),
              std::string::npos);
    EXPECT_NE(notices[0].find(home.path(tool.file(1)).string()), std::string::npos) << notices[0];
    // Taking the notices does not make the source forget what it has already said, even when the
    // file grows by another such line.
    home.append(tool.file(1), line);
    source->refresh();
    EXPECT_TRUE(source->takeNotices().empty()) << "said once";
}

TEST_P(JsonLinesSources, ReadOnceKeepsNothingForLaterReads) {
    const Tool& tool = GetParam();
    TemporaryFolder home;
    home.write(tool.file(1), tool.line(1, "call-1", {1000, 10, 100, 0}));
    auto once = tool.make(home.root(), ReadMode::once);
    once->refresh();
    EXPECT_EQ(once->entries().size(), 1u);
    // The entries remain available, but the reader no longer tracks the file they came from.
    EXPECT_EQ(once->reader().files(), 0u);
    // The same kind of append adds an entry in incremental mode, as the first test shows; here the
    // count must stay at one.
    home.append(tool.file(1), tool.line(2, "call-2", {1000, 10, 100, 0}));
    once->refresh();
    EXPECT_EQ(once->entries().size(), 1u) << "a later refresh finds nothing";
}

INSTANTIATE_TEST_SUITE_P(Tools, JsonLinesSources, ::testing::ValuesIn(tools()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // GoogleTest does not accept spaces in test names, so "Qwen Code"
                             // becomes "QwenCode".
                             std::erase(name, ' ');
                             return name;
                         });

// Within a session the latest record with the same id replaces the earlier one, so its figures are
// neither added up nor ignored.
TEST(JsonLinesSources, GeminiCliCountsTheLastRecordOfAReply) {
    // A reply that calls a tool is written as its call is scheduled and again when it is
    // done; here the last copy comes in a later refresh with figures of its own.
    TemporaryFolder home;
    const std::string file = ".gemini/tmp/project/chats/session-1.jsonl";
    GeminiCliSource source(rootsOf(ToolID::geminiCli, home.root()));
    // The project's folder keeps the project's root.
    home.write(".gemini/tmp/project/.project_root", "/home/me/project");
    home.write(file, geminiLine(1, "r1", {4131, 33, 288, 0}) +
                         geminiLine(1, "r1", {4131, 33, 288, 0}) +
                         geminiLine(2, "r2", {4262, 41, 320, 0}));
    source.refresh();
    const SessionID session("session-1");
    // Takes the input with its cached part, as geminiLine() does, and expects them apart: 4131
    // with 288 cached gives 3843 and 288.
    auto reply = [&](int second, long input, long output, long cached) {
        return UsageEntry(
            timeAt(second), session,
            TokenCounts{.input = input - cached, .cacheRead = cached, .output = output},
            "gem-model", "/home/me/project");
    };
    EXPECT_EQ(source.entries(),
              (std::vector<UsageEntry>{reply(1, 4131, 33, 288), reply(2, 4262, 41, 320)}));
    // Only the output changes, from 33 to 40, written as 32 plus 8 thoughts. The entry must change
    // in place and stay ahead of "r2", although its record is now the last in the file.
    home.append(file, geminiLine(1, "r1", {4131, 40, 288, 0}));
    source.refresh();
    EXPECT_EQ(source.entries(),
              (std::vector<UsageEntry>{reply(1, 4131, 40, 288), reply(2, 4262, 41, 320)}));
    auto fresh = GeminiCliSource(rootsOf(ToolID::geminiCli, home.root()));
    fresh.refresh();
    EXPECT_EQ(source.entries(), fresh.entries());
}

// The names are taken from the path alone; none of these files exists. For pi it is the part after
// the underscore, for Copilot the parent folder and for Qwen Code the file name without its
// extension.
TEST(JsonLinesSources, SessionNamesComeFromTheFiles) {
    EXPECT_EQ(PiSource::sessionName("/s/--p--/2026-12-01T10-00-00-492Z_01a2d775-eec6.jsonl"),
              "01a2d775-eec6");
    EXPECT_EQ(CopilotSource::sessionName("/h/.copilot/session-state/79b92985-cfce/events.jsonl"),
              "79b92985-cfce");
    EXPECT_EQ(QwenCodeSource::sessionName("/h/.qwen/projects/-p/chats/c34cdc4a.jsonl"), "c34cdc4a");
}

TEST(JsonLinesSources, QwenCodeCountsTheThoughtsAnAnthropicOrGeminiProviderGivesApart) {
    // With a Gemini provider the output count leaves the thoughts out; the total has them.
    TemporaryFolder home;
    home.write(".qwen/projects/-p/chats/s1.jsonl",
               "{\"uuid\":\"u\",\"timestamp\":\"" + at(1) +
                   "\",\"type\":\"system\",\"subtype\":\"ui_telemetry\",\"systemPayload\":{"
                   "\"uiEvent\":{\"event.name\":\"qwen-code.api_response\",\"response_id\":"
                   "\"gemkelvara000007\",\"model\":\"gem-model\",\"input_token_count\":4917,"
                   "\"output_token_count\":69,\"cached_content_token_count\":480,\"thoughts_"
                   "token_count\":12,\"total_token_count\":4998,\"auth_type\":\"gemini\"}}}\n");
    QwenCodeSource source(rootsOf(ToolID::qwenCode, home.root()));
    source.refresh();
    // Input and output make 4917 + 69 = 4986, which is 12 short of the total of 4998. That gap is
    // the thoughts count, so the output is 69 + 12 = 81. In qwenLine() there is no gap, and
    // nothing is added.
    EXPECT_EQ(source.entries(),
              std::vector<UsageEntry>{UsageEntry(
                  timeAt(1), SessionID("s1"),
                  TokenCounts{.input = 4917 - 480, .cacheRead = 480, .output = 81}, "gem-model")});
}

}  // namespace
}  // namespace kelvara
