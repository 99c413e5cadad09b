/*
 * Turns raw usage numbers into displayable figures, keeping no state.
 */
#include "UsageRules.hpp"

#include <cmath>

#include "Saturating.hpp"

namespace kelvara::UsageRules {

std::int64_t percent(double used) {
    // NaN would pass both range checks below and reach the integer cast, which is undefined for
    // it.
    if (std::isnan(used))
        return 0;
    const double rounded = std::round(used);
    if (rounded < 0)
        return 0;
    if (rounded > 100)
        return 100;
    return static_cast<std::int64_t>(rounded);
}

SevenDays sevenDays(const std::array<std::int64_t, 7>& days) {
    SevenDays week;
    std::int64_t activeDays = 0;
    for (std::size_t k = 0; k < days.size(); ++k) {
        week.total = Saturating::add(week.total, days[k]);
        if (days[k] > days[week.busiest])
            week.busiest = k;
        if (days[k] >= 1)
            ++activeDays;
    }
    // Counts 30, 60 and five zeros give 90 / 2 = 45; the 1 prevents dividing by zero.
    week.average = week.total / (activeDays == 0 ? 1 : activeDays);
    return week;
}

}  // namespace kelvara::UsageRules
