#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ClaudeCodeSource.hpp"
#include "TemporaryFolder.hpp"
#include "UsageSource.hpp"

namespace kelvara {
namespace {

using namespace std::string_literals;
using test::TemporaryFolder;
using Entries = std::vector<UsageEntry>;

constexpr double t0 = 1748779200;  // 2025-06-01T12:00:00Z

// One assistant line as Claude Code writes it; a field set to nullopt is left out.
struct Line {
    std::optional<std::string> id = "msg_1";
    std::optional<std::string> request = "req_1";
    std::optional<std::string> session = "s1";
    std::optional<std::string> requestSession =
        std::nullopt;  // a fork's copy names the parent's session
    std::optional<std::string> time = "2025-06-01T12:00:00Z";
    // These defaults give the entry figures 10, 2, 4 seen throughout: the total 1+2+3+4, the
    // output 2 and the cache read 4. Cache creation shows up only within the total.
    std::string usage =
        R"("input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4)";

    std::string text() const {
        std::string line = R"({"parentUuid":"p","type":"assistant")";
        if (session)
            line += R"(,"sessionId":")" + *session + '"';
        line += R"(,"message":{"model":"m")";
        if (id)
            line += R"(,"id":")" + *id + '"';
        line += R"(,"content":[{"type":"text","text":"hi"}],"usage":{)" + usage + "}}";
        if (request)
            line += R"(,"requestId":")" + *request + '"';
        if (requestSession)
            line += R"(,"requestSessionId":")" + *requestSession + '"';
        if (time)
            line += R"(,"timestamp":")" + *time + '"';
        return line + "}";
    }
};

// The arguments follow the log's order, not that of an entry: usage(3, 278, 100, 1000) reads as
// total 1381, output 278, cache read 1000.
std::string usage(std::int64_t input, std::int64_t output, std::int64_t creation,
                  std::int64_t cacheRead) {
    return "\"input_tokens\":" + std::to_string(input) +
           ",\"output_tokens\":" + std::to_string(output) +
           ",\"cache_creation_input_tokens\":" + std::to_string(creation) +
           ",\"cache_read_input_tokens\":" + std::to_string(cacheRead);
}

// Overwrites the two seconds digits, at indexes 17 and 18, so at(13) gives 12:00:13 and matches t0
// + 13. Keep the argument within 0 to 59, as nothing carries over into the minutes.
std::string at(int secondsAfterT0) {
    std::string text = "2025-06-01T12:00:00Z";
    text[17] = static_cast<char>('0' + secondsAfterT0 / 10);
    text[18] = static_cast<char>('0' + secondsAfterT0 % 10);
    return text;
}

// Each line gets its newline, the last one too, because a line without one is not counted until it
// is completed.
std::string lines(std::initializer_list<Line> list) {
    std::string text;
    for (const auto& line : list)
        text += line.text() + "\n";
    return text;
}

ClaudeCodeSource sourceIn(const TemporaryFolder& tree) {
    return ClaudeCodeSource(ClaudeCodeSource::defaultRoots(tree.root()));
}

// The entries in the figures the counting rules are about: total, output and cache reads
// (the kinds, model and project are tested on their own below).
Entries refreshed(ClaudeCodeSource& source) {
    source.refresh();
    Entries figures;
    for (const UsageEntry& entry : source.entries())
        figures.emplace_back(entry.time, entry.session, entry.total(), entry.output(),
                             entry.cacheRead());
    return figures;
}

TEST(ClaudeCodeSource, EntriesKeepTheirKindsModelAndFolder) {
    TemporaryFolder tree;
    // As Claude Code writes them: the whole of the cache writes and its 5-minute and 1-hour
    // parts, the model in the message and the working folder beside it.
    auto line = [](std::string id, std::string model, std::string cwd, std::string usage) {
        return R"({"cwd":")" + cwd + R"(","sessionId":"s1","message":{"model":")" + model +
               R"(","id":")" + id + R"(","usage":{)" + usage + R"(}},"requestId":"r)" + id +
               R"(","type":"assistant","timestamp":"2025-06-01T12:00:00Z"})" + "\n";
    };
    const std::string both =
        R"("input_tokens":3,"cache_creation_input_tokens":300,"cache_read_input_tokens":200000,"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":200},"output_tokens":7)";
    tree.write(
        ".claude/projects/-src-app/s1.jsonl",
        line("1", "claude-sonnet-4-5-20250929", "/src/app", both) +
            // A later copy of the same reply: only its output grew.
            line(
                "1", "claude-sonnet-4-5-20250929", "/src/app",
                R"("input_tokens":3,"cache_creation_input_tokens":300,"cache_read_input_tokens":200000,"cache_creation":{"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":200},"output_tokens":50)") +
            // No parts: all cache writes are 5-minute ones. Parts beyond the whole:
            // the whole counts.
            line("2", "claude-haiku-4-5", "/src/other dir",
                 R"("input_tokens":1,"cache_creation_input_tokens":40,"output_tokens":2)") +
            line(
                "3", "claude-haiku-4-5", "/src/other dir",
                R"("input_tokens":1,"cache_creation_input_tokens":40,"cache_creation":{"ephemeral_1h_input_tokens":90},"output_tokens":2)"));
    // The folder's encoded name says "-src-app": the project is the line's own "cwd".
    tree.write(
        ".claude/projects/-src-app/s2.jsonl",
        R"({"sessionId":"s2","message":{"id":"4","usage":{"input_tokens":5}},"type":"assistant","timestamp":"2025-06-01T12:00:00Z"})"
        "\n");
    ClaudeCodeSource source = sourceIn(tree);
    source.refresh();
    const auto& entries = source.entries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].counts(), (TokenCounts{3, 100, 200, 200'000, 7}));
    EXPECT_EQ(entries[0].model(), "claude-sonnet-4-5-20250929");
    EXPECT_EQ(entries[0].project(), "/src/app");
    // The copy adds its 43 more output, priced as its request was: above 200,000 input.
    EXPECT_EQ(entries[1].counts(), (TokenCounts{0, 0, 0, 0, 43}));
    EXPECT_EQ(entries[1].requestPrompt(), 200'303);
    EXPECT_EQ(entries[1].model(), "claude-sonnet-4-5-20250929");
    EXPECT_EQ(entries[2].counts(), (TokenCounts{1, 40, 0, 0, 2}));
    EXPECT_EQ(entries[2].project(), "/src/other dir");
    EXPECT_EQ(entries[3].counts(), (TokenCounts{1, 0, 40, 0, 2}));
    EXPECT_FALSE(entries[4].model().isKnown());
    EXPECT_FALSE(entries[4].project().isKnown());
    EXPECT_EQ(entries[4].counts(), (TokenCounts{5, 0, 0, 0, 0}));
}

TEST(ClaudeCodeSource, CountsAMessageOnceAcrossCopiesFilesAndRoots) {
    TemporaryFolder tree;
    Line first;
    tree.write(".claude/projects/p/a.jsonl", lines({first, first, first}));
    Line second{.id = "msg_2", .request = "req_2", .session = "s2", .time = at(5)};
    // The first message is repeated under the other root, so its key has to be shared between
    // roots as well as between files.
    tree.write(".config/claude/projects/p/b.jsonl", lines({first, second}));

    auto source = sourceIn(tree);
    EXPECT_EQ(refreshed(source), (Entries{{t0, "s1", 10, 2, 4}, {t0 + 5, "s2", 10, 2, 4}}));
    // A cycle with nothing new on disk must not add entries.
    EXPECT_EQ(refreshed(source).size(), 2u);
    // This source was given no limits file, so it has no limits to report.
    EXPECT_FALSE(source.limits(t0));
    EXPECT_EQ(source.tool(), ToolID::claudeCode);
}

// Claude Code writes one response as several lines whose output count grows; each copy
// adds only what it raises above the largest figures seen for its key.
TEST(ClaudeCodeSource, StreamingCopiesAddOnlyWhatTheyRaise) {
    // Copies are written to one file in the listed order. Each expected entry carries the time and
    // session of the copy that raised the figures, not those of the first copy.
    struct Case {
        const char* name;
        std::vector<Line> copies;
        Entries expected;
    };
    // In the first case the opening copy counts 3+3+100+1000 = 1106. The next two raise nothing,
    // and the last lifts the output from 3 to 278, so it adds 275 to both total and output under
    // its own session s9. A copy with an unusable time gives no entry but still sets the maxima:
    // an equal good copy then adds nothing, while one with output 9 after 2 adds 7. In the
    // packed-bits case the second copy raises output and cache read by one each, and the third
    // raises the input alone by 14,155,774.
    const Case cases[] = {
        {"output grows on the last copy",
         {Line{.usage = usage(3, 3, 100, 1000)},
          Line{.time = at(1), .usage = usage(3, 3, 100, 1000)},
          Line{.time = at(2), .usage = usage(3, 3, 100, 1000)},
          Line{.session = "s9", .time = at(3), .usage = usage(3, 278, 100, 1000)}},
         {{t0, "s1", 1106, 3, 1000}, {t0 + 3, "s9", 275, 275, 0}}},
        {"a raised cache read alone",
         {Line{.usage = usage(1, 5, 0, 100)}, Line{.time = at(1), .usage = usage(1, 5, 0, 160)}},
         {{t0, "s1", 106, 5, 100}, {t0 + 1, "s1", 60, 0, 60}}},
        {"a lower copy adds nothing and does not lower the maxima",
         {Line{.usage = usage(1, 50, 0, 100)}, Line{.time = at(1), .usage = usage(1, 10, 0, 10)},
          Line{.time = at(2), .usage = usage(1, 60, 0, 100)}},
         {{t0, "s1", 151, 50, 100}, {t0 + 2, "s1", 10, 10, 0}}},
        {"unparsable first copy, equal good copy",
         {Line{.time = "yesterday"}, Line{.time = at(1)}},
         {}},
        {"unparsable first copy, higher good copy",
         {Line{.time = std::nullopt, .usage = usage(1, 2, 0, 0)},
          Line{.time = at(4), .usage = usage(1, 9, 0, 0)}},
         {{t0 + 4, "s1", 7, 7, 0}}},
        {"the message id alone is a key",
         {Line{.request = std::nullopt, .usage = usage(1, 2, 0, 0)},
          Line{.request = std::nullopt, .time = at(1), .usage = usage(1, 2, 0, 0)}},
         {{t0, "s1", 3, 2, 0}}},
        {"figures at the edges of the maxima's packed bits",
         {Line{.usage = usage(1, 524'287, 0, 2'097'151)},
          Line{.time = at(1), .usage = usage(1, 524'288, 0, 2'097'152)},
          Line{.time = at(2), .usage = usage(14'155'775, 524'288, 0, 2'097'152)},
          Line{.time = at(3), .usage = usage(1, 5, 0, 5)}},
         {{t0, "s1", 2'621'439, 524'287, 2'097'151},
          {t0 + 1, "s1", 2, 1, 1},
          {t0 + 2, "s1", 14'155'774, 0, 0}}},
        {"figures beyond 32 bits keep exact maxima",
         {Line{.usage = usage(1, 5'000'000'000, 0, 0)},
          Line{.time = at(1), .usage = usage(1, 5'000'000'010, 0, 0)},
          Line{.time = at(2), .usage = usage(1, 7, 0, 0)}},
         {{t0, "s1", 5'000'000'001, 5'000'000'000, 0}, {t0 + 1, "s1", 10, 10, 0}}},
        {"an id alone and a request id alone are different keys",
         {Line{.request = std::nullopt, .usage = usage(1, 2, 0, 0)},
          Line{.id = std::nullopt, .request = "msg_1", .time = at(1), .usage = usage(1, 2, 0, 0)}},
         {{t0, "s1", 3, 2, 0}, {t0 + 1, "s1", 3, 2, 0}}},
    };
    for (const auto& c : cases) {
        // A new folder and source per case are needed because most cases reuse the key msg_1 with
        // req_1, and maxima left from one case would swallow figures of the next.
        TemporaryFolder tree;
        std::string text;
        for (const auto& copy : c.copies)
            text += copy.text() + "\n";
        tree.write(".claude/projects/p/a.jsonl", text);
        auto source = sourceIn(tree);
        EXPECT_EQ(refreshed(source), c.expected) << c.name;
    }

    // The final copy may come in a later cycle, or in another file.
    TemporaryFolder tree;
    tree.write(".claude/projects/p/a.jsonl", lines({Line{.usage = usage(3, 3, 0, 0)}}));
    auto source = sourceIn(tree);
    EXPECT_EQ(refreshed(source), (Entries{{t0, "s1", 6, 3, 0}}));
    // The copy lies in another root and is read a cycle later, yet it is measured against the
    // stored maxima: output 40 - 3 = 37. The entry already counted stays as it was.
    tree.write(".config/claude/projects/p/b.jsonl",
               lines({Line{.time = at(8), .usage = usage(3, 40, 0, 0)}}));
    EXPECT_EQ(refreshed(source), (Entries{{t0, "s1", 6, 3, 0}, {t0 + 8, "s1", 37, 37, 0}}));
}

TEST(ClaudeCodeSource, LinesWithoutKeysCountEveryTimeTheyAreRead) {
    TemporaryFolder tree;
    Line keyless{.id = std::nullopt, .request = std::nullopt, .usage = usage(0, 0, 0, 0)};
    Line keyed{.time = at(1)};
    auto file = tree.write(".claude/projects/p/a.jsonl", lines({keyless, keyless, keyed}));
    auto source = sourceIn(tree);
    EXPECT_EQ(refreshed(source).size(), 3u);

    // After a shrink the file takes back what it added and is read again, as if new.
    tree.write(".claude/projects/p/a.jsonl", lines({keyless, keyed}));
    EXPECT_EQ(refreshed(source), (Entries{{t0, "s1", 0, 0, 0}, {t0 + 1, "s1", 10, 2, 4}}));
}

TEST(ClaudeCodeSource, EachRealFileCountsOnceAndAByteOrderMarkLosesNoLine) {
    TemporaryFolder tree;
    // A keyless line is what exposes a file read twice: it would count again through each link,
    // whereas a keyed line would hide the mistake.
    Line keyless{.id = std::nullopt, .request = std::nullopt, .usage = usage(5, 0, 0, 0)};
    // The mark's three bytes stand directly before the first line's opening brace, so the keyless
    // line is lost unless they are skipped.
    tree.write(".claude/projects/p/a.jsonl",
               "\xEF\xBB\xBF" + lines({keyless, Line{.time = at(1)}}));
    // The second root is a link to the first, and a log is a link to another.
    std::filesystem::create_directories(tree.path(".config/claude"));
    std::filesystem::create_symlink(tree.path(".claude/projects"),
                                    tree.path(".config/claude/projects"));
    // The link's name sorts before the real file's, so both names lie in the same folder and lead
    // to the same lines.
    std::filesystem::create_symlink(tree.path(".claude/projects/p/a.jsonl"),
                                    tree.path(".claude/projects/p/0.jsonl"));
    auto source = sourceIn(tree);
    EXPECT_EQ(refreshed(source), (Entries{{t0, "s1", 5, 0, 0}, {t0 + 1, "s1", 10, 2, 4}}));
}

// A fork copies its parent's lines with its own session id: the file first in name order
// owns the responses both hold, whatever order the folder lists them in.
// A fork's file copies the parent's replies: copies that name the parent's session
// (requestSessionId) belong to it whatever the order the files are read in; copies that
// don't (older clients) belong to the file first in name order.
TEST(ClaudeCodeSource, CopiedResponsesBelongToTheSessionTheyNameElseToTheFirstFile) {
    Line copied{.session = "parent"};
    for (bool named : {true, false}) {
        for (bool parentFirstByName : {true, false}) {
            for (bool parentMadeFirst : {true, false}) {
                TemporaryFolder tree;
                const std::string parentFile = parentFirstByName ? "p/a.jsonl" : "p/b.jsonl";
                const std::string forkFile = parentFirstByName ? "p/b.jsonl" : "p/a.jsonl";
                auto makeParent = [&] {
                    tree.write(".claude/projects/" + parentFile, lines({copied}));
                };
                auto makeFork = [&] {
                    Line copy = copied;
                    copy.session = "fork";
                    if (named)
                        copy.requestSession = "parent";
                    tree.write(
                        ".claude/projects/" + forkFile,
                        lines({copy, Line{.id = "msg_2", .session = "fork", .time = at(2)}}));
                };
                if (parentMadeFirst) {
                    makeParent();
                    makeFork();
                } else {
                    makeFork();
                    makeParent();
                }
                auto source = sourceIn(tree);
                const char* owner = named || parentFirstByName ? "parent" : "fork";
                EXPECT_EQ(refreshed(source),
                          (Entries{{t0, owner, 10, 2, 4}, {t0 + 2, "fork", 10, 2, 4}}))
                    << named << parentFirstByName << parentMadeFirst;
                // Both sessions are in the logs, whoever owns the copy.
                auto present = source.sessionsInLogs();
                std::sort(present.begin(), present.end(),
                          [](SessionID a, SessionID b) { return a.text() < b.text(); });
                EXPECT_EQ(present, (std::vector<SessionID>{"fork", "parent"}));
            }
        }
    }
    // Only the parent's copies in the fork's file: the parent keeps its session whole.
    TemporaryFolder tree;
    tree.write(".claude/projects/p/a.jsonl",
               lines({Line{.session = "fork", .requestSession = "parent"}}));
    tree.write(".claude/projects/p/b.jsonl", lines({copied}));
    auto source = sourceIn(tree);
    EXPECT_EQ(refreshed(source), (Entries{{t0, "parent", 10, 2, 4}}));
}

// A session's running totals as Claude Code writes them in a cost-state line: per model
// input, output, cache writes, cache reads.
struct ModelTotals {
    std::string model;
    std::int64_t input, output, creation, cacheRead;
};
std::string costState(const std::string& session, std::vector<ModelTotals> models,
                      std::int64_t startMs = 1748779200000, std::int64_t durationMs = 1500) {
    std::string line = R"({"type":"cost-state","sessionId":")" + session +
                       R"(","totalCostUSD":0.1,"totalDuration":)" + std::to_string(durationMs) +
                       R"(,"startTime":)" + std::to_string(startMs) + R"(,"modelUsage":{)";
    for (std::size_t i = 0; i < models.size(); ++i) {
        const auto& m = models[i];
        line += (i > 0 ? ",\"" : "\"") + m.model + R"(":{"inputTokens":)" +
                std::to_string(m.input) + R"(,"outputTokens":)" + std::to_string(m.output) +
                R"(,"thinkingTokens":0,"cacheReadInputTokens":)" + std::to_string(m.cacheRead) +
                R"(,"cacheCreationInputTokens":)" + std::to_string(m.creation) +
                R"(,"cacheCreationEphemeral5mInputTokens":0,"costUSD":0.1})";
    }
    return line + "},\"hasUnknownModelCost\":false}\n";
}

// What only the cost-state lines know (a compaction, a title request, a cut stream) counts
// in their session at the time of the usage line before them, once, and never more than
// the totals exceed the session's entries.
TEST(ClaudeCodeSource, CostStateCountsWhatTheUsageLinesLack) {
    const Line first{.id = "msg_1", .request = "req_1"};  // 1, 2, 3, 4 at t0
    const Line second{.id = "msg_2", .request = "req_2", .time = at(5)};
    struct File {
        std::string path;
        std::string text;
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        Entries expected;
    };
    const Case cases[] = {
        {"a compaction's summary: counted at the line before, and only once",
         {{"p/s1.jsonl", lines({first}) + costState("s1", {{"m", 101, 22, 3, 34}}) +
                             lines({second}) + costState("s1", {{"m", 102, 24, 6, 38}})}},
         {{t0, "s1", 10, 2, 4}, {t0, "s1", 150, 20, 30}, {t0 + 5, "s1", 10, 2, 4}}},
        {"totals the lines reach add nothing",
         {{"p/s1.jsonl", lines({first, second}) + costState("s1", {{"m", 2, 4, 6, 8}}) +
                             costState("s1", {{"m", 1, 1, 1, 1}})}},
         {{t0, "s1", 10, 2, 4}, {t0 + 5, "s1", 10, 2, 4}}},
        {"a title request to another model",
         {{"p/s1.jsonl",
           lines({first}) + costState("s1", {{"m", 1, 2, 3, 4}, {"small", 300, 12, 0, 0}})}},
         {{t0, "s1", 10, 2, 4}, {t0, "s1", 312, 12, 0}}},
        {"a session with no usage line at all: at its start and duration",
         {{"p/s2.jsonl", costState("s2", {{"m", 40, 5, 0, 0}}, 1748779230000, 4000)}},
         {{t0 + 34, "s2", 45, 5, 0}}},
        {"a subagent's reply in another file is one of the session's lines",
         {{"p/s1.jsonl", lines({first}) + costState("s1", {{"m", 2, 4, 6, 8}})},
          {"p/s1/subagents/agent-1.jsonl", lines({Line{.id = "msg_a", .request = "req_a"}})}},
         {{t0, "s1", 10, 2, 4}, {t0, "s1", 10, 2, 4}}},
        {"the same log in both roots counts once",
         {{"p/s1.jsonl", lines({first}) + costState("s1", {{"m", 51, 2, 3, 4}})},
          {"../../.config/claude/projects/p/s1.jsonl",
           lines({first}) + costState("s1", {{"m", 51, 2, 3, 4}})}},
         {{t0, "s1", 10, 2, 4}, {t0, "s1", 50, 0, 0}}},
        // The fork's file sorts first; its copy of the parent's reply names the parent.
        {"a fork's totals start from its parent's, whose part is not counted again",
         {{"p/a-fork.jsonl",
           lines({Line{.id = "msg_1",
                       .request = "req_1",
                       .session = "fork",
                       .requestSession = "parent"},
                  Line{.id = "msg_2", .request = "req_2", .session = "fork", .time = at(5)}}) +
               costState("fork", {{"m", 2 + 50, 4, 6, 8}, {"small", 7, 0, 0, 0}})},
          {"p/b-parent.jsonl",
           lines({Line{.id = "msg_1", .request = "req_1", .session = "parent"}}) +
               costState("parent", {{"m", 51, 2, 3, 4}})}},
         {{t0, "parent", 10, 2, 4},
          {t0, "parent", 50, 0, 0},
          {t0 + 5, "fork", 10, 2, 4},
          {t0 + 5, "fork", 7, 0, 0}}},
    };
    for (const Case& c : cases) {
        for (ReadMode mode : {ReadMode::incremental, ReadMode::once}) {
            TemporaryFolder tree;
            for (const File& file : c.files)
                tree.write(".claude/projects/" + file.path, file.text);
            ClaudeCodeSource source(ClaudeCodeSource::defaultRoots(tree.root()), {}, mode);
            Entries got = refreshed(source);
            EXPECT_EQ(got, c.expected) << c.name;
            // Nothing is counted again.
            EXPECT_EQ(refreshed(source), got) << c.name;
        }
    }
}

// What a cost-state line adds is per model, by kind of token; together never more than the
// session's totals exceed all its entries, so a model named otherwise in the usage lines
// than in the totals is not counted twice.
TEST(ClaudeCodeSource, CostStateAddsPerModelByKind) {
    struct Case {
        const char* name;
        std::vector<ModelTotals> totals;
        std::vector<std::pair<std::string, TokenCounts>> added;
    };
    const Case cases[] = {
        {"a compaction on the session's model, a title on a small one",
         {{"m", 101, 2, 3, 4}, {"small", 300, 12, 0, 0}},
         {{"m", TokenCounts{100, 0, 0, 0, 0}}, {"small", TokenCounts{300, 0, 0, 0, 12}}}},
        {"the lines' model under another name in the totals",
         {{"m-long-context", 6, 2, 3, 4}},
         {{"m-long-context", TokenCounts{5, 0, 0, 0, 0}}}},
    };
    for (const Case& c : cases) {
        TemporaryFolder tree;
        tree.write(".claude/projects/p/s1.jsonl", lines({Line{}}) + costState("s1", c.totals));
        auto source = sourceIn(tree);
        source.refresh();
        std::vector<std::pair<std::string, TokenCounts>> added;
        for (const UsageEntry& entry : source.entries()) {
            if (entry.counts() != TokenCounts{1, 3, 0, 4, 2})  // the usage line's own
                added.emplace_back(std::string(entry.model().text()), entry.counts());
        }
        EXPECT_EQ(added, c.added) << c.name;
    }
}

// Read as the logs grow, a cost-state line counts one refresh after it was read (a line
// written before it may be on its way into another file), and counts once.
TEST(ClaudeCodeSource, CostStateReadAsTheLogGrowsCountsOnceOneRefreshLater) {
    TemporaryFolder tree;
    const Line first{.id = "msg_1", .request = "req_1"};
    tree.write(".claude/projects/p/s1.jsonl", lines({first}));
    auto source = sourceIn(tree);
    EXPECT_EQ(refreshed(source), (Entries{{t0, "s1", 10, 2, 4}}));
    tree.append(".claude/projects/p/s1.jsonl", costState("s1", {{"m", 12, 4, 6, 8}}));
    tree.write(".claude/projects/p/s1/subagents/agent-1.jsonl",
               lines({Line{.id = "msg_a", .request = "req_a", .time = at(0)}}));
    EXPECT_EQ(refreshed(source), (Entries{{t0, "s1", 10, 2, 4}, {t0, "s1", 10, 2, 4}}));
    const Entries expected{{t0, "s1", 10, 2, 4}, {t0, "s1", 10, 2, 4}, {t0, "s1", 10, 0, 0}};
    EXPECT_EQ(refreshed(source), expected);
    EXPECT_EQ(refreshed(source), expected);
    // A resumed run's totals keep running: only what they gain beyond its lines counts.
    tree.append(".claude/projects/p/s1.jsonl",
                lines({Line{.id = "msg_2", .request = "req_2", .time = at(9)}}) +
                    costState("s1", {{"m", 23, 6, 9, 12}}));
    refreshed(source);
    Entries more = expected;
    more.push_back({t0 + 9, "s1", 10, 2, 4});
    more.push_back({t0 + 9, "s1", 10, 0, 0});
    EXPECT_EQ(refreshed(source), more);
}

TEST(ClaudeCodeSource, ReadsOnlyTheKeysItNeedsAndDropsLinesMissingThem) {
    struct Case {
        const char* name;
        std::string line;
        // No value means the line is dropped altogether, which differs from an entry whose figures
        // are zero.
        std::optional<UsageEntry> expected;
    };
    // A missing session reads as "?", and missing or unusable counts read as 0, but a line without
    // a usable time stamp or without usage inside its top-level message gives no entry. Fractions
    // are cut off before adding: 12.9 and 1.5 become 12 and 1, total 13. Negative counts become 0
    // one by one, so only the cache creation of 5 is left in that case. The offset stamp
    // 14:00:00.5+02:00 is 12:00:00.5 in UTC, hence t0 + 0.5. A line that is not one complete,
    // valid JSON object is dropped whole, even if its usage could be picked out.
    const Case cases[] = {
        {"no session", Line{.session = std::nullopt}.text(), UsageEntry{t0, "?", 10, 2, 4}},
        {"no counts", Line{.usage = ""}.text(), UsageEntry{t0, "s1", 0, 0, 0}},
        {"count as a string", Line{.usage = R"("input_tokens":"5","output_tokens":2)"}.text(),
         UsageEntry{t0, "s1", 2, 2, 0}},
        {"fractional count", Line{.usage = R"("input_tokens":12.9,"output_tokens":1.5)"}.text(),
         UsageEntry{t0, "s1", 13, 1, 0}},
        {"negative counts are 0",
         Line{
             .usage =
                 R"("input_tokens":-1000,"output_tokens":-1.5,"cache_creation_input_tokens":5,"cache_read_input_tokens":-9223372036854775807)"}
             .text(),
         UsageEntry{t0, "s1", 5, 0, 0}},
        {"keys in another order",
         R"({"timestamp":"2025-06-01T12:00:00Z","requestId":"r","message":{"usage":{"output_tokens":7},"id":"i"},"sessionId":"z"})",
         UsageEntry{t0, "z", 7, 7, 0}},
        {"offset time stamp", Line{.time = "2025-06-01T14:00:00.5+02:00"}.text(),
         UsageEntry{t0 + 0.5, "s1", 10, 2, 4}},
        {"no time stamp", Line{.time = std::nullopt}.text(), std::nullopt},
        {"time stamp without zone", Line{.time = "2025-06-01T12:00:00"}.text(), std::nullopt},
        {"usage not an object",
         R"({"message":{"id":"i","usage":5},"timestamp":"2025-06-01T12:00:00Z"})", std::nullopt},
        {"usage beside the message",
         R"({"message":{"id":"i"},"usage":{"output_tokens":1},"timestamp":"2025-06-01T12:00:00Z"})",
         std::nullopt},
        {"usage nested deeper",
         R"({"type":"progress","data":{"message":{"message":{"id":"i","usage":{"output_tokens":1}}}},"timestamp":"2025-06-01T12:00:00Z"})",
         std::nullopt},
        {"not an object", R"(["usage",{"message":{"usage":{}}}])", std::nullopt},
        {"cut off", Line{}.text().substr(0, 150), std::nullopt},
        {"trailing content", Line{}.text() + R"({"usage":1})", std::nullopt},
        {"invalid UTF-8", Line{.session = "s\xff"}.text(), std::nullopt},
        {"NUL byte", Line{.session = std::string("s\0x", 3)}.text(), std::nullopt},
    };
    for (const auto& c : cases) {
        TemporaryFolder tree;
        tree.write(".claude/projects/p/a.jsonl", c.line + "\n");
        auto source = sourceIn(tree);
        // Comparing whole lists also catches a dropped line that counted after all.
        Entries expected;
        if (c.expected)
            expected.push_back(*c.expected);
        EXPECT_EQ(refreshed(source), expected) << c.name;
    }
}

TEST(ClaudeCodeSource, FindsLogFilesAtEveryDepthAndNothingElse) {
    TemporaryFolder tree;
    int n = 0;
    // Each call uses a new message id, so every file that is read adds exactly one entry and a
    // file read by mistake shows in the count.
    auto log = [&] { return lines({Line{.id = "msg_" + std::to_string(++n)}}); };
    tree.write(".claude/projects/p/s.jsonl", log());
    tree.write(".claude/projects/p/s/subagents/agent-a1.jsonl", log());
    tree.write(".claude/projects/.hidden/.h.jsonl", log());
    tree.write(".claude/projects/p/folder.jsonl/inside.jsonl", log());  // a folder with the name
    tree.write(".claude/projects/p/upper.JSONL", log());
    tree.write(".claude/projects/p/plain.json", log());
    tree.write(".claude/projects/p/s.jsonl.bak", log());
    tree.write("outside/linked.jsonl", log());
    std::filesystem::create_symlink(tree.path("outside/linked.jsonl"),
                                    tree.path(".claude/projects/p/link.jsonl"));
    // Links to folders are not followed, so a loop cannot trap the walk.
    std::filesystem::create_symlink(tree.path(".claude"), tree.path(".claude/projects/p/loop"));
    // Following this link would reach linked.jsonl a second time, beside the file link above.
    std::filesystem::create_symlink(tree.path("outside"), tree.path(".claude/projects/out"));

    auto source = sourceIn(tree);
    // Eight logs were written. The upper-case extension, .json and .jsonl.bak are left out, which
    // leaves five, one of them reached through a link.
    EXPECT_EQ(refreshed(source).size(), 5u);
    // The files read, by the keys the reader keeps a position for.
    const char* read[] = {".claude/projects/.hidden/.h.jsonl",
                          ".claude/projects/p/folder.jsonl/inside.jsonl",
                          ".claude/projects/p/link.jsonl", ".claude/projects/p/s.jsonl",
                          ".claude/projects/p/s/subagents/agent-a1.jsonl"};
    // A linked log is looked up by the path of the link, not by the path of its target.
    for (const char* file : read)
        EXPECT_TRUE(source.reader().offset(tree.path(file).native())) << file;
    // The entry count cannot reveal one message reached by two paths, because its key counts once.
    // The number of files with a position can.
    EXPECT_EQ(source.reader().files(), std::size(read));
}

TEST(ClaudeCodeSource, IsInstalledWhenARootIsAFolder) {
    struct Case {
        const char* name;
        // A null folder or file means that nothing of that kind is created.
        const char* folder;
        const char* file;
        bool installed;
    };
    const Case cases[] = {
        {"neither root", nullptr, nullptr, false},
        {"first root", ".claude/projects", nullptr, true},
        {"second root", ".config/claude/projects", nullptr, true},
        {"a file where the root should be", nullptr, ".claude/projects", false},
    };
    for (const auto& c : cases) {
        TemporaryFolder tree;
        if (c.folder)
            std::filesystem::create_directories(tree.path(c.folder));
        if (c.file)
            tree.write(c.file, "");
        auto source = sourceIn(tree);
        EXPECT_EQ(source.isInstalled(), c.installed) << c.name;
        // Refreshing with missing, empty or unusable roots has to end without entries rather than
        // fail.
        EXPECT_TRUE(refreshed(source).empty()) << c.name;
    }
}

TEST(ClaudeCodeSource, ReadsWhatWasAppendedAndALineOnceItIsComplete) {
    TemporaryFolder tree;
    std::string text = Line{.id = "a"}.text() + "\n" + Line{.id = "b", .time = at(2)}.text();
    // Twenty bytes from the end lies inside b's time stamp, so the first write holds a's complete
    // line and a piece of b's without a newline.
    std::size_t cut = text.size() - 20;
    tree.write(".claude/projects/p/a.jsonl", text.substr(0, cut));
    auto source = sourceIn(tree);
    // Only a counts yet. The piece of b must be neither counted nor skipped past, or the rest
    // appended next could not complete it.
    EXPECT_EQ(refreshed(source).size(), 1u);
    tree.append(".claude/projects/p/a.jsonl", text.substr(cut) + "\n");
    EXPECT_EQ(refreshed(source), (Entries{{t0, "s1", 10, 2, 4}, {t0 + 2, "s1", 10, 2, 4}}));
    // Entries read later but dated earlier are sorted in.
    tree.append(".claude/projects/p/a.jsonl",
                lines({Line{.id = "c", .time = "2025-06-01T11:00:00Z"}}));
    // 11:00 is 3600 seconds before t0, so the entry read last must come first.
    EXPECT_EQ(refreshed(source).front().time, t0 - 3600);
}

// A first read over many files is shared among threads; it must count exactly what a
// read of the same files one after the other counts, also when the copies of one
// response are spread over several files, and continue each file where it stopped.
TEST(ClaudeCodeSource, FirstReadOfManyFilesCountsAsAReadInFileOrder) {
    constexpr int files = 13;
    auto fill = [](const TemporaryFolder& tree) {
        for (int f = 0; f < files; ++f) {
            std::string text;
            for (int copy = 0; copy < 3; ++copy) {
                // msg_1's copies in every file, their output going up and down; each
                // file's own message; a line without keys.
                text += Line{.session = "s" + std::to_string(f % 4),
                             .time = at(f),
                             .usage = usage(1, (f * 7 + copy * 5) % 23, 0, f % 5)}
                            .text() +
                        "\n";
                text += Line{.id = "msg_f" + std::to_string(f),
                             .request = std::nullopt,
                             .time = at(f),
                             .usage = usage(2, copy * 3, 1, 0)}
                            .text() +
                        "\n";
            }
            text += Line{.id = std::nullopt, .request = std::nullopt, .time = at(f)}.text() + "\n";
            // A last line still being written.
            text += Line{.id = "late" + std::to_string(f), .time = at(30)}.text().substr(0, 40);
            tree.write(".claude/projects/p/f" + std::to_string(f) + ".jsonl", text);
        }
    };
    TemporaryFolder shared;
    fill(shared);
    auto first = sourceIn(shared);
    first.refresh();

    // The same files, read by a source that has read before (a file without usage), so
    // its read stays on one thread.
    TemporaryFolder inTurn;
    inTurn.write(".claude/projects/p/g.jsonl", "{\"type\":\"summary\"}\n");
    auto later = sourceIn(inTurn);
    EXPECT_TRUE(refreshed(later).empty());
    fill(inTurn);
    later.refresh();
    EXPECT_EQ(first.entries(), later.entries());

    // Whatever the order of msg_1's copies, together they count its largest figures.
    std::int64_t output = 0;
    for (const auto& entry : first.entries())
        output += entry.output();
    std::int64_t expected = 22 + files * (3 * 2 + 1 * 2);  // msg_1's top, msg_f*, keyless
    EXPECT_EQ(output, expected);

    // Each file goes on where the shared read stopped: the partial lines, once complete,
    // count once.
    for (int f = 0; f < files; ++f) {
        const std::string late = Line{.id = "late" + std::to_string(f), .time = at(30)}.text();
        shared.append(".claude/projects/p/f" + std::to_string(f) + ".jsonl",
                      late.substr(40) + "\n");
    }
    const std::size_t before = first.entries().size();
    EXPECT_EQ(refreshed(first).size(), before + files);
    EXPECT_EQ(refreshed(first).size(), before + files);
}

// `kelvara-cli report` reads once: the same entries, on one thread or shared out, with
// nothing kept per file, and a second refresh that cannot count anything twice.
TEST(ClaudeCodeSource, AReadOnceCountsAsAnyFirstReadAndKeepsNoPositions) {
    for (int files : {1, 9}) {
        TemporaryFolder tree;
        for (int f = 0; f < files; ++f) {
            tree.write(
                ".claude/projects/p" + std::to_string(f % 2) + "/f" + std::to_string(f) + ".jsonl",
                lines({Line{.time = at(f), .usage = usage(1, f % 7, 0, 2)},
                       Line{.id = "own" + std::to_string(f), .time = at(f)},
                       Line{.id = std::nullopt, .request = std::nullopt, .time = at(f)}}) +
                    Line{.id = "late", .time = at(30)}.text().substr(0, 40));
        }
        auto incremental = sourceIn(tree);
        ClaudeCodeSource once(ClaudeCodeSource::defaultRoots(tree.root()), {}, ReadMode::once);
        const Entries expected = refreshed(incremental);
        ASSERT_FALSE(expected.empty()) << files;
        EXPECT_EQ(refreshed(once), expected) << files;
        EXPECT_EQ(once.reader().files(), 0u) << files;
        EXPECT_EQ(incremental.reader().files(), static_cast<std::size_t>(files)) << files;

        tree.append(".claude/projects/p0/f0.jsonl", Line{.id = "late"}.text().substr(40) + "\n");
        EXPECT_EQ(refreshed(incremental).size(), expected.size() + 1) << files;
        EXPECT_EQ(refreshed(once), expected) << files;
    }
}

TEST(ClaudeCodeSource, BadInputIsSkippedAndTheRestStillCounts) {
    TemporaryFolder tree;
    // The content is 16 MiB long and the time stamp comes after it, so the entry can be dated only
    // if the whole line is handled. It has no session and therefore counts under "?".
    std::string huge = R"({"message":{"id":"big","usage":{"output_tokens":1},"content":")" +
                       std::string(16 << 20, 'x') + R"("},"timestamp":"2025-06-01T12:00:00Z"})";
    // The s suffix keeps the full length. As a plain C string this text would end at its leading
    // NUL byte and be empty.
    const std::string garbage = "\x00\x01\xfe\xff \"usage\" {{{[[[\"\n"s;
    tree.write(".claude/projects/p/a.jsonl",
               garbage + huge + "\n" + "{\"usage\":" + "\n" + lines({Line{.time = at(1)}}));
    auto source = sourceIn(tree);
    EXPECT_EQ(refreshed(source), (Entries{{t0, "?", 1, 1, 0}, {t0 + 1, "s1", 10, 2, 4}}));
}

// Reads the tree with a user's rights (the tests may run as root, who may read
// everything): the locked file and the closed folder are skipped, and the file is read
// once it is opened up. Returns the exit code for the test.
int readLockedTree(const TemporaryFolder& tree, const std::filesystem::path& locked) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        return 3;
    auto source = sourceIn(tree);
    if (refreshed(source) != Entries{{t0, "s1", 10, 2, 4}})
        return 1;
    ::chmod(locked.c_str(), 0644);
    source.refresh();
    return source.entries().size() == 2 && source.entries()[1].time == t0 + 1 ? 0 : 2;
}

// A log whose content changed other than by an append takes back what it added: the
// source then holds what a fresh read of the same files holds, with the copies of its
// replies in other files and its cost-state lines weighed again.
TEST(ClaudeCodeSource, ARewrittenLogHoldsWhatAFreshReadHolds) {
    enum class How { inPlace, renamedOver, longer, shorter };
    const Line reply{.id = "msg_1", .request = "req_1", .session = "parent"};
    auto parent = [&](std::int64_t input) {
        Line own = reply;
        own.usage = usage(input, 2, 3, 4);
        return lines({own, Line{.id = std::nullopt,
                                .request = std::nullopt,
                                .session = "parent",
                                .time = at(1)}}) +
               costState("parent", {{"m", input + 1 + 50, 4, 6, 8}});
    };
    Line copy = reply;
    copy.session = "fork";
    copy.requestSession = "parent";
    const std::string fork = lines({copy, Line{.id = "msg_2", .session = "fork", .time = at(5)}}) +
                             costState("fork", {{"m", 56, 6, 9, 12}});
    for (How how : {How::inPlace, How::renamedOver, How::longer, How::shorter}) {
        for (int files : {2, 9}) {  // read on one thread, or shared out
            TemporaryFolder tree;
            tree.write(".claude/projects/p/a.jsonl", fork);
            tree.write(".claude/projects/p/b.jsonl", parent(7));
            for (int f = 2; f < files; ++f) {
                tree.write(".claude/projects/q/" + std::to_string(f) + ".jsonl",
                           lines({Line{.id = "own" + std::to_string(f), .time = at(f)}}));
            }
            auto source = sourceIn(tree);
            const Entries before = refreshed(source);
            ASSERT_EQ(before.size(), static_cast<std::size_t>(5 + files - 2));
            switch (how) {
                case How::inPlace:
                    tree.write(".claude/projects/p/b.jsonl", parent(8));
                    break;
                case How::renamedOver:
                    std::filesystem::rename(tree.write("new.jsonl", parent(8)),
                                            tree.path(".claude/projects/p/b.jsonl"));
                    break;
                case How::longer:
                    tree.write(".claude/projects/p/b.jsonl", parent(800));
                    break;
                case How::shorter:
                    tree.write(".claude/projects/p/b.jsonl",
                               lines({Line{.id = "msg_9", .session = "parent"}}));
                    break;
            }
            ClaudeCodeSource fresh(ClaudeCodeSource::defaultRoots(tree.root()), {}, ReadMode::once);
            const Entries expected = refreshed(fresh);
            EXPECT_NE(expected, before);
            refreshed(source);
            EXPECT_EQ(refreshed(source), expected) << static_cast<int>(how) << " " << files;
            EXPECT_EQ(source.takeChangedSessions(), std::nullopt);  // every session may differ
        }
    }
}

TEST(ClaudeCodeSource, UnreadableFilesAndFoldersAreTriedAgainNextCycle) {
    TemporaryFolder tree;
    tree.write(".claude/projects/p/ok.jsonl", lines({Line{}}));
    auto locked =
        tree.write(".claude/projects/p/locked.jsonl", lines({Line{.id = "l", .time = at(1)}}));
    tree.write(".claude/projects/closed/c.jsonl", lines({Line{.id = "c", .time = at(2)}}));
    auto closed = tree.path(".claude/projects/closed");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    // The locked file belongs to the reading user, who can open it up again.
    if (::geteuid() == 0) {
        // Changing a file's mode takes ownership of it, so the file is handed to the same user id
        // that readLockedTree switches to.
        ASSERT_EQ(::chown(locked.c_str(), 65534, 65534), 0);
    }
    // The statement runs in a child process, so giving up root there does not affect the remaining
    // tests. _Exit passes the code straight to the check without running exit handlers in the
    // child.
    EXPECT_EXIT(std::_Exit(readLockedTree(tree, locked)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvara
