#include "LogWatch.hpp"

#include "WatchBudget.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kelvara {

namespace {

// What a watched folder reports: changes to the files in it, names that appear, go or
// move, and the folder itself going. Links are not followed below the roots.
constexpr std::uint32_t folderEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE |
                                       IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                       IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t namesChange = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t folderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// File systems whose changes made by another machine, or by the process behind a FUSE
// mount, are not reported to inotify here.
bool reportsNoChanges(const struct statfs& info) {
    switch (static_cast<std::uint64_t>(info.f_type)) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x65735546:  // FUSE (sshfs, rclone, virtiofs, ...)
        case 0x01021997:  // 9P (WSL, virtual machines' shared folders)
        case 0x00C36400:  // Ceph
        case 0x5346414F:  // AFS
        case 0x73757245:  // Coda
        case 0x564C:      // NCP
        case 0x786F4256:  // VirtualBox shared folders
        case 0x01161970:  // GFS2
        case 0x7461636F:  // OCFS2
            return true;
        default:
            return false;
    }
}

std::uint64_t pathHash(std::string_view path) {
    return std::hash<std::string_view>{}(path);
}

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

const LogWatch::SystemCalls& LogWatch::SystemCalls::system() {
    static const SystemCalls calls{
        [](int flags) { return ::inotify_init1(flags); },
        [](int fd, const char* path, std::uint32_t mask) {
            return ::inotify_add_watch(fd, path, mask);
        },
        [](int fd, int wd) { return ::inotify_rm_watch(fd, wd); },
        [](int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); },
        [](const char* path, struct statfs* info) { return ::statfs(path, info); },
        [](int fd) { return ::close(fd); },
        [](std::uint64_t holder, std::size_t wanted) {
            return WatchBudget::process().claim(holder, wanted);
        },
    };
    return calls;
}

LogWatch::FolderStamp LogWatch::stampOf(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return FolderStamp{};
    return FolderStamp{static_cast<std::uint64_t>(info.st_ino), nanoseconds(info.st_mtim),
                       nanoseconds(info.st_ctim)};
}

LogWatch::Clock LogWatch::steadyClock() {
    return [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
}

LogWatch::LogWatch(LogFolders::Selects selects, const SystemCalls& calls, Clock clock)
    : selects_(std::move(selects)),
      calls_(&calls),
      clock_(std::move(clock)),
      holder_(WatchBudget::newHolder()) {}

LogWatch::~LogWatch() noexcept {
    close();
}

LogWatch::LogWatch(LogWatch&& other) noexcept
    : selects_(std::move(other.selects_)),
      calls_(other.calls_),
      clock_(std::move(other.clock_)),
      fd_(std::exchange(other.fd_, -1)),
      holder_(std::exchange(other.holder_, 0)),
      started_(other.started_),
      initTried_(other.initTried_),
      lastWasFull_(other.lastWasFull_),
      lastWalked_(other.lastWalked_),
      lastLook_(other.lastLook_),
      roundStart_(other.roundStart_),
      owed_(other.owed_),
      sweepAt_(other.sweepAt_),
      watchToPath_(std::move(other.watchToPath_)),
      pathToWatch_(std::move(other.pathToWatch_)),
      walks_(other.walks_),
      unwatched_(std::move(other.unwatched_)),
      unwatchedStamps_(std::move(other.unwatchedStamps_)),
      missingRoots_(std::move(other.missingRoots_)),
      known_(std::move(other.known_)),
      uncovered_(std::move(other.uncovered_)),
      due_(std::move(other.due_)),
      all_(nullptr) {
    other.started_ = false;
}

LogWatch& LogWatch::operator=(LogWatch&& other) noexcept {
    if (this != &other) {
        close();
        selects_ = std::move(other.selects_);
        calls_ = other.calls_;
        clock_ = std::move(other.clock_);
        fd_ = std::exchange(other.fd_, -1);
        holder_ = std::exchange(other.holder_, 0);
        started_ = std::exchange(other.started_, false);
        initTried_ = other.initTried_;
        lastWasFull_ = other.lastWasFull_;
        lastWalked_ = other.lastWalked_;
        lastLook_ = other.lastLook_;
        roundStart_ = other.roundStart_;
        owed_ = other.owed_;
        sweepAt_ = other.sweepAt_;
        watchToPath_ = std::move(other.watchToPath_);
        pathToWatch_ = std::move(other.pathToWatch_);
        walks_ = other.walks_;
        unwatched_ = std::move(other.unwatched_);
        unwatchedStamps_ = std::move(other.unwatchedStamps_);
        missingRoots_ = std::move(other.missingRoots_);
        known_ = std::move(other.known_);
        uncovered_ = std::move(other.uncovered_);
        due_ = std::move(other.due_);
        // The list belonged to the other's folders; the next refresh starts afresh.
        all_ = nullptr;
        started_ = false;
    }
    return *this;
}

void LogWatch::close() noexcept {
    if (!pathToWatch_.empty() && holder_ != 0 && calls_->claimWatches) {
        try {
            calls_->claimWatches(holder_, 0);  // the watches go with the descriptor
        } catch (...) {
            // Left in the claims file: taken back when this process is gone.
        }
    }
    if (fd_ >= 0)
        calls_->close(fd_);
    fd_ = -1;
    watchToPath_.clear();
    pathToWatch_.clear();
}

const std::vector<std::uint32_t>& LogWatch::due(LogFolders& folders) {
    std::vector<std::string> changed;
    const double now = clock_();
    // A full check when: never done, no notification, or events lost.
    bool full = !started_ || all_ == nullptr || fd_ < 0;
    bool walk = false;
    if (!full) {
        const Drained drained = drain(changed);
        full = !drained.trusted;
        walk = drained.namesChanged;
    }
    // A root that did not exist is not watched: its appearing is seen by looking for it.
    for (std::size_t i = 0; !full && i < missingRoots_.size(); ++i) {
        struct stat info {};
        full = ::stat(missingRoots_[i].c_str(), &info) == 0;
    }
    // A folder without notification is looked at as without it: when its status changed
    // (a file came or went), all is checked. A change within the time stamps' granularity
    // of the last look waits for the safety net.
    for (std::size_t i = 0; !full && i < unwatched_.size(); ++i)
        full = !(stampOf(unwatched_[i]) == unwatchedStamps_[i]);
    due_.clear();
    if (full)
        return everything(folders, now);
    lastWasFull_ = false;
    // The safety net's round ends with a walk, which finds what events may have missed
    // (names that changed unseen); the round's share of files was looked at on the way.
    if (sweepAt_ >= all_->size() && now - roundStart_ >= fullCheckInterval) {
        walk = true;
        sweepAt_ = 0;
        roundStart_ = now;
    }
    lastWalked_ = walk;
    if (walk && !fullCheck(folders, &changed))  // the files it found new are due
        return everything(folders, now);
    sweep(now);
    // The changed files that the walk listed, in its order, and what is never covered.
    for (const std::string& file : changed) {
        const Known* found = find(known_, pathHash(file));
        if (found != nullptr && found->index < all_->size() && (*all_)[found->index] == file &&
            !all_->isLink(found->index)) {
            due_.push_back(found->index);
        }
    }
    due_.insert(due_.end(), uncovered_.begin(), uncovered_.end());
    std::sort(due_.begin(), due_.end());
    due_.erase(std::unique(due_.begin(), due_.end()), due_.end());
    return due_;
}

const std::vector<std::uint32_t>& LogWatch::everything(LogFolders& folders, double now) {
    fullCheck(folders, nullptr);
    lastWasFull_ = true;
    lastWalked_ = true;
    due_.resize(all_->size());
    for (std::uint32_t i = 0; i < due_.size(); ++i)
        due_[i] = i;
    // A new round of the safety net starts: this look covered every file.
    sweepAt_ = 0;
    owed_ = 0;
    roundStart_ = lastLook_ = now;
    return due_;
}

void LogWatch::sweep(double now) {
    // Every file's share of the round, for the time since the last look, up to the budget:
    // a home of up to `sweepBudget` x 12 files has each file looked at every minute, and a
    // larger one in proportionally longer rounds.
    const std::size_t count = all_->size();
    owed_ += static_cast<double>(count) * std::clamp(now - lastLook_, 0.0, fullCheckInterval) /
             fullCheckInterval;
    lastLook_ = now;
    owed_ = std::min(owed_, static_cast<double>(sweepBudget));
    sweepAt_ = std::min(sweepAt_, count);
    const std::size_t take = std::min(static_cast<std::size_t>(owed_), count - sweepAt_);
    owed_ -= static_cast<double>(take);
    for (std::size_t i = sweepAt_; i < sweepAt_ + take; ++i)
        due_.push_back(static_cast<std::uint32_t>(i));
    sweepAt_ += take;
}

LogWatch::Drained LogWatch::drain(std::vector<std::string>& changed) {
    alignas(inotify_event) char buffer[16 << 10];
    Drained drained;
    for (;;) {
        const ssize_t got = calls_->read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            drained.trusted =
                drained.trusted && (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK);
            return drained;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof(inotify_event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (at > got) {
                drained.trusted = false;  // a torn event: the kernel never writes one
                return drained;
            }
            if (event.mask & IN_Q_OVERFLOW) {
                drained.trusted = false;
                continue;
            }
            auto folder = watchToPath_.find(event.wd);
            if (folder == watchToPath_.end())
                continue;  // a watch removed since
            if (event.mask & folderGone) {
                // Its parent's listing shows where it went, if anywhere.
                drained.namesChanged = true;
                watchToPath_.erase(folder);
                continue;
            }
            const std::string_view file(name, event.len == 0 ? 0 : ::strnlen(name, event.len));
            if (file.empty())
                continue;
            if (event.mask & IN_ISDIR) {
                if (event.mask & namesChange)
                    drained.namesChanged = true;  // a folder appeared, went or moved
                continue;
            }
            if (!selects_(file))
                continue;
            // A log that appeared, went or was renamed over: the walk finds the folder's
            // names, and the file is read (again from its start, if it is another one).
            if (event.mask & namesChange)
                drained.namesChanged = true;
            changed.push_back(LogFolders::join(folder->second, file));
        }
    }
}

bool LogWatch::fullCheck(LogFolders& folders, std::vector<std::string>* changed) {
    // The watches are made by the second check, which is a full one as well: a single read
    // (`kelvara-cli report`) needs none, and with a million logs making them takes longer
    // than the second check's look at every file.
    const bool notifiedBefore = fd_ >= 0;  // what the last check found covered
    if (fd_ < 0 && started_ && !initTried_) {
        fd_ = calls_->inotifyInit(IN_NONBLOCK | IN_CLOEXEC);
        initTried_ = true;
    }
    started_ = true;
    if (fd_ >= 0) {
        // Events that arrived before a full check are covered by it; a walk keeps them.
        std::vector<std::string> ignored;
        if (!drain(changed != nullptr ? *changed : ignored).trusted && changed != nullptr)
            return false;  // events were lost: the caller makes it a full check
    }
    const LogFolders::Files* files = &folders.files();
    const std::vector<std::string> unwatchedBefore = unwatched_;
    if (fd_ < 0) {
        // Without notification every refresh is a full check, which looks at no folder's
        // status: none is kept (the first read of a million logs would hold 200,000 folder
        // paths and query each one's status for nothing).
        unwatched_.clear();
        unwatchedStamps_.clear();
    } else if (watchFolders(folders.folders())) {
        // New folders get their watches after the walk that found them: a file made in one
        // in between would be missed, so such a walk is made once more (it reuses the
        // listings).
        files = &folders.files();
    }
    // The same files, folders watched as before: what is known of them still holds.
    const bool same = all_ == files && knownGeneration_ == folders.generation() &&
                      notifiedBefore == (fd_ >= 0) && unwatched_ == unwatchedBefore &&
                      known_.size() == files->size();
    all_ = files;
    knownGeneration_ = folders.generation();
    missingRoots_.clear();
    for (const auto& root : folders.roots()) {
        if (!folders.listed(root.native()))
            missingRoots_.push_back(root.native());
    }

    if (same)
        return true;
    if (fd_ < 0) {
        // Without notification every refresh is a full check: no file is looked up between
        // them, and none is due apart from the rest (a million paths made and hashed, and
        // 16 MB kept, for nothing in a single read).
        known_ = {};
        uncovered_ = {};
        return true;
    }
    const std::vector<Known> before = changed != nullptr ? std::move(known_) : std::vector<Known>();
    std::vector<Known> known;
    known.reserve(files->size());
    uncovered_.clear();
    std::string path;
    for (std::uint32_t i = 0; i < files->size(); ++i) {
        path = LogFolders::join(files->folder(i), files->name(i));
        const Known entry{pathHash(path), i};
        known.push_back(entry);
        // After a walk between full checks, a file not listed before is new: read it.
        if (changed != nullptr && !contains(before, entry.hash))
            due_.push_back(i);
        if (files->isLink(i) || fd_ < 0 ||
            std::binary_search(unwatched_.begin(), unwatched_.end(), files->folder(i),
                               std::less<>())) {
            uncovered_.push_back(i);
        }
    }
    std::sort(known.begin(), known.end(),
              [](const Known& a, const Known& b) { return a.hash < b.hash; });
    known_ = std::move(known);
    return true;
}

const LogWatch::Known* LogWatch::find(const std::vector<Known>& known, std::uint64_t hash) {
    auto found = std::lower_bound(known.begin(), known.end(), hash,
                                  [](const Known& a, std::uint64_t b) { return a.hash < b; });
    return found != known.end() && found->hash == hash ? &*found : nullptr;
}

bool LogWatch::watchFolders(const std::vector<std::string>& folders) {
    bool added = false;
    ++walks_;
    // Never more than the budget all Kelvara processes share gives: the folders come with the
    // most logs first, so those left over are the emptiest.
    const std::size_t wanted = fd_ >= 0 ? folders.size() : 0;
    const std::size_t most =
        calls_->claimWatches ? calls_->claimWatches(holder_, wanted) : ~std::size_t{0};
    std::size_t kept = 0;  // folders watched before and still there
    std::vector<std::string> unwatched;
    for (const std::string& folder : folders) {
        if (fd_ < 0) {
            unwatched.push_back(folder);
            continue;
        }
        auto found = pathToWatch_.find(folder);
        if (found != pathToWatch_.end() && watchToPath_.contains(found->second.wd)) {
            found->second.seen = walks_;
            ++kept;
            continue;
        }
        struct statfs info {};
        if (kept >= most || calls_->statfs(folder.c_str(), &info) != 0 || reportsNoChanges(info)) {
            unwatched.push_back(folder);
            continue;
        }
        const int wd = calls_->addWatch(fd_, folder.c_str(), folderEvents);
        if (wd < 0) {
            // The watch limit (ENOSPC), no memory or no access: this folder is looked at
            // as without notification.
            unwatched.push_back(folder);
            continue;
        }
        watchToPath_[wd] = folder;
        if (found != pathToWatch_.end())
            found->second = Watch{wd, walks_};
        else
            pathToWatch_.emplace(folder, Watch{wd, walks_});
        ++kept;
        added = true;
    }
    // Folders that are gone lose their watches.
    if (kept != pathToWatch_.size()) {
        for (auto it = pathToWatch_.begin(); it != pathToWatch_.end();) {
            if (it->second.seen == walks_) {
                ++it;
                continue;
            }
            if (watchToPath_.erase(it->second.wd) > 0)
                calls_->removeWatch(fd_, it->second.wd);
            it = pathToWatch_.erase(it);
        }
    }
    // What is held, when less than was asked for (folders gone, on a network, refused).
    if (calls_->claimWatches && pathToWatch_.size() < std::min(most, wanted))
        calls_->claimWatches(holder_, pathToWatch_.size());
    std::sort(unwatched.begin(), unwatched.end());
    unwatched_ = std::move(unwatched);
    unwatchedStamps_.clear();
    for (const std::string& folder : unwatched_)
        unwatchedStamps_.push_back(stampOf(folder));
    return added;
}

}  // namespace kelvara
