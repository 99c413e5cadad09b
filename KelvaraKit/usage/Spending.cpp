/*
 * Adds up what a tool's recent entries cost and words the results as short lines of text.
 * spendingOf() narrows the sorted entries to those of this month and the last seven days, then
 * takes the largest shares and the dollar sums from that one slice. The line functions work from
 * finished figures and read no entries.
 */
#include "Spending.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "TokenFormat.hpp"

namespace kelvara {

namespace {

// The first moment of the local month that holds `now`.
double startOfMonth(double now, const Calendar& calendar) {
    const double today = calendar.startOfDay(now);
    const std::string date = calendar.format("yyyy-MM-dd", today);  // "2026-01-31"
    int dayOfMonth = 1;
    // The day is read from the two characters after "yyyy-MM-"; if that fails, 1 makes today count
    // as the start of the month.
    if (date.size() == 10 && std::sscanf(date.c_str() + 8, "%d", &dayOfMonth) != 1)
        dayOfMonth = 1;
    // On the 31st this steps 1 - 31 = -30 days, back to the 1st.
    return calendar.addingDays(1 - dayOfMonth, today).value_or(today);
}

}  // namespace

std::string costLine(const ToolSpending& spending) {
    // Merged only to learn whether either sum lacks prices and for which models. Its dollars hold
    // today twice, as the month includes today, and are not printed.
    CostSum all = spending.month;
    all.add(spending.today);
    std::string line = (spending.today.isLowerBound() ? "" : "\u2248 ") +
                       formatDollars(spending.today.dollars, spending.today.isLowerBound()) +
                       " at API prices today \u00b7 " +
                       formatDollars(spending.month.dollars, spending.month.isLowerBound()) +
                       " this month";
    if (all.isLowerBound()) {
        const std::size_t n = all.unpriced.size();
        line +=
            " \u00b7 " + std::to_string(n) + (n == 1 ? " model" : " models") + " without a price";
    }
    return line;
}

std::string planLine(const ToolSpending& spending, double planPerMonth) {
    // Written as a negation so that NaN is turned away along with zero and negative prices, before
    // the division below.
    if (!(planPerMonth > 0))
        return "";
    char times[32];
    // $620 this month on a $200 plan gives "3.1".
    std::snprintf(times, sizeof times, "%.1f", spending.month.dollars / planPerMonth);
    return std::string(spending.month.isLowerBound() ? "\u2265 " : "") + times +
           "\u00d7 your plan's price this month";
}

std::string shareLine(const UsageShare& share, std::int64_t total, bool isProject) {
    std::string name = share.name;
    if (share.isOther) {
        name = "other";
    } else if (name.empty()) {
        name = "not known";
    } else if (isProject) {
        // Trailing slashes go first, or "/src/app/" would have no last part; it becomes "app". A
        // lone "/" stays whole.
        while (name.size() > 1 && name.back() == '/')
            name.pop_back();
        if (const auto slash = name.rfind('/');
            slash != std::string::npos && slash + 1 < name.size())
            name = name.substr(slash + 1);
    }
    // Each share is rounded by itself, so the listed percentages need not add up to 100. A total
    // of zero gives 0% instead of a division by zero.
    const long long percent =
        total > 0
            ? std::llround(100.0 * static_cast<double>(share.tokens) / static_cast<double>(total))
            : 0;
    return name + " \u00b7 " + TokenFormat::shortForm(share.tokens) + " \u00b7 " +
           std::to_string(percent) + "%";
}

ToolSpending spendingOf(std::span<const UsageEntry> entries, double now, const Calendar& calendar,
                        Pricing& pricing, std::size_t few) {
    const double today = calendar.startOfDay(now);
    const double weekStart = calendar.addingDays(-6, today).value_or(today);
    const double monthStart = startOfMonth(now, calendar);
    // Either start can be the earlier one: on the 20th it is the month's, on the 3rd the week's,
    // which reaches into the previous month.
    const double from = std::min(weekStart, monthStart);
    auto first = std::lower_bound(entries.begin(), entries.end(), from,
                                  [](const UsageEntry& entry, double t) { return entry.time < t; });
    // Takes in an entry dated exactly `now`, as isDue() does for snapshots.
    auto end = std::upper_bound(first, entries.end(), now,
                                [](double t, const UsageEntry& entry) { return t < entry.time; });
    const std::span<const UsageEntry> recent(first, end);

    ToolSpending spending;
    // `recent` already ends at `now`, so the extra second lets no later entry in.
    const double tomorrow = now + 1;  // every due entry of today
    spending.todayByModel =
        largestShares(recent, BreakdownBy::model, today, tomorrow, pricing, few);
    spending.weekByModel =
        largestShares(recent, BreakdownBy::model, weekStart, tomorrow, pricing, few);
    spending.todayByProject =
        largestShares(recent, BreakdownBy::project, today, tomorrow, pricing, few);
    spending.weekByProject =
        largestShares(recent, BreakdownBy::project, weekStart, tomorrow, pricing, few);
    // An entry of today is added to both sums; one from the last seven days but the previous month
    // is added to neither.
    for (const UsageEntry& entry : recent) {
        if (entry.time >= monthStart)
            pricing.add(entry, spending.month);
        if (entry.time >= today)
            pricing.add(entry, spending.today);
    }
    return spending;
}

}  // namespace kelvara
