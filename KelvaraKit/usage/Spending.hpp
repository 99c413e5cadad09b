#pragma once

#include <span>
#include <vector>

#include "Breakdown.hpp"
#include "Calendar.hpp"
#include "Prices.hpp"
#include "Usage.hpp"

namespace kelvara {

// The spending of one tool's entries (sorted by time) as of `now`: entries dated after now
// do not count yet. Reads only the entries of this month and the last seven days.
ToolSpending spendingOf(std::span<const UsageEntry> entries, double now, const Calendar& calendar,
                        Pricing& pricing, std::size_t few = 3);

}  // namespace kelvara
