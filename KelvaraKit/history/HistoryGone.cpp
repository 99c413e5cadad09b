#include "HistoryStore.hpp"

#include "Calendar.hpp"
#include "Saturating.hpp"
#include "SqliteDatabase.hpp"

namespace kelvara {

// What the store adds to the figures of the logs: the days of the sessions whose logs
// are gone.

namespace {

std::string monthOf(const std::string& zone, std::int64_t dayStart) {
    // The day's own zone gives its own date; without it, noon UTC is on the same date for
    // every zone within twelve hours.
    if (auto calendar = Calendar::named(zone))
        return calendar->format("MMM_yyyy", static_cast<double>(dayStart));
    return Calendar::utc().format("MMM_yyyy", static_cast<double>(dayStart) + 43200);
}

}  // namespace

void HistoryStore::noteGone(const std::vector<ToolDays>& tools) {
    // Of the sessions that changed, those stored whose logs are gone: only they can have
    // come or gone.
    for (const auto& [tool, days, inLogs, changed] : tools) {
        auto gone = gone_.find(tool);
        if (!changed || gone == gone_.end())
            continue;
        const auto sessions = written_.sessions.find(tool);
        const auto& present = present_[tool];
        for (SessionID session : *changed) {
            if (sessions != written_.sessions.end() && sessions->second.contains(session) &&
                !present.contains(session)) {
                gone->second.insert(session);
            } else {
                gone->second.erase(session);
            }
        }
    }
}

StoredUsage HistoryStore::stored(ToolID tool) const {
    // Asked every cycle, changed only by a record: kept until the next one.
    if (auto cached = storedCache_.find(tool); cached != storedCache_.end())
        return cached->second;
    StoredUsage usage;
    auto present = present_.find(tool);
    if (present == present_.end())
        return usage;  // not read yet: which sessions are gone is not known
    const auto sessions = written_.sessions.find(tool);
    if (!gone_.contains(tool)) {
        auto& gone = gone_[tool];
        if (sessions != written_.sessions.end()) {
            for (const auto& [session, rows] : sessions->second) {
                if (!present->second.contains(session))
                    gone.insert(session);
            }
        }
    }
    for (SessionID session : gone_[tool]) {
        ++usage.sessions;
        for (const Row& row : sessions->second.at(session)) {
            usage.tokens = Saturating::add(usage.tokens, row.tokens);
            usage.days[row.day] = Saturating::add(usage.days[row.day], row.tokens);
        }
    }
    if (auto first = written_.firstDays.find(tool); first != written_.firstDays.end()) {
        usage.firstDayStart = static_cast<double>(first->second.dayStart);
        usage.firstMonth = monthOf(zones_[first->second.zone], first->second.dayStart);
    }
    storedCache_[tool] = usage;
    return usage;
}

}  // namespace kelvara
