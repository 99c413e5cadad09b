#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Calendar.hpp"
#include "StopFlag.hpp"
#include "Usage.hpp"

namespace kelvara {

// What changed in a source's entries since a point: the sessions whose entries, or whose
// presence in the logs, changed; with `entriesKnown`, the entries added and withdrawn.
struct EntryChanges {
    std::vector<SessionID> sessions;
    bool entriesKnown = false;
    std::vector<UsageEntry> added;
    std::vector<UsageEntry> withdrawn;
};

// A tool's usage as read from its logs. Owned by the engine and used on its thread only.
class UsageSource {
public:
    virtual ~UsageSource() = default;

    virtual ToolID tool() const = 0;
    // At least one of the tool's log folders exists as a directory.
    virtual bool isInstalled() const = 0;
    // Every entry read so far, sorted by time, oldest first.
    virtual const std::vector<UsageEntry>& entries() const = 0;
    // The rate limits in force as of `now`: the newest report observed at or before `now`
    // (a report dated later does not count until its time has come).
    virtual std::optional<RateLimits> limits(double now) const = 0;
    // Reads what is new in the tool's logs since the previous call. Never fails, but for
    // Stopped once the flag given to setStop() is requested.
    virtual void refresh() = 0;
    // From now on, a refresh checks `stop` between its files and chunks and ends early with
    // Stopped once it is requested (its owner is going away). By default: never checked.
    virtual void setStop(const StopFlag* /*stop*/) {}

    // The snapshot of what has been read, without refreshing: SnapshotBuilder::make of
    // tool(), entries() and limits(now). A source may keep running aggregates that give the
    // same snapshot at less cost.
    virtual UsageSnapshot snapshot(double now, const Calendar& calendar) const;

    // Every session that usage lines of the logs read so far belong to. A session whose
    // lines all repeat responses already counted under another one (a fork of it read
    // first) has no entry, yet its logs are there. By default, the sessions of entries().
    virtual std::vector<SessionID> sessionsInLogs() const;
    // Those of `among` (sorted by number, each once) that sessionsInLogs() holds, in no
    // particular order. By default, those with an entry.
    virtual std::vector<SessionID> presentInLogs(std::span<const SessionID> among) const;

    // The sessions whose entries, or whose presence in the logs, changed since the
    // previous call; absent when that is not known (any session may have changed). The
    // history store then looks at these sessions only. By default: not known.
    virtual std::optional<std::vector<SessionID>> takeChangedSessions() { return std::nullopt; }

    // What changed since the previous call, for the history store: the sessions, and the
    // entries added and withdrawn (so that the store is told what changed without a pass
    // over every entry); absent when that is not known. By default the sessions of
    // takeChangedSessions(), without the entries.
    virtual std::optional<EntryChanges> takeChanges();

    // What the source has to tell the user since the previous call, such as a log it does
    // not understand (a tool that changed its format), each said once. By default nothing.
    virtual std::vector<std::string> takeNotices() { return {}; }
};

// Adds a batch of newly read entries to a time-sorted history, keeping it sorted.
// A batch that continues the history in order is appended without sorting.
void merge(std::vector<UsageEntry>& history, std::vector<UsageEntry> batch);

using SourceFactory = std::function<std::unique_ptr<UsageSource>(ToolID)>;

}  // namespace kelvara
