#include "UsageSource.hpp"

#include <optional>
#include <unordered_set>

#include "SnapshotBuilder.hpp"
#include "UsageHistory.hpp"

namespace kelvara {

UsageSnapshot UsageSource::snapshot(double now, const Calendar& calendar) const {
    ToolID which = tool();
    const auto& history = entries();
    return SnapshotBuilder::make(which, history, limits(now), now, calendar);
}

std::vector<SessionID> UsageSource::sessionsInLogs() const {
    std::unordered_set<SessionID> sessions;
    std::optional<SessionID> last;
    for (const auto& entry : entries()) {
        if (last && *last == entry.session)
            continue;
        last = entry.session;
        sessions.insert(entry.session);
    }
    return {sessions.begin(), sessions.end()};
}

void merge(std::vector<UsageEntry>& history, std::vector<UsageEntry> batch) {
    mergeAt(history, std::move(batch));
}

}  // namespace kelvara
