#pragma once

#include <span>
#include <string>
#include <vector>

#include "Breakdown.hpp"
#include "Calendar.hpp"
#include "Prices.hpp"
#include "Usage.hpp"

namespace kelvara {

// "≈ $41.20 at API prices today · $612 this month"; a lower bound says so ("≥ $12.40 at
// API prices today · ≥ $612 this month · 2 models without a price").
std::string costLine(const ToolSpending& spending);
// "3.1× your plan's price this month" for a plan of `planPerMonth` dollars; "" without one.
std::string planLine(const ToolSpending& spending, double planPerMonth);
// A share as a card lists it: "claude-sonnet-4-5 · 1.2M · 62%", "other · 40K · 3%", the
// folder's last part for a project ("/home/me/src/app" is "app"), "not known" for none.
std::string shareLine(const UsageShare& share, std::int64_t total, bool isProject);

// The spending of one tool's entries (sorted by time) as of `now`: entries dated after now
// do not count yet. Reads only the entries of this month and the last seven days.
ToolSpending spendingOf(std::span<const UsageEntry> entries, double now, const Calendar& calendar,
                        Pricing& pricing, std::size_t few = 3);

}  // namespace kelvara
