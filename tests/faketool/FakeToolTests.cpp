// A third tool added from the test alone (FakeTool.hpp) through the engine, the meter's
// lines, `report`, `bar` and `watch`: nothing outside its table entry and its source names
// it.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "FakeTool.hpp"
#include "LogRoots.hpp"
#include "MeterProtocol.hpp"
#include "TemporaryFolder.hpp"
#include "UsageEngine.hpp"
#include "UsageSources.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using test::fakeRecord;
using test::fakeTool;
using test::TemporaryFolder;

const double now = std::floor(static_cast<double>(std::time(nullptr)));

// A home with Claude Code and the fake tool: the fake tool was used last, 10 minutes ago.
void writeHome(const TemporaryFolder& home) {
    home.write(".faketool/logs/2026/a.log", fakeRecord(now - 3 * 86400, "s1", 5000, 500, 1000) +
                                                "not a record\n" +
                                                fakeRecord(now - 3600, "s2", 1200, 200, 0) +
                                                fakeRecord(now - 600, "s2", 800, 100, 300));
    home.write(
        ".claude/projects/p/c.jsonl",
        R"({"type":"assistant","sessionId":"c1","message":{"id":"m1","usage":{"input_tokens":70}},"requestId":"r1","timestamp":")" +
            std::string("2020-01-01T00:00:00.000Z") + "\"}\n");
}

TEST(FakeTool, TheTableKnowsItAfterTheBuiltInTools) {
    const ToolID tool = fakeTool();
    EXPECT_EQ(fakeTool(), tool) << "added once";
    const auto all = ToolID::allCases();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.back(), tool);
    EXPECT_EQ(ToolID::fromRawValue("ft"), tool);
    EXPECT_EQ(tool.displayName(), "Fake Tool");
    EXPECT_EQ(tool.meterColor(), "A1B2C3");
    EXPECT_FALSE(tool.description().hasRateLimits);
    EXPECT_LT(ToolID::codex, tool);

    // A description the table cannot hold is refused, and nothing of it is kept.
    auto described = [](std::string raw, std::string colour, std::string name = "X") {
        ToolDescription description;
        description.rawValue = std::move(raw);
        description.displayName = std::move(name);
        description.shortLabel = "X";
        description.meterColor = std::move(colour);
        return description;
    };
    const std::vector<ToolDescription> refused = {
        described("ft", "000000"),         // taken
        described("cc", "000000"),         // taken by a built-in tool
        described("", "000000"),           // empty
        described("a b", "000000"),        // not a letter or digit: it would split a meter line
        described("abcdefghi", "000000"),  // longer than 8
        described("zz", "12345"),          // not six hex digits
        described("zz", "12345G"),        described("zz", "000000", ""),  // no name
    };
    for (const auto& description : refused) {
        SCOPED_TRACE(description.rawValue + " " + description.meterColor);
        EXPECT_THROW(ToolTable::add(description), std::invalid_argument);
    }
    EXPECT_EQ(ToolID::allCases(), all);
    EXPECT_FALSE(ToolID::fromRawValue("zz"));
}

TEST(FakeTool, TheEngineReadsItWhereItsEntrySays) {
    const ToolID tool = fakeTool();
    TemporaryFolder home;
    writeHome(home);
    UsageEngine engine(
        UsageSources::factory(home.root(), {}, ReadMode::incremental, emptyEnvironment()));
    EXPECT_EQ(engine.installedTools(), (std::vector<ToolID>{ToolID::claudeCode, tool}));
    const auto snapshots = engine.snapshots({tool}, now).get();
    ASSERT_EQ(snapshots.size(), 1u);
    const UsageSnapshot& s = snapshots[0];
    EXPECT_EQ(s.tool, tool);
    EXPECT_EQ(s.lifetimeTokens, 7000);
    EXPECT_EQ(s.lifetimeSessions, 2);
    EXPECT_EQ(s.weekTokens, 7000);
    EXPECT_EQ(s.sessionTokens, 2000);
    EXPECT_EQ(s.sessionOutput, 300);
    EXPECT_EQ(s.sessionCacheRead, 300);
    EXPECT_FALSE(s.windowUsedPercent);
    EXPECT_FALSE(s.weekUsedPercent);
    EXPECT_FALSE(s.limitsObservedAt);

    // Its variable names its folder instead, as the built-in tools' do.
    TemporaryFolder moved;
    moved.write("logs/b.log", fakeRecord(now - 60, "m", 42));
    const std::string folder = moved.root().native();
    UsageEngine movedEngine(UsageSources::factory(
        home.root(), {}, ReadMode::incremental,
        [folder](std::string_view name) -> std::optional<std::string> {
            return name == test::fakeToolVariable ? std::optional(folder) : std::nullopt;
        }));
    const auto movedSnapshots = movedEngine.snapshots({tool}, now).get();
    ASSERT_EQ(movedSnapshots.size(), 1u);
    EXPECT_EQ(movedSnapshots[0].lifetimeTokens, 42);
    EXPECT_EQ(logRoots(tool, "/h", emptyEnvironment()).paths,
              (std::vector<std::filesystem::path>{"/h/.faketool/logs"}));
}

TEST(FakeTool, MeterLinesCarryItsRawValueNameAndColour) {
    UsageSnapshot fake(fakeTool());
    fake.lifetimeTokens = 7000;
    const auto lines = MeterProtocol::lines({UsageSnapshot(ToolID::claudeCode), fake});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("KV v=2 i=1 n=2 src=ft name=Fake_Tool col=A1B2C3 pct=-1 wpct=-1 ", 0),
              0u)
        << lines[1];
    EXPECT_NE(lines[1].find(" life=7000 "), std::string::npos) << lines[1];
    // A legacy meter's line names no tool: it shows whichever comes first.
    EXPECT_EQ(MeterProtocol::legacyLine(fake).rfind("KV blk=0 ", 0), 0u);
}

// The CLI, run as the user runs it, with the fake tool added (FakeToolCli.cpp).
test::ProgramResult cli(const std::vector<std::string>& arguments) {
    return test::runProgram(KELVARA_FAKE_TOOL_CLI, arguments, 30s);
}

std::map<std::string, simdjson::dom::object> byTool(simdjson::dom::parser& parser,
                                                    const std::string& json) {
    std::map<std::string, simdjson::dom::object> tools;
    for (simdjson::dom::element item : parser.parse(simdjson::padded_string(json)).get_array()) {
        tools[std::string(item["tool"].get_string().value())] = item.get_object();
    }
    return tools;
}

TEST(FakeTool, ReportAndBarShowIt) {
    TemporaryFolder home;
    writeHome(home);
    const std::string at = std::to_string(static_cast<long long>(now));
    const auto json = cli({"report", "--json", "--home", home.root().native(), "--now", at});
    ASSERT_EQ(json.exitCode, 0) << json.errors;
    simdjson::dom::parser parser;
    auto tools = byTool(parser, json.output);
    ASSERT_EQ(tools.size(), 2u) << json.output;
    ASSERT_TRUE(tools.contains("ft")) << json.output;
    simdjson::dom::object fake = tools["ft"];
    EXPECT_EQ(fake.size(), 20u);
    EXPECT_EQ(fake["lifetimeTokens"].get_int64().value(), 7000);
    EXPECT_EQ(fake["lifetimeSessions"].get_int64().value(), 2);
    EXPECT_TRUE(fake["windowUsedPercent"].is_null());

    const auto named =
        cli({"report", "--json", "--home", home.root().native(), "--now", at, "--tools", "ft"});
    ASSERT_EQ(named.exitCode, 0) << named.errors;
    EXPECT_EQ(byTool(parser, named.output).size(), 1u);
    const auto plain =
        cli({"report", "--home", home.root().native(), "--now", at, "--tools", "ft"});
    EXPECT_EQ(plain.output.rfind("Fake Tool\n", 0), 0u) << plain.output;

    // Its raw value is among the choices the help and the errors offer.
    const auto help = cli({"report", "--help"});
    EXPECT_NE(help.output.find("ft (Fake Tool)"), std::string::npos) << help.output;
    const auto wrong = cli({"report", "--tools", "zz"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_NE(wrong.errors.find(" or ft)"), std::string::npos) << wrong.errors;

    // No tool reports a limit: the bar shows the tool used last, by its short label; it
    // records no limits, so it has no window, and the bar shows its tokens of today.
    const auto bar = cli({"bar", "--format", "text", "--home", home.root().native()});
    ASSERT_EQ(bar.exitCode, 0) << bar.errors;
    EXPECT_EQ(bar.output, "FT today 2.0K\n");
}

TEST(FakeTool, WatchSendsItToTheMeter) {
    TemporaryFolder home;
    writeHome(home);
    struct Case {
        const char* version;
        const char* shown;  // what the simulated meter shows of the first line
    };
    // A legacy meter gets the home tool's line alone, whichever tool that is. A tool that
    // records no limits has no window (none is estimated for it).
    for (const Case& c : {Case{"2", "[1/2] Fake Tool: window 0 | week 7.0K"},
                          Case{"1", "[legacy] window 0 | week 7.0K"}}) {
        SCOPED_TRACE(c.version);
        test::ChildProcess meter(KELVARA_METER_SIM, {"--version", c.version, "--build", "3"});
        const auto device = meter.readLine(10s);
        ASSERT_TRUE(device) << meter.errors();
        const auto watch = cli({"watch", "--once", "--home", home.root().native(), "--pinned", "ft",
                                "--device", *device});
        ASSERT_EQ(watch.exitCode, 0) << watch.errors;
        EXPECT_TRUE(meter.waitForOutput(c.shown, 10s)) << meter.output();
    }
}

}  // namespace
}  // namespace kelvara
