#pragma once

#include <optional>
#include <set>
#include <vector>

#include "Usage.hpp"

namespace kelvara {

// The meter's home screen: the tool it shows first, and the order of the others after it.
// The one rule of the app and `kelvara-cli watch`; any thread.
namespace HomeScreen {

// Which tool the user asked for: the most recently active one, or a pinned one.
struct Choice {
    bool followsActiveTool = false;
    ToolID pinnedTool = ToolID::claudeCode;

    friend bool operator==(const Choice&, const Choice&) = default;
};

// The tool to put first among `shown`: none when following the active tool; else the pinned
// one, and when it is not shown the first shown one instead (as Settings says). None when
// nothing is shown.
std::optional<ToolID> pinnedTool(const Choice& choice, const std::set<ToolID>& shown);

// The pinned tool's snapshot first when there is one, else the most recently active
// (earliest on ties); then the other tools' snapshots in their input order.
std::vector<UsageSnapshot> order(const std::vector<UsageSnapshot>& snapshots,
                                 std::optional<ToolID> pinned);

}  // namespace HomeScreen

}  // namespace kelvara
