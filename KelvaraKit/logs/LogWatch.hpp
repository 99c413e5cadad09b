#pragma once

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "LogFolders.hpp"

struct statfs;

namespace kelvara {

// Which of a source's log files a refresh has to look at, from the kernel's change
// notification (inotify) on every folder below the roots, so that a refresh in which no
// log changed asks the kernel nothing about each file.
//
// A full check (walk the folders, look at every file, as without notification) is due on
// the first two refreshes (the second makes the watches: a single read needs none) and
// whenever the notification cannot be trusted: the kernel's event
// queue overflowed, or a folder without notification changed. When names change in a
// watched folder (a log or folder appeared, went or was renamed) the folders are walked
// again, and the logs with events and those new to the walk are due. In between only the
// files with events are due, together with what notification does not cover, which is
// looked at on every refresh as without it: files that are links (their target may lie
// outside the watched folders), the files of folders that could not be watched (the
// watch budget all Kelvara processes share, or the kernel's limit, was reached, or the
// folder is on a network or FUSE file system,
// which do not report changes made elsewhere) together with those folders' own status, to
// find new files in them; a root that does not exist yet is looked for.
//
// The safety net, for events the kernel never gave: every refresh also looks at the next
// few files in walk order, so many that each file is looked at once a minute, but never
// more than `sweepBudget` a refresh (a source with more than about 25,000 files takes
// proportionally longer, and the net costs at most that many size queries a refresh: a
// query of a file not looked at for minutes takes 2 to 3 us here, so both sources' nets
// cost at most about 0.2% of a core); a round that has covered all files ends with a walk
// of the folders.
// Without inotify at all every refresh is full.
class LogWatch {
public:
    // The calls it makes, gathered in one table so that a test can make any of them fail
    // (a watch limit, a queue overflow, a network file system). Each behaves like the
    // system call of the same name.
    struct SystemCalls {
        std::function<int(int flags)> inotifyInit;
        std::function<int(int fd, const char* path, std::uint32_t mask)> addWatch;
        std::function<int(int fd, int wd)> removeWatch;
        std::function<ssize_t(int fd, void* buffer, std::size_t size)> read;
        std::function<int(const char* path, struct statfs* info)> statfs;
        std::function<int(int fd)> close;
        // Asks that a holder hold `wanted` watches and gives how many it may: the budget
        // all Kelvara processes share (WatchBudget). Empty: no limit but the kernel's.
        std::function<std::size_t(std::uint64_t holder, std::size_t wanted)> claimWatches;

        // The real calls; lives for the whole run.
        static const SystemCalls& system();
    };
    using Clock = std::function<double()>;  // seconds, steadily increasing

    // The safety net's round: each file looked at once in this time, at most...
    static constexpr double fullCheckInterval = 60;
    // ...files a look (at one look every 5 s, 24,576 files a minute).
    static constexpr std::size_t sweepBudget = 2048;

    explicit LogWatch(LogFolders::Selects selects, const SystemCalls& calls = SystemCalls::system(),
                      Clock clock = steadyClock());
    ~LogWatch() noexcept;
    LogWatch(LogWatch&&) noexcept;
    LogWatch& operator=(LogWatch&&) noexcept;

    // The files the refresh should look at now, as ascending positions in files(): all of
    // them on a full check. Valid until the next call. Never fails.
    const std::vector<std::uint32_t>& due(LogFolders& folders);
    // The files of the last walk, folders.files() then, in its order.
    const LogFolders::Files& files() const { return all_ != nullptr ? *all_ : none_; }
    // The last due() was a full check: every file.
    bool lastWasFull() const { return lastWasFull_; }
    // The last due() walked the folders (on a full check, a change of names, or at the end
    // of the safety net's round).
    bool lastWalked() const { return lastWalked_; }
    // Folders watched and folders that could not be (none while there is no notification
    // at all: then every refresh is a full check).
    std::size_t watchedFolders() const { return pathToWatch_.size(); }
    std::size_t unwatchedFolders() const { return unwatched_.size(); }

    static Clock steadyClock();

private:
    // What tells that a folder's names changed: its identity and times.
    struct FolderStamp {
        std::uint64_t inode = 0;
        std::int64_t modified = 0;  // ns
        std::int64_t changed = 0;   // ns
        bool operator==(const FolderStamp& other) const {
            return inode == other.inode && modified == other.modified && changed == other.changed;
        }
    };
    static FolderStamp stampOf(const std::string& folder);

    // A file of the last walk by the hash of its path, to find the files events name.
    struct Known {
        std::uint64_t hash = 0;
        std::uint32_t index = 0;  // in the walk's list
    };
    static const Known* find(const std::vector<Known>& known, std::uint64_t hash);
    static bool contains(const std::vector<Known>& known, std::uint64_t hash) {
        return find(known, hash) != nullptr;
    }

    struct Drained {
        bool trusted = true;        // false: events were lost, a full check is needed
        bool namesChanged = false;  // a walk is needed
    };
    // Reads the pending events; the files they name go to `changed`.
    Drained drain(std::vector<std::string>& changed);
    // Every file due, after a full check.
    const std::vector<std::uint32_t>& everything(LogFolders& folders, double now);
    // Walks the folders and watches the new ones. With `changed`, the events that come
    // meanwhile go there and the files new to the walk are put in due_; false when events
    // were lost (then nothing was walked).
    bool fullCheck(LogFolders& folders, std::vector<std::string>* changed);
    // Puts the safety net's share of files for this look in due_.
    void sweep(double now);
    bool watchFolders(const std::vector<std::string>& folders);
    void close() noexcept;

    LogFolders::Selects selects_;
    const SystemCalls* calls_;
    Clock clock_;
    int fd_ = -1;
    std::uint64_t holder_;  // its number in the watch budget; 0 once moved from
    bool started_ = false;
    bool initTried_ = false;  // inotify was asked for (by the second full check)
    bool lastWasFull_ = true;
    bool lastWalked_ = true;
    double lastLook_ = 0;      // the safety net's last share, and
    double roundStart_ = 0;    // when its round began
    double owed_ = 0;          // files it owes (fractions carried over)
    std::size_t sweepAt_ = 0;  // the next file it looks at
    std::unordered_map<int, std::string> watchToPath_;
    struct Watch {
        int wd = -1;
        std::uint64_t seen = 0;  // the walk that last went through its folder
    };
    std::unordered_map<std::string, Watch> pathToWatch_;
    std::uint64_t walks_ = 0;
    std::vector<std::string> unwatched_;        // folders, sorted
    std::vector<FolderStamp> unwatchedStamps_;  // theirs at the last full check
    std::vector<std::string> missingRoots_;     // roots that were no folder at the last check
    // The files of the last full check, by the hash of their path.
    std::vector<Known> known_;              // by hash
    std::uint64_t knownGeneration_ = 0;     // of the folders' list that known_ describes
    std::vector<std::uint32_t> uncovered_;  // files due on every refresh, in walk order
    std::vector<std::uint32_t> due_;
    const LogFolders::Files* all_ = nullptr;  // the last walk's list
    LogFolders::Files none_;
};

}  // namespace kelvara
