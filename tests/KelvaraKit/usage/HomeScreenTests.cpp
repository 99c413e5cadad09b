/*
 * Checks which tool the home screen puts first and how the others follow it. Small tables of
 * snapshots, built by the helper at the top, go through HomeScreen::order, and the result is
 * reduced to raw tool names so that a failed case prints readably. A second table checks
 * HomeScreen::pinnedTool, which turns the user's choice and the set of shown tools into an
 * optional tool, the same type that order takes as its pin.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HomeScreen.hpp"

namespace kelvara {
namespace {

UsageSnapshot active(ToolID tool, std::optional<double> lastActivity) {
    UsageSnapshot s(tool);
    s.lastActivity = lastActivity;
    return s;
}

std::vector<std::string> tools(const std::vector<UsageSnapshot>& snapshots) {
    std::vector<std::string> raw;
    for (const auto& s : snapshots)
        raw.emplace_back(s.tool.rawValue());
    return raw;
}

TEST(HomeScreen, PutsThePinnedOrMostRecentlyActiveToolFirst) {
    const auto cc = ToolID::claudeCode;
    const auto cx = ToolID::codex;
    struct Case {
        const char* name;
        std::vector<UsageSnapshot> input;
        std::optional<ToolID> pinned;
        std::vector<std::string> expected;
    };
    // Without a pin the latest activity wins. An absent time loses to 3 but beats -5, so it is not
    // simply the lowest rank. Equal or absent times keep the input order, so the expected lists
    // depend on how the snapshots are written here.
    const Case cases[] = {
        {"empty", {}, cx, {}},
        {"pinned comes first", {active(cc, 50), active(cx, 10)}, cx, {"cx", "cc"}},
        {"pinned without snapshot falls back", {active(cc, std::nullopt)}, cx, {"cc"}},
        {"pinned beats more recent", {active(cc, 90), active(cx, 10)}, cx, {"cx", "cc"}},
        {"no activity keeps order",
         {active(cc, std::nullopt), active(cx, std::nullopt)},
         std::nullopt,
         {"cc", "cx"}},
        {"tie keeps order", {active(cc, 7), active(cx, 7)}, std::nullopt, {"cc", "cx"}},
        {"only second active",
         {active(cc, std::nullopt), active(cx, 3)},
         std::nullopt,
         {"cx", "cc"}},
        {"negative loses to absent",
         {active(cx, -5), active(cc, std::nullopt)},
         std::nullopt,
         {"cc", "cx"}},
        {"other copies of the home tool are dropped",
         {active(cc, 1), active(cx, 9), active(cx, 2)},
         std::nullopt,
         {"cx", "cc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tools(HomeScreen::order(c.input, c.pinned)), c.expected) << c.name;
    }
    const auto ordered = HomeScreen::order({active(cc, 1), active(cx, 9)}, std::nullopt);
    EXPECT_EQ(ordered[0], active(cx, 9));  // whole snapshots move, not just their tools
}

// The pinned tool, or when it is not shown the first shown one: the app's rule and watch's.
TEST(HomeScreen, ThePinnedToolGivesWayToTheFirstShownOne) {
    const auto cc = ToolID::claudeCode;
    const auto cx = ToolID::codex;
    struct Case {
        const char* name;
        HomeScreen::Choice choice;
        std::set<ToolID> shown;
        std::optional<ToolID> expected;
    };
    // The bool in a choice says to follow the active tool. When it is true the result is empty
    // although cx is named and shown, which leaves the first place to activity.
    const Case cases[] = {
        {"pinned and shown", {false, cx}, {cc, cx}, cx},
        {"pinned but not shown", {false, cx}, {cc}, cc},
        {"following the active tool", {true, cx}, {cc, cx}, std::nullopt},
        {"nothing shown", {false, cx}, {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HomeScreen::pinnedTool(c.choice, c.shown), c.expected) << c.name;
}

}  // namespace
}  // namespace kelvara
