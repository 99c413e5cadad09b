/*
 * Works out a source's snapshot and session lists from all its entries on each call, keeping
 * nothing between calls, and reports changes by session alone.
 */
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
        // Spares a set insertion for each further entry in a run of one session.
        if (last && *last == entry.session)
            continue;
        last = entry.session;
        sessions.insert(entry.session);
    }
    return {sessions.begin(), sessions.end()};
}

std::vector<SessionID> UsageSource::presentInLogs(std::span<const SessionID> among) const {
    if (among.empty())
        return {};
    // One mark per session number, so `among` must end with its highest: 2 and 5 give six slots.
    std::vector<char> found(std::size_t{among.back().number()} + 1, 0);
    for (SessionID session : among)
        found[session.number()] = 1;  // asked
    for (const auto& entry : entries()) {
        // Numbers beyond the table were not asked for; the bound check keeps them from indexing
        // it.
        if (entry.session.number() < found.size() && found[entry.session.number()] == 1)
            found[entry.session.number()] = 2;  // asked and there
    }
    std::vector<SessionID> present;
    for (SessionID session : among) {
        if (found[session.number()] == 2)
            present.push_back(session);
    }
    return present;
}

void merge(std::vector<UsageEntry>& history, std::vector<UsageEntry> batch) {
    mergeAt(history, std::move(batch));
}

std::optional<EntryChanges> UsageSource::takeChanges() {
    auto sessions = takeChangedSessions();
    if (!sessions)
        return std::nullopt;
    // Only the sessions are known here, so both entry lists are empty and the flag is false,
    // unlike in UsageHistory::takeChanges.
    return EntryChanges{std::move(*sessions), false, {}, {}};
}

}  // namespace kelvara
