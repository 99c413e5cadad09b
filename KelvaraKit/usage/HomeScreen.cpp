/*
 * Chooses which tool's snapshot leads and puts the rest behind it. pinnedTool turns the user's
 * choice into an optional tool, which order takes as its pin.
 */
#include "HomeScreen.hpp"

namespace kelvara {

std::optional<ToolID> HomeScreen::pinnedTool(const Choice& choice, const std::set<ToolID>& shown) {
    if (choice.followsActiveTool || shown.empty())
        return std::nullopt;
    return shown.contains(choice.pinnedTool) ? choice.pinnedTool : *shown.begin();
}

std::vector<UsageSnapshot> HomeScreen::order(const std::vector<UsageSnapshot>& snapshots,
                                           std::optional<ToolID> pinned) {
    if (snapshots.empty())
        return snapshots;
    const UsageSnapshot* home = nullptr;
    if (pinned) {
        for (const auto& s : snapshots) {
            if (s.tool == *pinned) {
                home = &s;
                break;
            }
        }
    }
    if (!home) {
        home = &snapshots.front();
        for (const auto& s : snapshots) {
            // No activity counts as time 0, so when no snapshot has any, the first one stays.
            if (s.lastActivity.value_or(0) > home->lastActivity.value_or(0))
                home = &s;
        }
    }
    std::vector<UsageSnapshot> result{*home};
    for (const auto& s : snapshots) {
        // Compares tools, not positions: a second snapshot of the leading tool is dropped.
        if (s.tool != home->tool)
            result.push_back(s);
    }
    return result;
}

}  // namespace kelvara
