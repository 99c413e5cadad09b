#include "Calendar.hpp"
#include "HistoryStore.hpp"

// What the store adds to the figures of the logs: the days the logs no longer show (of
// sessions whose logs are gone, or partly gone), less the copies the logs now count twice.

namespace kelvara {

namespace {

std::string monthOf(const std::string& zone, std::int64_t dayStart) {
    // The day's own zone gives its own date; without it, noon UTC is on the same date for
    // every zone within twelve hours.
    if (auto calendar = Calendar::named(zone))
        return calendar->format("MMM_yyyy", static_cast<double>(dayStart));
    return Calendar::utc().format("MMM_yyyy", static_cast<double>(dayStart) + 43200);
}

}  // namespace

StoredUsage HistoryStore::stored(ToolID tool) const {
    return storedOf(tool);
}

StoredUsage HistoryStore::storedOf(ToolID tool) const {
    StoredUsage usage;
    auto extra = extras_.find(tool);
    if (extra == extras_.end())
        return usage;  // not recorded yet: what the logs lack is not known
    usage.tokens = extra->second.tokens;
    usage.sessions = extra->second.sessions;
    for (const auto& [day, tokens] : extra->second.days)
        usage.days[dateOfDay(day)] = tokens;
    if (auto first = firstDays_.find(tool); first != firstDays_.end()) {
        usage.firstDayStart = static_cast<double>(first->second.dayStart);
        usage.firstMonth = monthOf(first->second.zone, first->second.dayStart);
    }
    return usage;
}

}  // namespace kelvara
