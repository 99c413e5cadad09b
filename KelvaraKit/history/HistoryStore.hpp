#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "StoredUsage.hpp"

namespace kelvara {

class SqliteDatabase;

// The history of usage kept on disk, so that the all-time figures survive the tools
// deleting their old logs. It holds, per tool, session and local day, the token sum and
// the zone the day was counted in, and per tool the first day with usage: sums, dates and
// session identifiers only, never text from the logs.
//
// How a record changes the stored days (HistoryMerge.cpp). Each stored day of a session
// keeps two figures: `tokens`, the history's own, and `seen`, what the logs held there at
// the last write. A record compares the logs with `seen`:
//   - what the logs gained is added; what they lost (a file deleted, the clock set back)
//     is kept: a day is never erased or lowered because logs vanished;
//   - except where the loss and a gain on the same day are one reply that moved between
//     sessions. A reply copied into other files (a fork, a resumed session's copy) counts
//     once, in the session whose file holds it first; when that file goes, the copy counts
//     in the other session. So on each day the gains are matched with the losses: a gain
//     matched by the loss of a session that is gone from the logs is not added (the gone
//     session keeps the reply); one matched by the loss of a session still in the logs
//     moves the reply (the loser gives way). A session's loss on a day of another zone
//     (it was counted in another time zone) is matched by its own gains first;
//   - days dated after today (and today, when the clock is behind the last write) are
//     left as they are until the clock reaches them.
// A session's days give way (are lowered or erased) only to such a complete reading: the
// logs still hold the session and its replies, and the loss is explained by the gain.
// The figures are the logs' plus, per stored day, `tokens - seen`.
//
// One SQLite file in WAL mode, opened on first use without following a link, created 0600
// in a 0700 folder. A file SQLite calls damaged (SQLITE_CORRUPT, SQLITE_NOTADB) is set
// aside (as NAME.corrupt) and a new one started. One that cannot be written now (a full
// disk, a read-only folder or mount, a lock another process holds) is read as it is, its
// days still count, and the write is tried again at the next one. A file of a newer
// version or another home folder is left alone. Used on one thread (the engine's) only.
//
// Memory: a few sums per tool and day; nothing per stored session. The file keeps per tool
// and day the sums of its rows (HistoryDaySums.hpp): a record of every session compares the
// logs' fingerprint of each day with them and reads only the rows of the days that differ;
// a record of what changed reads only those sessions' rows. The rule and the file's layout
// are described in docs/HISTORY.md.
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
    // Every session is wanted until a record of the tool was written whole, while the file
    // cannot be written, and while it holds days not judged yet; otherwise the sessions
    // that changed since are enough.
    bool wantsEverySession(ToolID tool) const override;
    void record(const std::vector<ToolDays>& tools, const Calendar& calendar, double now) override;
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
    struct FirstDay {
        std::string day;
        std::string zone;
        std::int64_t dayStart = 0;
    };
    // Per tool, what the history adds to the logs' figures as of the last record: the sums
    // of `tokens - seen` over its rows (negative where the logs count a copy the history
    // keeps in a gone session), in all and per day.
    struct Extra {
        std::int64_t tokens = 0;
        std::int64_t sessions = 0;
        std::map<std::int32_t, std::int64_t> days;
        bool counted = false;    // by a record of every session
        bool holdsBack = false;  // rows dated after the clock: every session is wanted
    };
    enum class Access { none, readWrite, readOnly };

    // HistoryStore.cpp: opening the file, and what is done when it cannot be used.
    void open(double now);
    void openFile();
    bool openToRead();
    void startOver(const std::string& reason, double now);
    void cannotWrite(const std::string& reason);
    // HistoryMerge.cpp: the rule above, over the file's rows and the logs' days of one
    // tool; writes what differs unless the file may only be read.
    void merge(const ToolDays& tool, const Calendar& calendar, double now);
    void loadMeta();
    // HistoryGone.cpp.
    StoredUsage storedOf(ToolID tool) const;

    std::filesystem::path path_;
    std::string home_;        // fingerprint of the home folder the store counts
    std::string legacyHome_;  // as an earlier version wrote it (the path as given)
    std::unique_ptr<SqliteDatabase> db_;
    Access access_ = Access::none;
    bool givenUp_ = false;
    std::map<ToolID, Extra> extras_;
    std::map<ToolID, FirstDay> firstDays_;
    double writtenAt_ = 0;  // the latest `now` a write was made at
    std::optional<double> lastRecord_;
    std::string notice_;
    bool toldCannotWrite_ = false;
};

}  // namespace kelvara
