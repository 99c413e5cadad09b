/*
 * Chooses the home snapshot by pin or by latest activity, then copies it ahead of the rest.
 */
#include "HomeTool.hpp"

namespace kelvara {

std::vector<UsageSnapshot> HomeTool::order(const std::vector<UsageSnapshot>& snapshots,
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
    // Also reached when the pinned tool has no snapshot.
    if (!home) {
        home = &snapshots.front();
        for (const auto& s : snapshots) {
            // Missing activity counts as time 0; the strict comparison keeps the earlier snapshot
            // on ties.
            if (s.lastActivity.value_or(0) > home->lastActivity.value_or(0))
                home = &s;
        }
    }
    std::vector<UsageSnapshot> result{*home};
    for (const auto& s : snapshots) {
        // Compares tools, not positions, so a second snapshot of the home tool is dropped too.
        if (s.tool != home->tool)
            result.push_back(s);
    }
    return result;
}

}  // namespace kelvara
