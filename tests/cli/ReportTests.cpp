/*
 * Runs the `report` command through a shell on home folders written for each test and compares its
 * output with figures worked out by hand or from a generator's own record. cli() starts the
 * program and collects exit code, output and errors; parseReport() and field() then pick single
 * values out of the JSON as text. Fixed report times and zones make days and windows repeatable.
 * Later tests cover which folders are read, how costs and days are grouped, what the history adds,
 * and how bad arguments are refused.
 */
#include <date/tz.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HomeGenerator.hpp"
#include "SnapshotFields.hpp"
#include "TemporaryFolder.hpp"

namespace kelvara {
namespace {

using test::TemporaryFolder;

// The status stays -1 when the program could not be started or did not exit by itself, which no
// expected exit code equals.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs kelvara-cli with the arguments (already shell-safe) and collects what it printed;
// `environment` ("NAME=value ...", shell-safe too) is set for it.
Result cli(const std::string& arguments, const std::string& environment = "") {
    // Removed when the function returns, so each call starts without a history. `environment`
    // comes after the default XDG_STATE_HOME on the command line, and in a shell the later
    // assignment wins: a test that names a state folder of its own keeps its history from call to
    // call.
    TemporaryFolder scratch;
    auto errors = scratch.path("stderr");
    // A history of its own, empty: the figures are the logs' alone.
    std::string command = "XDG_STATE_HOME=" + scratch.path("state").native() + " " + environment +
                          " " + std::string(KELVARA_CLI) + " " + arguments + " 2>" +
                          errors.native();
    Result result;
    // popen hands over standard output alone, so errors go to a file and the two never mix.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    // Read to the end before pclose, so that a long report cannot block the program on a full
    // pipe.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        result.out.append(buffer, got);
    }
    // pclose waits for the program to end; the file of errors is complete only after that, and is
    // therefore read last.
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(errors);
    result.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
}

// One printed snapshot: its fields in order, each as minified JSON text.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Expects an array of objects; output that is not JSON throws and so fails the calling test. The
// values stay JSON text, so a string keeps its quotes ("\"cc\"") and null differs from "null" in
// quotes.
std::vector<Fields> parseReport(const std::string& json) {
    simdjson::dom::parser parser;
    simdjson::dom::element root = parser.parse(simdjson::padded_string(json));
    std::vector<Fields> snapshots;
    for (simdjson::dom::element item : root.get_array()) {
        Fields fields;
        for (auto field : item.get_object()) {
            fields.emplace_back(std::string(field.key), simdjson::minify(field.value));
        }
        snapshots.push_back(std::move(fields));
    }
    return snapshots;
}

// The text for an absent field is no valid JSON, so it cannot be mistaken for a value, not even
// for null.
std::string field(const Fields& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (key == name)
            return value;
    }
    return "<missing>";
}

// `usage` is the inside of the usage object, such as "input_tokens":1, and goes in as it stands.
// The request id is derived from `id`, so lines with different ids are different replies.
std::string claudeLine(const std::string& id, const std::string& session, const std::string& time,
                       const std::string& usage) {
    return R"({"type":"assistant","sessionId":")" + session + R"(","message":{"id":")" + id +
           R"(","usage":{)" + usage + R"(}},"requestId":"r)" + id + R"(","timestamp":")" + time +
           "\"}\n";
}

// A week of Claude Code entries around the end of daylight saving time in New York
// (2025-11-02 06:00 UTC), reported at 2025-11-04 15:00 UTC.
const std::string reportedAt = " --now 1762268400";

// Each entry is worth another power of ten, so the digits of a sum tell which entries are in it:
// s1 gives 1 + 10 + 100 + 1,000 + 10,000 = 11,111, and s2's 100,000 makes 111,111 in all. A digit
// above 1 would mean something was counted twice.
void writeAroundDstChange(const TemporaryFolder& tree) {
    tree.write(".claude/projects/p/s1.jsonl",
               claudeLine("e1", "s1", "2025-10-29T03:30:00.000Z", R"("input_tokens":1)") +
                   claudeLine("e2", "s1", "2025-11-02T04:30:00.000Z", R"("input_tokens":10)") +
                   // The 25th hour of 2 November in New York.
                   claudeLine("e3", "s1", "2025-11-03T04:30:00.000Z", R"("input_tokens":100)") +
                   claudeLine("e4", "s1", "2025-11-03T05:00:00.000Z",
                              R"("cache_read_input_tokens":1000)") +
                   claudeLine("e5", "s1", "2025-11-04T14:00:00.000Z",
                              R"("input_tokens":9000,"output_tokens":1000)"));
    tree.write(".claude/projects/p/s2.jsonl",
               claudeLine("e6", "s2", "2025-11-03T19:00:00.000Z", R"("input_tokens":100000)"));
}

TEST(Report, JsonHasTheTwentyFieldsInOrderClaudeCodeFirst) {
    TemporaryFolder home;
    writeAroundDstChange(home);
    // Codex on a plan that reports only its weekly window, as the primary one.
    home.write(
        ".codex/sessions/2025/11/04/rollout-2025-11-04T13-00-00-abc.jsonl",
        R"({"timestamp":"2025-11-04T13:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":5000,"output_tokens":700,"cached_input_tokens":4000}},"rate_limits":{"primary":{"used_percent":42.4,"window_minutes":10080,"resets_at":1762272000},"secondary":null}}})"
        "\n");

    auto result = cli("report --home " + home.root().native() + reportedAt + " --tz UTC --json");
    ASSERT_EQ(result.status, 0) << result.err;
    auto snapshots = parseReport(result.out);
    ASSERT_EQ(snapshots.size(), 2u);

    // The expected keys come from forEachField itself, so the JSON must follow its order; the
    // fixed number 20 makes adding or removing a field a deliberate change here.
    std::vector<std::string> names;
    forEachField(UsageSnapshot(ToolID::claudeCode),
                 [&names](const char* name, const auto&) { names.emplace_back(name); });
    ASSERT_EQ(names.size(), 20u);
    for (const auto& snapshot : snapshots) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : snapshot)
            keys.push_back(key);
        EXPECT_EQ(keys, names);
    }

    // The last entry is of 14:00 and its window runs five hours, to 19:00, which is 14,400 seconds
    // after the report's 15:00. Four of the seven days have usage, and 111,111 / 4 is cut to
    // 27,777. No limits were recorded, so both used shares are null.
    const Fields claude = {{"tool", "\"cc\""},
                           {"lastActivity", "1762264800"},
                           {"windowTokens", "10000"},
                           {"windowResetsIn", "14400"},
                           {"windowUsedPercent", "null"},
                           {"weekUsedPercent", "null"},
                           {"weekResetsIn", "-1"},
                           {"sessionTokens", "11111"},
                           {"sessionOutput", "1000"},
                           {"sessionCacheRead", "1000"},
                           {"todayTokens", "10000"},
                           {"todaySessions", "1"},
                           {"todayOutput", "1000"},
                           {"weekTokens", "111111"},
                           {"days", "[1,0,0,0,10,101100,10000]"},
                           {"busiestDay", "\"Mon\""},
                           {"dailyAverage", "27777"},
                           {"lifetimeTokens", "111111"},
                           {"since", "\"Oct_2025\""},
                           {"lifetimeSessions", "2"}};
    EXPECT_EQ(snapshots[0], claude);

    // The weekly window is the week's figure; the five-hour window is estimated.
    EXPECT_EQ(field(snapshots[1], "tool"), "\"cx\"");
    // 42.4 is rounded to 42, and the reset at 1762272000 is 3,600 seconds after the report. The
    // window of 10,080 minutes is seven days, which is how a primary limit comes to fill the
    // week's fields.
    EXPECT_EQ(field(snapshots[1], "weekUsedPercent"), "42");
    EXPECT_EQ(field(snapshots[1], "weekResetsIn"), "3600");
    EXPECT_EQ(field(snapshots[1], "windowUsedPercent"), "null");
    EXPECT_EQ(field(snapshots[1], "windowTokens"), "5000");
    // Estimated from the entry at 13:00: five hours on is 18:00, three hours after the report.
    EXPECT_EQ(field(snapshots[1], "windowResetsIn"), "10800");
    EXPECT_EQ(field(snapshots[1], "sessionCacheRead"), "4000");
}

TEST(Report, CountsLocalDaysInTheGivenZone) {
    struct Case {
        const char* zone;
        const char* days;
        const char* busiest;
        const char* today;
        const char* todaySessions;
        const char* average;
    };
    // In New York the first entry falls on 28 October and leaves the week, so the average is
    // 111,110 / 3 = 37,036, while the entry of 04:30 UTC on 3 November is still of the 2nd, giving
    // 10 + 100 = 110. In Kolkata the 19:00 UTC entry is already of the 4th, so today has 10,000 +
    // 100,000 tokens and two sessions.
    const Case cases[] = {
        {"UTC", "[1,0,0,0,10,101100,10000]", "\"Mon\"", "10000", "1", "27777"},
        // 2 November lasts 25 hours there; the first entry is before the week began.
        {"America/New_York", "[0,0,0,0,110,101000,10000]", "\"Mon\"", "10000", "1", "37036"},
        {"Asia/Kolkata", "[1,0,0,0,10,1100,110000]", "\"Tue\"", "110000", "2", "27777"},
    };
    TemporaryFolder home;
    writeAroundDstChange(home);
    for (const auto& c : cases) {
        auto result = cli("report --home " + home.root().native() + reportedAt + " --tz " + c.zone +
                          " --json --tools cc");
        ASSERT_EQ(result.status, 0) << result.err;
        auto snapshots = parseReport(result.out);
        ASSERT_EQ(snapshots.size(), 1u) << c.zone;
        EXPECT_EQ(field(snapshots[0], "days"), c.days) << c.zone;
        EXPECT_EQ(field(snapshots[0], "busiestDay"), c.busiest) << c.zone;
        EXPECT_EQ(field(snapshots[0], "todayTokens"), c.today) << c.zone;
        EXPECT_EQ(field(snapshots[0], "todaySessions"), c.todaySessions) << c.zone;
        EXPECT_EQ(field(snapshots[0], "dailyAverage"), c.average) << c.zone;
        // The zone moves entries between days but must not change the sum over all time.
        EXPECT_EQ(field(snapshots[0], "lifetimeTokens"), "111111") << c.zone;
    }
}

// Expectations from what the generator wrote, computed here with the time-zone database
// directly: the local date of each entry against the local date of the report's moment.
struct Expectation {
    std::int64_t lifetime = 0;
    std::int64_t sessions = 0;
    // Seven zeros, oldest day first, today at index 6.
    std::vector<std::int64_t> days = std::vector<std::int64_t>(7);
    std::int64_t today = 0;
    std::int64_t current = 0;  // tokens of the session of the latest entry
};

Expectation expect(const homegen::Expected& expected, const std::string& zoneName, double at) {
    const date::time_zone* zone = date::locate_zone(zoneName);
    // The moment is turned to local time before it is cut to a date, so the zone's offset at that
    // very moment applies, also on either side of a clock change.
    auto localDate = [zone](double time) {
        auto instant =
            date::sys_seconds(std::chrono::seconds(static_cast<long long>(std::floor(time))));
        return date::floor<date::days>(zone->to_local(instant));
    };
    Expectation e;
    std::set<std::string> sessions;
    const UsageEntry* latest = nullptr;
    auto today = localDate(at);
    for (const auto& entry : expected.entries) {
        e.lifetime += entry.total();
        sessions.emplace(entry.session.text());
        // Of entries with an equal time the later in the list counts as the latest.
        if (latest == nullptr || entry.time >= latest->time)
            latest = &entry;
        // Age in local calendar days: 0 is today, and an entry dated ahead has a negative age and
        // is counted as today. An entry two days old goes to index 6 - 2 = 4; one of seven days or
        // more is in the lifetime alone.
        auto age = (today - localDate(entry.time)).count();
        if (age <= 0)
            e.today += entry.total();
        if (age < 7)
            e.days[static_cast<std::size_t>(6 - std::max<long>(0, age))] += entry.total();
    }
    e.sessions = static_cast<std::int64_t>(sessions.size());
    // A second pass, because which session is the latest is known only after all the entries have
    // been seen.
    for (const auto& entry : expected.entries) {
        if (latest != nullptr && entry.session == latest->session)
            e.current += entry.total();
    }
    return e;
}

// Written without spaces, as the minified JSON it is compared with: 1, 0 and 10 give [1,0,10].
std::string daysText(const std::vector<std::int64_t>& days) {
    std::string text = "[";
    for (std::size_t i = 0; i < days.size(); ++i) {
        if (i > 0)
            text += ',';
        text += std::to_string(days[i]);
    }
    return text + "]";
}

// No limit gives null. Once its reset time has come, the recorded share no longer holds and 0 is
// expected. Otherwise the share is rounded to the nearest whole number and kept within 0 to 100,
// so 42.4 gives 42.
std::string percentText(const std::optional<RateLimit>& limit, double at) {
    if (!limit)
        return "null";
    if (at >= limit->resetsAt)
        return "0";
    return std::to_string(std::clamp<long>(std::lround(limit->usedPercent), 0, 100));
}

TEST(Report, AgreesWithWhatTheGeneratorWroteInEveryZone) {
    TemporaryFolder home;
    homegen::Options options;
    options.out = home.root();
    // About three million bytes of logs (3 MiB). The fixed seed makes the same choices each time,
    // and nine days reach beyond the seven that the report lists, so that the edge of the week is
    // tested too.
    options.bytes = 3 << 20;
    options.seed = 11;
    options.days = 9;
    auto generated = homegen::generate(options);
    // One minute after the generator's end.
    const double at = options.end + 60;

    for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Auckland"}) {
        auto result = cli("report --home " + home.root().native() + " --now " +
                          std::to_string(static_cast<long long>(at)) + " --tz " + zone + " --json");
        ASSERT_EQ(result.status, 0) << result.err;
        auto snapshots = parseReport(result.out);
        ASSERT_EQ(snapshots.size(), 2u) << zone;
        // In the order the report prints the tools, so the same index serves both lists.
        const homegen::Expected* tools[] = {&generated.claudeCode, &generated.codex};
        for (std::size_t i = 0; i < 2; ++i) {
            auto e = expect(*tools[i], zone, at);
            const Fields& s = snapshots[i];
            EXPECT_EQ(field(s, "lifetimeTokens"), std::to_string(e.lifetime)) << zone << i;
            EXPECT_EQ(field(s, "lifetimeSessions"), std::to_string(e.sessions)) << zone << i;
            EXPECT_EQ(field(s, "days"), daysText(e.days)) << zone << i;
            EXPECT_EQ(field(s, "todayTokens"), std::to_string(e.today)) << zone << i;
            EXPECT_EQ(field(s, "sessionTokens"), std::to_string(e.current)) << zone << i;
        }
        const auto& limits = generated.codex.limits;
        ASSERT_TRUE(limits);
        EXPECT_EQ(field(snapshots[1], "weekUsedPercent"), percentText(limits->secondary, at));
        // The primary limit may be missing from what was generated, and then there is no recorded
        // share to compare.
        if (limits->primary) {
            EXPECT_EQ(field(snapshots[1], "windowUsedPercent"), percentText(limits->primary, at));
        }
    }
}

TEST(Report, ReportsTheInstalledOrTheNamedTools) {
    TemporaryFolder home;
    // An empty folder for archived sessions is enough for Codex to count as installed, even
    // without a log in it.
    std::filesystem::create_directories(home.path(".codex/archived_sessions"));
    auto base = "report --home " + home.root().native() + reportedAt + " --json";
    auto tools = [](const Result& result) {
        std::vector<std::string> names;
        for (const auto& s : parseReport(result.out))
            names.push_back(field(s, "tool"));
        return names;
    };
    EXPECT_EQ(tools(cli(base)), (std::vector<std::string>{"\"cx\""}));
    // Naming a tool that is not installed does not add it: cc is left out without an error, and
    // naming it alone gives an empty list.
    EXPECT_EQ(tools(cli(base + " --tools cc,cx")), (std::vector<std::string>{"\"cx\""}));
    EXPECT_EQ(tools(cli(base + " --tools cc")), (std::vector<std::string>{}));

    TemporaryFolder empty;
    auto nothing = cli("report --home " + empty.root().native() + " --json");
    EXPECT_EQ(nothing.status, 0);
    EXPECT_EQ(parseReport(nothing.out).size(), 0u);
    auto plain = cli("report --home " + empty.root().native());
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(plain.out.find("No usage logs"), std::string::npos) << plain.out;
}

// Logs whose paths are longer than the system allows cannot be opened by path; they are not
// read, and that is said once, not left to look like a tool that wrote nothing there.
TEST(Report, LogsBeyondTheLongestPathAreSaidOnceNotSkippedSilently) {
    TemporaryFolder home;
    home.write(".claude/projects/p/s1.jsonl",
               claudeLine("e1", "s1", "2025-11-04T13:00:00.000Z", R"("input_tokens":7)"));
    // 17 folders of 255-byte names, made one inside the other: over 4,096 bytes of path.
    int folder = ::open(home.path(".claude/projects/p").c_str(), O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const std::string name(255, 'd');
    for (int depth = 0; depth < 17; ++depth) {
        // Made and opened relative to the folder already open, so no call here needs the full
        // path, which would soon be too long: 17 × 256 = 4,352 bytes with the separators. Each
        // folder is closed once the one inside it is open.
        ASSERT_EQ(::mkdirat(folder, name.c_str(), 0755), 0);
        const int inner = ::openat(folder, name.c_str(), O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        ASSERT_GE(inner, 0);
        folder = inner;
    }
    const int log = ::openat(folder, "deep.jsonl", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(folder);
    ASSERT_GE(log, 0);
    const std::string line =
        claudeLine("e2", "s2", "2025-11-04T13:00:00.000Z", R"("input_tokens":1000)");
    ASSERT_EQ(::write(log, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(log);

    // Run before the deep folders are removed, and its results are looked at afterwards, so that a
    // failed expectation does not leave them behind.
    const auto result = cli("report --home " + home.root().native() + reportedAt + " --json");
    // The folders below that length are walked, and the log there by its folder is read.
    std::system(("rm -rf " + home.path(".claude/projects/p/" + name).native()).c_str());
    EXPECT_EQ(result.status, 0);
    const auto snapshots = parseReport(result.out);
    ASSERT_EQ(snapshots.size(), 1u);
    // Only the shallow log counts; the deep one would have made it 1,007.
    EXPECT_EQ(field(snapshots[0], "lifetimeTokens"), "7");
    const std::string said = "are not read: their paths are longer than the 4096 bytes";
    EXPECT_NE(result.err.find(said), std::string::npos) << result.err;
    // First and last occurrence are the same place, so the message came once; the line above has
    // shown that it came at all.
    EXPECT_EQ(result.err.find(said), result.err.rfind(said)) << "said once";
}

// CLAUDE_CONFIG_DIR and CODEX_HOME name their tool's folder, as the clients use them;
// --home replaces the home folder, below which the tools whose variable is not set are read.
TEST(Report, AToolsVariableNamesItsFolderAndHomeTheOthers) {
    TemporaryFolder home;
    TemporaryFolder moved;
    const std::string rollout = "sessions/2025/11/04/rollout-2025-11-04T13-00-00-abc.jsonl";
    // Carries a running total and no rate limits, since the test looks at the lifetime tokens
    // alone.
    auto codexLine = [](int total) {
        return R"({"timestamp":"2025-11-04T13:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":)" +
               std::to_string(total) + "}}}}\n";
    };
    // Each place holds its own figure, so the report says which was read.
    home.write(".claude/projects/p/s.jsonl",
               claudeLine("h1", "s", "2025-11-04T12:00:00.000Z", R"("input_tokens":1)"));
    home.write(".config/claude/projects/p/t.jsonl",
               claudeLine("h2", "t", "2025-11-04T12:00:00.000Z", R"("input_tokens":2)"));
    home.write(".codex/" + rollout, codexLine(10));
    moved.write("claude/projects/p/s.jsonl",
                claudeLine("m1", "s", "2025-11-04T12:00:00.000Z", R"("input_tokens":100)"));
    moved.write("codex/" + rollout, codexLine(1000));
    const std::string claudeMoved = "CLAUDE_CONFIG_DIR=" + moved.path("claude").native();
    const std::string codexMoved = "CODEX_HOME=" + moved.path("codex").native();

    struct Case {
        const char* name;
        std::string environment;
        std::map<std::string, std::string> lifetime;  // by tool; a tool not there: not installed
    };
    // Claude Code has two usual folders below home, worth 1 and 2, so 3 means that both were read.
    // The moved folders hold 100 and 1,000; a figure such as 103 would mean that the usual folders
    // were read as well.
    const std::vector<Case> cases = {
        {"neither set: both below the home folder", "", {{"\"cc\"", "3"}, {"\"cx\"", "10"}}},
        {"empty values are not set",
         "CLAUDE_CONFIG_DIR= CODEX_HOME=",
         {{"\"cc\"", "3"}, {"\"cx\"", "10"}}},
        {"Claude Code moved: neither of its usual folders is read",
         claudeMoved,
         {{"\"cc\"", "100"}, {"\"cx\"", "10"}}},
        {"Codex moved", codexMoved, {{"\"cc\"", "3"}, {"\"cx\"", "1000"}}},
        {"both moved", claudeMoved + " " + codexMoved, {{"\"cc\"", "100"}, {"\"cx\"", "1000"}}},
        {"a variable naming a folder that is not there: that tool is not installed",
         "CODEX_HOME=" + moved.path("nowhere").native(),
         {{"\"cc\"", "3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result =
            cli("report --json --home " + home.root().native() + reportedAt, c.environment);
        ASSERT_EQ(result.status, 0) << result.err;
        // Compared as a whole map, so a tool that should not be installed must be missing and not
        // merely show zero.
        std::map<std::string, std::string> lifetime;
        for (const auto& s : parseReport(result.out))
            lifetime[field(s, "tool")] = field(s, "lifetimeTokens");
        EXPECT_EQ(lifetime, c.lifetime);
    }
    // With the variables set, a home without any logs still reports the moved tools.
    TemporaryFolder empty;
    auto result = cli("report --json --home " + empty.root().native() + reportedAt,
                      claudeMoved + " " + codexMoved);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(parseReport(result.out).size(), 2u) << result.out;
}

TEST(Report, PlainOutputSummarisesEachTool) {
    TemporaryFolder home;
    writeAroundDstChange(home);
    auto result = cli("report --home " + home.root().native() + reportedAt + " --tz UTC");
    ASSERT_EQ(result.status, 0) << result.err;
    // The same figures as in the JSON, rounded for reading: 111,111 tokens as 111K, 14,400 seconds
    // as 4h 0m, Monday's 101,100 as 101K. The month is written with a space here and with an
    // underscore in the JSON.
    for (const char* text : {"Claude Code", "111K tokens", "resets in 4h 0m", "busiest Mon",
                             "since Oct 2025", "Mon 101K", "2 sessions"}) {
        EXPECT_NE(result.out.find(text), std::string::npos) << text << " in\n" << result.out;
    }
}

// A tool that records no limits: no window in the report nor on the bar, and a session
// file of a format the source does not know is said once, on standard error.
TEST(Report, ToolsWithoutLimitsShowNoWindowAndAnUnknownFormatIsSaidOnce) {
    TemporaryFolder home;
    home.write(".pi/agent/sessions/--p--/2025-11-04T10-00-00-000Z_0199.jsonl",
               R"({"type":"message","id":"a1","timestamp":"2025-11-04T14:00:00.000Z",)"
               R"("message":{"role":"assistant","usage":{"input":100,"output":20,)"
               R"("cacheRead":300,"cacheWrite":0},"responseId":"r1"}})"
               "\n");
    const std::string gemini = home.path(".gemini/tmp/p/chats/session-1.jsonl").native();
    home.write(".gemini/tmp/p/chats/session-1.jsonl",
               R"({"id":"g1","timestamp":"2025-11-04T14:00:00Z","type":"gemini","tokens":{"in":5}})"
               "\n");
    auto result = cli("report --home " + home.root().native() + reportedAt + " --tz UTC");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Window         none: pi records no rate limits"), std::string::npos)
        << result.out;
    // 100 of input, 20 of output and 300 of cache read make 420.
    EXPECT_NE(result.out.find("420 tokens"), std::string::npos) << result.out;
    // The whole of standard error is compared, so the message may appear once and nothing else
    // beside it.
    EXPECT_EQ(result.err,
              "kelvara-cli: Gemini CLI wrote a session file Kelvara does not "
              "understand: " +
                  gemini + "\n");
    // The bar's home tool: the first installed, of which only pi has usage.
    auto bar = cli("bar --format text --home " + home.root().native());
    ASSERT_EQ(bar.status, 0) << bar.err;
    EXPECT_TRUE(bar.out.starts_with("PI today ")) << bar.out;
}

TEST(Report, UsageErrorsExitWith2AndSayWhy) {
    struct Case {
        const char* arguments;
        const char* message;
    };
    const Case cases[] = {
        {"report --tz Mars/Olympus_Mons", "Mars/Olympus_Mons"},
        {"report --tools cc,zz", "zz"},
        {"report --now soon", "--now"},
        {"report --bogus", "--bogus"},
    };
    for (const auto& c : cases) {
        auto result = cli(c.arguments);
        EXPECT_EQ(result.status, 2) << c.arguments;
        // The message has to name the value or option at fault, and nothing may reach standard
        // output, where a script would take it for a report.
        EXPECT_NE(result.err.find(c.message), std::string::npos)
            << c.arguments << ": " << result.err;
        EXPECT_TRUE(result.out.empty()) << c.arguments;
    }
}

TEST(Report, ALongBadZoneIsQuotedShort) {
    // 80 bytes of name, then an "é" across the cut, then more.
    const std::string head(79, 'Z');
    // The two bytes of the "é" are the 80th and 81st, so a cut after 80 would split the character.
    // It is dropped whole: 79 bytes stay, followed by the ellipsis.
    auto result = cli("report --tz " + head + "\xC3\xA9" + std::string(4000, 'x'));
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("'" + head + "…'"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("xxx"), std::string::npos) << "quotes no more than 80 bytes";
}

TEST(Report, ByModelGivesTheTokensByKindSessionsAndCost) {
    TemporaryFolder home;
    // Unlike claudeLine above, it names a model and a working folder, which the rows by model and
    // by project are made from. All its replies have the same time and so fall on one day.
    auto line = [](const std::string& id, const std::string& session, const std::string& model,
                   const std::string& usage) {
        return R"({"type":"assistant","cwd":"/src/app","sessionId":")" + session +
               R"(","message":{"model":")" + model + R"(","id":")" + id + R"(","usage":{)" + usage +
               R"(}},"requestId":"r)" + id + R"(","timestamp":"2025-11-04T12:00:00.000Z"})" + "\n";
    };
    // The Sonnet reply of the price tests: $0.2205 at the published prices.
    home.write(
        ".claude/projects/-src-app/s1.jsonl",
        line(
            "1", "s1", "claude-sonnet-4-5-20250929",
            R"("input_tokens":1000,"cache_creation_input_tokens":30000,"cache_read_input_tokens":100000,"cache_creation":{"ephemeral_5m_input_tokens":10000,"ephemeral_1h_input_tokens":20000},"output_tokens":2000)") +
            line("2", "s1", "a-model-nobody-priced", R"("input_tokens":5)"));
    home.write(".claude/projects/-src-app/s2.jsonl",
               line("3", "s2", "claude-sonnet-4-5-20250929", R"("output_tokens":1000)"));
    const std::string args = "report --home " + home.root().native() + reportedAt + " --tz UTC";

    // The two Sonnet replies are from different sessions, hence 2 sessions, 2,000 + 1,000 of
    // output and $0.2205 + $0.015 = $0.2355. The 30,000 of cache creation are the sum of its two
    // lifetimes and count once, so the total is 1,000 + 10,000 + 20,000 + 100,000 + 3,000 =
    // 134,000. The model without a price makes its own row's cost a lower bound.
    auto result = cli(args + " --by model --json");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(
        result.out,
        "[\n"
        R"({"tool":"cc","model":"claude-sonnet-4-5-20250929","tokens":{"input":1000,"cacheWrite5m":10000,"cacheWrite1h":20000,"cacheRead":100000,"output":3000,"notSplit":0,"total":134000},"sessions":2,"apiEquivalentCost":{"usd":0.2355,"isLowerBound":false,"modelsWithoutPrice":[]}},)"
        "\n"
        R"({"tool":"cc","model":"a-model-nobody-priced","tokens":{"input":5,"cacheWrite5m":0,"cacheWrite1h":0,"cacheRead":0,"output":0,"notSplit":0,"total":5},"sessions":1,"apiEquivalentCost":{"usd":0,"isLowerBound":true,"modelsWithoutPrice":["a-model-nobody-priced"]}})"
        "\n]\n");

    // The table: a lower bound, never $0, and what the figure is.
    result = cli(args + " --by project");
    ASSERT_EQ(result.status, 0) << result.err;
    // Both models worked in one folder and so share a row: $0.2355 is shown as $0.24, with the
    // sign for "at least" because one of them has no price.
    EXPECT_NE(result.out.find("/src/app"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\u2265 $0.24 \u00b7 1 model without a price"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("API-equivalent cost: what these tokens would cost at the API's "
                              "list prices, not a bill."),
              std::string::npos);

    // Days outside --since and --until are left out; both ends are included.
    result = cli(args + " --by day --json --since 2025-11-05");
    EXPECT_EQ(result.out, "[]\n");
    result = cli(args + " --by day --json --since 2025-11-04 --until 2025-11-04");
    EXPECT_NE(result.out.find(R"("day":"2025-11-04")"), std::string::npos) << result.out;

    // A bad override file is named with its reason, and the carried prices are used.
    TemporaryFolder config;
    // A negative price makes the file unusable, yet the report goes on with exit code 0; the
    // unchanged $0.2355 below shows that the carried prices were used.
    const auto prices = config.write("kelvara/prices.json", R"({"models":{"x":{"input":-1}}})");
    result = cli(args + " --by model --json", "XDG_CONFIG_HOME=" + config.root().native() + " ");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find(prices.native() + ": x: \"input\" is -1, not a price"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find(R"("usd":0.2355)"), std::string::npos);
    // A good one prices the model it names.
    config.write("kelvara/prices.json",
                 R"({"models":{"a-model-nobody-*":{"input":1000000,"output":0}}})");
    // The star matches the rest of the model's name. At 1,000,000 dollars per million tokens, its
    // 5 input tokens cost 5 dollars, and with a price known the cost is no longer a lower bound.
    result = cli(args + " --by model --json", "XDG_CONFIG_HOME=" + config.root().native() + " ");
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find(R"("usd":5,"isLowerBound":false)"), std::string::npos) << result.out;

    // An unknown grouping, a month 13, a date in words, and --since without a grouping to apply it
    // to.
    for (const char* bad : {" --by models", " --by day --since 2025-13-01",
                            " --by day --until yesterday", " --since 2025-11-01"}) {
        EXPECT_EQ(cli(args + bad).status, 2) << bad;
    }
}

TEST(Report, ByModelAndDayCountWhatOnlyTheHistoryKeeps) {
    // Unlike the other tests, this one keeps one state folder over several runs, so that the
    // history outlives the log removed below.
    TemporaryFolder home, state;
    home.write(".claude/projects/p/s1.jsonl",
               claudeLine("e1", "s1", "2025-11-03T10:00:00.000Z", R"("input_tokens":100)"));
    const auto gone = home.write(".claude/projects/p/s2.jsonl",
                                 claudeLine("e2", "s2", "2025-11-04T10:00:00.000Z",
                                            R"("input_tokens":20,"output_tokens":3)"));
    const std::string args = "report --home " + home.root().native() + reportedAt + " --tz UTC";
    const std::string stateHome = "XDG_STATE_HOME=" + state.root().native() + " ";
    // This run has to come before the removal: it is what puts the second session's 20 + 3 = 23
    // tokens into the history.
    ASSERT_EQ(cli(args + " --json", stateHome).status, 0);  // the history keeps both
    std::filesystem::remove(gone);

    // The row joins the 100 of the remaining log with the 23 kept by the history, which count as
    // not split by kind: 123 in all. Its one session is that of the log.
    auto result = cli(args + " --by model --json", stateHome);
    ASSERT_EQ(result.status, 0) << result.err;
    // The deleted session's tokens, without their kinds or model, in the row of no known
    // model (where the logs' line naming none is too), and no price.
    EXPECT_NE(
        result.out.find(
            R"({"tool":"cc","model":null,"tokens":{"input":100,"cacheWrite5m":0,"cacheWrite1h":0,"cacheRead":0,"output":0,"notSplit":23,"total":123},"sessions":1,"apiEquivalentCost":{"usd":0,"isLowerBound":true,"modelsWithoutPrice":[null]}})"),
        std::string::npos)
        << result.out;
    // From 4 November on, the day has the history's 23 tokens alone; the 100 of the day before
    // must not appear.
    result = cli(args + " --by day --json --since 2025-11-04", stateHome);
    EXPECT_NE(
        result.out.find(
            R"("day":"2025-11-04","tokens":{"input":0,"cacheWrite5m":0,"cacheWrite1h":0,"cacheRead":0,"output":0,"notSplit":23,"total":23})"),
        std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("2025-11-03"), std::string::npos) << result.out;
    // Without the history, the logs alone.
    result = cli(args + " --by day --json --no-history", stateHome);
    EXPECT_EQ(result.out.find("notSplit\":23"), std::string::npos) << result.out;
    // The plain table says in words why some of its tokens have no model; the JSON above shows the
    // same in its "notSplit" field.
    result = cli(args + " --by model", stateHome);
    EXPECT_NE(result.out.find("keeps tokens beyond the logs per day only"), std::string::npos)
        << result.out;
}

}  // namespace
}  // namespace kelvara
