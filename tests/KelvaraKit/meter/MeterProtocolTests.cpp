/*
 * Pins the exact text exchanged with the meter, in both directions. Answers to the greeting go
 * through version() and build(), which must cope with noise, missing numbers and numbers that are
 * too large. Snapshots go through lines() or legacyLine(), which share usageFields(), so a change
 * to a field there alters both formats. The expected strings are written out in full because the
 * order of the keys counts as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MeterProtocol.hpp"

namespace kelvara {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MeterProtocol, ConstantsAreTheWireTexts) {
    EXPECT_EQ(MeterProtocol::hello, "KV?\n");
    EXPECT_EQ(MeterProtocol::testPattern, "KV! test=1\n");
    EXPECT_EQ(MeterProtocol::baudRate, 115200);
}

TEST(MeterProtocol, ReadsVersionAndBuildFromGreetingAnswers) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::int64_t> version;
        std::optional<std::int64_t> build;
    };
    const Case cases[] = {
        {"answer with line end", "KV-METER v=2 fw=17\r\n", 2, 17},
        {"no build", "KV-METER v=1", 1, 0},
        {"boot noise first", "rst:0x15 (USB_UART_CHIP_RESET)\r\nboot:0xc\r\nKV-METER v=3 fw=5\r\n",
         3, 5},
        {"empty version", "KV-METER v= fw=5", std::nullopt, std::nullopt},
        {"empty build", "KV-METER v=2 fw=", 2, 0},
        {"build not a number", "KV-METER v=2 fw=x7", 2, 0},
        {"version too large", "KV-METER v=12345678901234567890 fw=1", std::nullopt, std::nullopt},
        {"largest version", "KV-METER v=9223372036854775807", INT64_MAX, 0},
        {"build too large", "KV-METER v=2 fw=9223372036854775808", 2, 0},
        {"lower-case marker", "kv-meter v=2 fw=4", std::nullopt, std::nullopt},
        {"first occurrence counts", "KV-METER v=2 fw=9 KV-METER v=4 fw=11", 2, 9},
        {"build searched in the whole text", "x fw=8 y KV-METER v=2", 2, 8},
        {"digits end at the first other character", "KV-METER v=2x fw=03;", 2, 3},
        {"no sign allowed", "KV-METER v=-2 fw=+3", std::nullopt, std::nullopt},
        {"nothing", "", std::nullopt, std::nullopt},
        {"only the marker", "KV-METER v=", std::nullopt, std::nullopt},
        {"Arabic-Indic digit joins the run", "KV-METER v=2\u0663 fw=5", std::nullopt, std::nullopt},
        {"fullwidth digit in the build", "KV-METER v=2 fw=1\uFF12", 2, 0},
        {"fraction in the version", "KV-METER v=\u00BD fw=5", std::nullopt, std::nullopt},
        {"invalid byte ends the run", "KV-METER v=2\xFF fw=7\xC3", 2, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MeterProtocol::version(c.text), c.version) << c.name;
        EXPECT_EQ(MeterProtocol::build(c.text), c.build) << c.name;
    }
}

// Some values are chosen for their edges: 0 percent must stay distinct from the unset -1, a day
// may be negative, and the lifetime total doesn't fit into 32 bits.
UsageSnapshot busyClaudeCode() {
    UsageSnapshot s(ToolID::claudeCode);
    s.lastActivity = 1'700'000'000;
    s.windowTokens = 1'234'567;
    s.windowResetsIn = 3'600;
    s.windowUsedPercent = 0;
    s.weekUsedPercent = 42;
    s.weekResetsIn = 86'400;
    s.sessionTokens = 5'000;
    s.sessionOutput = 700;
    s.sessionCacheRead = 4'000;
    s.todayTokens = 9'000;
    s.todaySessions = 3;
    s.todayOutput = 800;
    s.weekTokens = 60'000;
    s.days = {1, 0, -2, 3, 4, 5, 9'000};
    s.busiestDay = "Tue";
    s.dailyAverage = 8'571;
    s.lifetimeTokens = 9'000'000'000;
    s.since = "Mar_2024";
    s.lifetimeSessions = 77;
    return s;
}

TEST(MeterProtocol, BuildsVersionTwoLinesWithPositionAndCount) {
    // The index i counts from 0 and n is the size of the batch. The second snapshot shows the
    // defaults: unknown percentages and reset times are -1, counters are 0, and empty texts keep
    // their key, as in "bday= avg=0".
    const auto lines = MeterProtocol::lines({busyClaudeCode(), UsageSnapshot(ToolID::codex)});
    EXPECT_THAT(lines,
                ElementsAre("KV v=2 i=0 n=2 src=cc name=Claude_Code col=E3A869 pct=0 wpct=42 "
                            "wrst=86400 blk=1234567 rst=3600 ses=5000 sout=700 scr=4000 tdy=9000 "
                            "tses=3 tout=800 wk=60000 d=1,0,-2,3,4,5,9000 bday=Tue avg=8571 "
                            "life=9000000000 since=Mar_2024 lses=77\n",
                            "KV v=2 i=1 n=2 src=cx name=Codex col=6FC3D8 pct=-1 wpct=-1 wrst=-1 "
                            "blk=0 rst=-1 ses=0 sout=0 scr=0 tdy=0 tses=0 tout=0 wk=0 "
                            "d=0,0,0,0,0,0,0 bday= avg=0 life=0 since= lses=0\n"));
    EXPECT_THAT(MeterProtocol::lines({}), IsEmpty());
    EXPECT_THAT(MeterProtocol::lines({UsageSnapshot(ToolID::codex)}),
                ElementsAre(::testing::StartsWith("KV v=2 i=0 n=1 src=cx ")));
}

TEST(MeterProtocol, LegacyLineCarriesTheUsageFieldsOnly) {
    EXPECT_EQ(MeterProtocol::legacyLine(UsageSnapshot(ToolID::codex)),
              "KV blk=0 rst=-1 ses=0 sout=0 scr=0 tdy=0 tses=0 tout=0 wk=0 d=0,0,0,0,0,0,0 bday= "
              "avg=0 life=0 since= lses=0\n");
    const UsageSnapshot busy = busyClaudeCode();
    // Ties the two formats together: both end in the same usage fields, and version two puts
    // position, tool and percentages in front of them.
    EXPECT_EQ(MeterProtocol::legacyLine(busy), "KV " + MeterProtocol::usageFields(busy) + "\n");
    EXPECT_TRUE(
        MeterProtocol::lines({busy})[0].ends_with(" " + MeterProtocol::usageFields(busy) + "\n"));
}

}  // namespace
}  // namespace kelvara
