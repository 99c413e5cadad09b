#pragma once

#include <optional>
#include <vector>

#include "Usage.hpp"

namespace kelvara {

// The order in which the meter shows the tools: its home screen first.
namespace HomeTool {

// The pinned tool's snapshot first when there is one, else the most recently active
// (earliest on ties); then the other tools' snapshots in their input order.
std::vector<UsageSnapshot> order(const std::vector<UsageSnapshot>& snapshots,
                                 std::optional<ToolID> pinned);

}  // namespace HomeTool

}  // namespace kelvara
