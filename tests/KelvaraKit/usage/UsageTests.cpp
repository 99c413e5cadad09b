#include <gtest/gtest.h>

#include "RateLimitHistory.hpp"
#include "Usage.hpp"

namespace kelvara {
namespace {

TEST(ToolID, RawValuesAreExactAndCaseSensitive) {
    EXPECT_EQ(ToolID::fromRawValue("cc"), ToolID::claudeCode);
    EXPECT_EQ(ToolID::fromRawValue("cx"), ToolID::codex);
    for (const char* bad : {"CC", "", " cc", "claudeCode", "cc ", "c"}) {
        EXPECT_FALSE(ToolID::fromRawValue(bad).has_value()) << '"' << bad << '"';
    }
}

TEST(ToolID, NamesColoursAndOrder) {
    auto all = ToolID::allCases();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], ToolID::claudeCode);
    EXPECT_EQ(all[1], ToolID::codex);
    EXPECT_EQ(ToolID(ToolID::claudeCode).displayName(), "Claude Code");
    EXPECT_EQ(ToolID(ToolID::codex).displayName(), "Codex");
    EXPECT_EQ(ToolID(ToolID::claudeCode).meterColor(), "E3A869");
    EXPECT_EQ(ToolID(ToolID::codex).meterColor(), "6FC3D8");
}

TEST(UsageSnapshot, InitialValuesAndEquality) {
    UsageSnapshot a(ToolID::codex);
    EXPECT_EQ(a.windowResetsIn, -1);
    EXPECT_EQ(a.weekResetsIn, -1);
    EXPECT_FALSE(a.windowUsedPercent);
    EXPECT_FALSE(a.weekUsedPercent);
    EXPECT_FALSE(a.lastActivity);
    EXPECT_EQ(a.days, (std::array<std::int64_t, 7>{0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(a.busiestDay, "");
    EXPECT_EQ(a.since, "");
    EXPECT_EQ(a.tool, ToolID::codex);

    EXPECT_EQ(a, UsageSnapshot(ToolID::codex));
    EXPECT_NE(a, UsageSnapshot(ToolID::claudeCode));

    UsageSnapshot oneDay = a;
    oneDay.days[3] = 1;
    EXPECT_NE(a, oneDay);
    UsageSnapshot zeroPercent = a;
    zeroPercent.windowUsedPercent = 0;
    EXPECT_NE(a, zeroPercent);
}

TEST(SessionID, EqualTextsAreEqualAndShareStorage) {
    std::string built = std::string("sess") + "ion-1";
    SessionID a("session-1");
    SessionID b(built);
    EXPECT_EQ(a, b);
    EXPECT_EQ(&a.text(), &b.text());
    EXPECT_NE(a, SessionID("session-2"));
    EXPECT_EQ(SessionID(), SessionID(""));
    UsageEntry x{1, "s", 1, 2, 3};
    UsageEntry y{1, std::string("s"), 1, 2, 3};
    EXPECT_EQ(x, y);
    y.cacheRead = 4;
    EXPECT_NE(x, y);
}

TEST(RateLimitHistory, AnswersAsOfNowAndForgetsOnlyWhatCanNoLongerBeInForce) {
    auto report = [](double time, double used) {
        return RateLimits{RateLimit{used, 18000, 1e10}, std::nullopt, time};
    };
    auto used = [](const RateLimitHistory& history, double now) {
        auto found = history.asOf(now);
        return found ? found->primary->usedPercent : -1.0;
    };
    RateLimitHistory history;
    history.note(report(100, 1));
    history.note(report(5000, 99));  // dated ahead
    history.note(report(300, 3));
    history.note(report(200, 2));   // read later, observed earlier
    history.note(report(300, 33));  // same time: the one noted last
    EXPECT_EQ(used(history, 50), -1);
    EXPECT_EQ(used(history, 250), 2);
    EXPECT_EQ(used(history, 400), 33);

    // Cycle after cycle the reports that can no longer be in force are dropped.
    for (int cycle = 1; cycle <= 100; ++cycle) {
        history.note(report(400 + cycle, cycle));
        EXPECT_EQ(used(history, 400 + cycle), cycle);
    }
    EXPECT_LE(history.size(), 3u);
    history.note(report(450, 7));  // older than the one in force: changes nothing
    EXPECT_EQ(used(history, 600), 100);
    EXPECT_EQ(used(history, 5000), 99);
}

TEST(UsageEntry, FitsTheMemoryBudget) {
    // Histories reach millions of entries; the session is shared, not copied per entry.
    EXPECT_LE(sizeof(UsageEntry), 48u);
}

}  // namespace
}  // namespace kelvara
