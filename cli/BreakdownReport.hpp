#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Breakdown.hpp"
#include "Calendar.hpp"
#include "Prices.hpp"

namespace kelvara::cli {

// `report --by`: where the tokens went, as a table or as JSON objects.

// The first moment of the local day `date` ("2026-01-31") in `calendar`, or none when the
// text is not such a date.
std::optional<double> startOfDate(std::string_view date, const Calendar& calendar);

// One JSON object per row, on a line each, in a JSON array:
// {"tool":"cc","model":"claude-sonnet-4-5","tokens":{"input":…,"cacheWrite5m":…,
//  "cacheWrite1h":…,"cacheRead":…,"output":…,"notSplit":…,"total":…},"sessions":3,
//  "apiEquivalentCost":{"usd":12.34,"isLowerBound":false,"modelsWithoutPrice":[]}}
// The key is named after `by`; a model or project not known is null.
std::string breakdownJson(const std::vector<BreakdownRow>& rows, BreakdownBy by);

// A table per tool, with each tool's total, and what the cost column means.
void printBreakdown(std::ostream& out, const std::vector<BreakdownRow>& rows, BreakdownBy by,
                    const PriceTable& prices);

}  // namespace kelvara::cli
