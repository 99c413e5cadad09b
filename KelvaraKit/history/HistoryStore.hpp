#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "StoredUsage.hpp"

namespace kelvara {

class SqliteDatabase;

// The history of usage kept on disk, so that the all-time figures survive the tools
// deleting their old logs. It holds, per tool, session and local day, the token sum and
// the zone the day was counted in, and per tool the first day with usage: sums, dates and
// session identifiers only, never text from the logs.
//
// One SQLite file in WAL mode, opened on first use. A file that cannot be read or written
// is set aside (as NAME.corrupt) and a new one started; if even that fails, the store does
// without and the figures come from the logs alone. A file locked by another Kelvara is
// tried again at the next write. Used on one thread (the engine's) only.
class HistoryStore final : public UsageStore {
public:
    // Days are written at most this often, in seconds.
    static constexpr double writeInterval = 60;
    // How long a write waits for another process's lock before trying again later.
    static constexpr int lockWaitMilliseconds = 1000;

    // The store at `path` for the logs below `home`: a store kept for another home folder
    // is left alone and not used.
    HistoryStore(std::filesystem::path path, const std::filesystem::path& home);
    ~HistoryStore() noexcept override;

    // $XDG_STATE_HOME/kelvara/history.sqlite3, ~/.local/state when XDG_STATE_HOME is unset.
    static std::filesystem::path defaultPath();

    bool isDue(ToolID tool, double now) const override;
    // Every session is wanted until a record of the tool was written whole; then the
    // sessions that changed since are enough.
    bool wantsEverySession(ToolID tool) const override { return !upToDate_.contains(tool); }
    void record(const std::vector<ToolDays>& tools, const std::string& zone, double now) override;
    StoredUsage stored(ToolID tool) const override;

    // Deletes every stored day; false when the file could not be written.
    bool forget();
    // What the user should be told once about the file (set aside, or unusable); empty
    // when there is nothing to tell or it was taken before.
    std::string takeNotice();

    // One stored day of one tool: the sum over its sessions.
    struct Day {
        std::string day;
        std::string zone;
        ToolID tool;
        std::int64_t tokens = 0;
        std::int64_t sessions = 0;
        friend bool operator==(const Day&, const Day&) = default;
    };
    // The days of the file at `path` from `from` to `to` (dates "yyyy-MM-dd", both
    // included, either may be empty), by date, then tool. Reads only: nothing is created
    // or changed. Throws std::runtime_error when the file exists but cannot be read.
    static std::vector<Day> days(const std::filesystem::path& path, const std::string& from,
                                 const std::string& to);

private:
    // One stored day of one session. Zones are few: rows name theirs by index.
    struct Row {
        std::string day;
        std::uint32_t zone = 0;
        std::int64_t dayStart = 0;
        std::int64_t tokens = 0;
        friend bool operator==(const Row&, const Row&) = default;
    };
    using Rows = std::vector<Row>;  // by date
    struct FirstDay {
        std::string day;
        std::uint32_t zone = 0;
        std::int64_t dayStart = 0;
        friend bool operator==(const FirstDay&, const FirstDay&) = default;
    };
    // Sessions are interned: a key is a pointer, shared with the engine's entries.
    struct Contents {
        std::map<ToolID, std::unordered_map<SessionID, Rows>> sessions;
        std::map<ToolID, FirstDay> firstDays;
    };
    // A session's days as they are to be stored; no rows: the session is dropped.
    struct Change {
        ToolID tool;
        SessionID session;
        Rows rows;
    };

    // HistoryMirror.cpp: the rows as the file holds them, and writing what differs.
    void recordDays(const std::vector<ToolDays>& tools, const std::string& zone, double now);
    void open();
    void openFile();
    void load();
    void startOver(const std::string& reason);
    // Writes the changes in one transaction, then moves them into written_; they stay as
    // they are when the write fails.
    void write(std::vector<Change>& changes, const std::map<ToolID, FirstDay>& firstDays);
    std::uint32_t zoneIndex(const std::string& zone);
    // HistoryGone.cpp: which stored sessions' logs are gone.
    void noteGone(const std::vector<ToolDays>& tools);

    std::filesystem::path path_;
    std::string home_;  // fingerprint of the home folder the store counts
    std::unique_ptr<SqliteDatabase> db_;
    bool givenUp_ = false;
    Contents written_;  // what the file holds
    std::vector<std::string> zones_;
    std::map<ToolID, SessionSet> present_;  // sessions in the logs
    std::set<ToolID> upToDate_;             // tools whose last record was written whole
    // Per tool, once known: the stored sessions whose logs are gone (not present), whose
    // days the figures add to the logs'.
    mutable std::map<ToolID, std::unordered_set<SessionID>> gone_;
    std::optional<double> lastRecord_;
    std::string notice_;
    mutable std::map<ToolID, StoredUsage> storedCache_;
};

}  // namespace kelvara
