#include "Spending.hpp"

#include <algorithm>
#include <cstdio>

namespace kelvara {

namespace {

// The first moment of the local month that holds `now`.
double startOfMonth(double now, const Calendar& calendar) {
    const double today = calendar.startOfDay(now);
    const std::string date = calendar.format("yyyy-MM-dd", today);  // "2026-01-31"
    int dayOfMonth = 1;
    if (date.size() == 10 && std::sscanf(date.c_str() + 8, "%d", &dayOfMonth) != 1)
        dayOfMonth = 1;
    return calendar.addingDays(1 - dayOfMonth, today).value_or(today);
}

}  // namespace

ToolSpending spendingOf(std::span<const UsageEntry> entries, double now, const Calendar& calendar,
                        Pricing& pricing, std::size_t few) {
    const double today = calendar.startOfDay(now);
    const double weekStart = calendar.addingDays(-6, today).value_or(today);
    const double monthStart = startOfMonth(now, calendar);
    const double from = std::min(weekStart, monthStart);
    auto first = std::lower_bound(entries.begin(), entries.end(), from,
                                  [](const UsageEntry& entry, double t) { return entry.time < t; });
    auto end = std::upper_bound(first, entries.end(), now,
                                [](double t, const UsageEntry& entry) { return t < entry.time; });
    const std::span<const UsageEntry> recent(first, end);

    ToolSpending spending;
    const double tomorrow = now + 1;  // every due entry of today
    spending.todayByModel =
        largestShares(recent, BreakdownBy::model, today, tomorrow, pricing, few);
    spending.weekByModel =
        largestShares(recent, BreakdownBy::model, weekStart, tomorrow, pricing, few);
    spending.todayByProject =
        largestShares(recent, BreakdownBy::project, today, tomorrow, pricing, few);
    spending.weekByProject =
        largestShares(recent, BreakdownBy::project, weekStart, tomorrow, pricing, few);
    for (const UsageEntry& entry : recent) {
        if (entry.time >= monthStart)
            pricing.add(entry, spending.month);
        if (entry.time >= today)
            pricing.add(entry, spending.today);
    }
    return spending;
}

}  // namespace kelvara
