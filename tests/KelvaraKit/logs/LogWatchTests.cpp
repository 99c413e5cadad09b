#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "LogWatch.hpp"
#include "TemporaryFolder.hpp"
#include "WatchBudget.hpp"

namespace kelvara {
namespace {

using LogTree = test::TemporaryFolder;
using Files = std::vector<std::string>;

bool jsonl(std::string_view name) {
    return name.ends_with(".jsonl");
}

// The real calls, with what a test wants to go wrong, and what the system itself refused:
// when another program holds all of this user's inotify instances or watches, what
// notification saves cannot be shown on this machine (the fallback is what the injected
// faults check).
struct Faults {
    std::string unwatchable;        // add_watch of a folder ending so fails with ENOSPC
    int watchLimit = -1;            // add_watch fails with ENOSPC after this many watches
    std::string remote;             // statfs of a folder ending so reports NFS
    bool overflowNextRead = false;  // the next read gives IN_Q_OVERFLOW
    bool noInotify = false;
    std::string refusedBySystem;  // set when a real call failed for want of the user's limits
};

#define SKIP_IF_THE_SYSTEM_REFUSED(faults)                                                  \
    do {                                                                                    \
        if (!(faults).refusedBySystem.empty())                                              \
            GTEST_SKIP() << (faults).refusedBySystem << ": another program holds them all " \
                         << "(fs.inotify.max_user_watches, max_user_instances)";            \
    } while (false)

LogWatch::SystemCalls callsWith(Faults& faults) {
    const auto& real = LogWatch::SystemCalls::system();
    LogWatch::SystemCalls calls = real;
    calls.inotifyInit = [&faults, &real](int flags) {
        if (faults.noInotify) {
            errno = EMFILE;
            return -1;
        }
        const int fd = real.inotifyInit(flags);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            const int error = errno;
            faults.refusedBySystem = "no inotify instance left for this user";
            errno = error;
        }
        return fd;
    };
    calls.addWatch = [&faults, &real](int fd, const char* path, std::uint32_t mask) {
        if (!faults.unwatchable.empty() && std::string_view(path).ends_with(faults.unwatchable)) {
            errno = ENOSPC;
            return -1;
        }
        if (faults.watchLimit >= 0 && faults.watchLimit-- == 0) {
            faults.watchLimit = 0;
            errno = ENOSPC;
            return -1;
        }
        const int wd = real.addWatch(fd, path, mask);
        if (wd < 0 && errno == ENOSPC) {
            faults.refusedBySystem = "no inotify watch left for this user";
            errno = ENOSPC;
        }
        return wd;
    };
    calls.statfs = [&faults, &real](const char* path, struct statfs* info) {
        int result = real.statfs(path, info);
        if (!faults.remote.empty() && std::string_view(path).ends_with(faults.remote))
            info->f_type = 0x6969;
        return result;
    };
    calls.read = [&faults, &real](int fd, void* buffer, std::size_t size) -> ssize_t {
        if (faults.overflowNextRead) {
            faults.overflowNextRead = false;
            inotify_event event{};
            event.wd = -1;
            event.mask = IN_Q_OVERFLOW;
            std::memcpy(buffer, &event, sizeof event);
            return sizeof event;
        }
        return real.read(fd, buffer, size);
    };
    return calls;
}

struct Watched {
    explicit Watched(const LogTree& tree, Faults& faults)
        : calls(callsWith(faults)),
          folders({tree.path("logs")}, jsonl),
          watch(jsonl, calls, [this] { return clock; }) {}

    // The due files, relative to `tree` and sorted, and whether it was a full check. They
    // must come in the walk's order.
    std::pair<Files, bool> due(const LogTree& tree) {
        const auto& due = watch.due(folders);
        EXPECT_TRUE(std::is_sorted(due.begin(), due.end()));
        Files relative;
        for (std::uint32_t index : due) {
            relative.push_back(
                std::filesystem::path(watch.files()[index]).lexically_relative(tree.root()));
        }
        std::sort(relative.begin(), relative.end());
        return {relative, watch.lastWasFull()};
    }

    LogWatch::SystemCalls calls;
    LogFolders folders;
    LogWatch watch;
    double clock = 1000;
};

TEST(LogWatch, OnlyFilesWithEventsAreDueBetweenFullChecks) {
    LogTree tree;
    tree.write("logs/p/a.jsonl", "a\n");
    tree.write("logs/p/b.jsonl", "b\n");
    tree.write("logs/q/c.jsonl", "c\n");
    Faults faults;
    Watched w(tree, faults);

    EXPECT_EQ(w.due(tree),
              std::pair(Files{"logs/p/a.jsonl", "logs/p/b.jsonl", "logs/q/c.jsonl"}, true))
        << "the first look is a full check";
    EXPECT_EQ(w.watch.watchedFolders(), 0u) << "a single read makes no watches";
    EXPECT_TRUE(w.due(tree).second) << "the second look makes them, and is a full check";
    SKIP_IF_THE_SYSTEM_REFUSED(faults);
    EXPECT_EQ(w.watch.watchedFolders(), 3u);
    EXPECT_EQ(w.due(tree), std::pair(Files{}, false)) << "nothing changed";

    tree.append("logs/q/c.jsonl", "more\n");
    tree.append("logs/p/a.jsonl", "more\n");
    tree.write("logs/p/notes.txt", "not a log\n");
    EXPECT_EQ(w.due(tree), std::pair(Files{"logs/p/a.jsonl", "logs/q/c.jsonl"}, false))
        << "the changed logs in walk order, other files ignored";

    // Names that change make the folders be walked again; the logs that are new or
    // replaced are due, not every file.
    struct Case {
        const char* name;
        std::function<void()> change;
        Files due;
    };
    const Case structural[] = {
        {"a new log", [&] { tree.write("logs/p/d.jsonl", "d\n"); }, {"logs/p/d.jsonl"}},
        {"a new folder", [&] { std::filesystem::create_directories(tree.path("logs/r")); }, {}},
        {"a log removed", [&] { std::filesystem::remove(tree.path("logs/p/d.jsonl")); }, {}},
        {"a log renamed over another",
         [&] {
             tree.write("logs/p/b.tmp", "b2\n");
             std::filesystem::rename(tree.path("logs/p/b.tmp"), tree.path("logs/p/b.jsonl"));
         },
         {"logs/p/b.jsonl"}},
        {"a folder removed", [&] { std::filesystem::remove_all(tree.path("logs/q")); }, {}},
    };
    for (const auto& c : structural) {
        c.change();
        EXPECT_EQ(w.due(tree), std::pair(c.due, false)) << c.name;
        EXPECT_TRUE(w.watch.lastWalked()) << c.name << ": the folders are walked";
        EXPECT_EQ(w.due(tree), std::pair(Files{}, false)) << c.name << ": then quiet again";
        EXPECT_FALSE(w.watch.lastWalked()) << c.name;
    }
    // A file made in a folder that appeared is seen by its events once it is watched.
    tree.write("logs/r/e.jsonl", "e\n");
    EXPECT_EQ(w.due(tree), std::pair(Files{"logs/r/e.jsonl"}, false));
    tree.append("logs/r/e.jsonl", "more\n");
    EXPECT_EQ(w.due(tree), std::pair(Files{"logs/r/e.jsonl"}, false));

    // The safety net: each file is due once a minute, in shares as time goes by, and the
    // round ends with a walk.
    w.clock += LogWatch::fullCheckInterval / 2;
    EXPECT_EQ(w.due(tree), std::pair(Files{"logs/p/a.jsonl"}, false)) << "half a minute's share";
    w.clock += LogWatch::fullCheckInterval / 2;
    EXPECT_EQ(w.due(tree), std::pair(Files{"logs/p/b.jsonl", "logs/r/e.jsonl"}, false));
    EXPECT_FALSE(w.watch.lastWalked());
    w.clock += 1;
    EXPECT_EQ(w.due(tree), std::pair(Files{}, false));
    EXPECT_TRUE(w.watch.lastWalked()) << "the round's walk";
    // Asleep for an hour: a minute's share at most, then a new round.
    w.clock += 3600;
    EXPECT_EQ(w.due(tree).first.size(), 3u);
    EXPECT_EQ(w.due(tree), std::pair(Files{}, false));

    faults.overflowNextRead = true;
    EXPECT_TRUE(w.due(tree).second) << "events were lost";
    EXPECT_FALSE(w.due(tree).second);
}

// Where notification does not cover a folder or file, it is looked at on every refresh
// as without notification, while the rest still waits for events.
TEST(LogWatch, WhatIsNotCoveredIsDueOnEveryRefresh) {
    struct Case {
        const char* name;
        Faults faults;
    };
    const Case cases[] = {
        {"the watch limit is reached", Faults{"/q", -1, "", false, false, {}}},
        {"a network file system", Faults{"", -1, "/q", false, false, {}}},
    };
    for (auto c : cases) {
        LogTree tree;
        tree.write("logs/p/a.jsonl", "a\n");
        tree.write("logs/q/c.jsonl", "c\n");
        Watched w(tree, c.faults);
        EXPECT_TRUE(w.due(tree).second) << c.name;
        EXPECT_TRUE(w.due(tree).second) << c.name;
        SKIP_IF_THE_SYSTEM_REFUSED(c.faults);
        EXPECT_EQ(w.watch.unwatchedFolders(), 1u) << c.name;
        EXPECT_EQ(w.due(tree), std::pair(Files{"logs/q/c.jsonl"}, false)) << c.name;
        tree.append("logs/p/a.jsonl", "more\n");
        EXPECT_EQ(w.due(tree), std::pair(Files{"logs/p/a.jsonl", "logs/q/c.jsonl"}, false))
            << c.name;
        // A new file in the uncovered folder is found by the walk made on every refresh.
        tree.write("logs/q/d.jsonl", "d\n");
        EXPECT_TRUE(w.due(tree).second) << c.name;
        EXPECT_EQ(w.due(tree), std::pair(Files{"logs/q/c.jsonl", "logs/q/d.jsonl"}, false))
            << c.name;
    }

    // A log that is a link may lead out of the watched folders.
    LogTree tree;
    tree.write("elsewhere/x.jsonl", "x\n");
    tree.write("logs/p/a.jsonl", "a\n");
    std::filesystem::create_symlink(tree.path("elsewhere/x.jsonl"), tree.path("logs/p/x.jsonl"));
    Faults faults;
    Watched w(tree, faults);
    EXPECT_TRUE(w.due(tree).second);
    EXPECT_TRUE(w.due(tree).second);
    SKIP_IF_THE_SYSTEM_REFUSED(faults);
    EXPECT_EQ(w.due(tree), std::pair(Files{"logs/p/x.jsonl"}, false));

    // Without inotify (the instance limit reached) every refresh is a full check.
    faults.noInotify = true;
    Watched none(tree, faults);
    EXPECT_TRUE(none.due(tree).second);
    EXPECT_EQ(none.due(tree).first.size(), 2u);
    EXPECT_TRUE(none.due(tree).second);
}

// When the user's watches run out, or a source would take nearly all of them, the folders
// left without one are those with the fewest logs, which are then looked at on every
// refresh.
TEST(LogWatch, WatchesGoToTheFoldersWithTheMostLogs) {
    for (const bool capped : {false, true}) {
        LogTree tree;
        tree.write("logs/p/a.jsonl", "a\n");
        tree.write("logs/p/b.jsonl", "b\n");
        tree.write("logs/p/q/c.jsonl", "c\n");
        std::filesystem::create_directories(tree.path("logs/p/r"));
        Faults faults;
        if (!capped)
            faults.watchLimit = 2;  // the system refuses the third
        Watched w(tree, faults);
        // A budget that gives this source 2.
        if (capped) {
            w.calls.claimWatches = [](std::uint64_t, std::size_t wanted) {
                return std::min<std::size_t>(wanted, 2);
            };
        }
        EXPECT_TRUE(w.due(tree).second);
        EXPECT_TRUE(w.due(tree).second);
        SKIP_IF_THE_SYSTEM_REFUSED(faults);
        EXPECT_EQ(w.watch.watchedFolders(), 2u) << capped;
        EXPECT_EQ(w.watch.unwatchedFolders(), 2u) << capped << ": the root and r, without logs";
        EXPECT_EQ(w.due(tree), std::pair(Files{}, false))
            << capped << ": no log is left without notification";
        tree.write("logs/p/r/d.jsonl", "d\n");
        EXPECT_TRUE(w.due(tree).second) << capped << ": a folder without notification changed";
    }
}

// Two processes watching the same large home share the budget: the second gets what the
// first left, and looks at the rest of its folders without notification.
TEST(LogWatch, TwoProcessesShareTheUsersBudget) {
    LogTree tree;
    for (int i = 0; i < 6; ++i)
        tree.write("logs/p" + std::to_string(i) + "/a.jsonl", "a\n");
    const auto claims = tree.path("runtime/inotify-claims");
    // An allowance of 11: 8 for all of Kelvara; each process wants the 7 folders.
    auto withBudget = [&claims](Watched& w, WatchBudget& budget) {
        w.calls.claimWatches = [&budget](std::uint64_t holder, std::size_t wanted) {
            return budget.claim(holder, wanted);
        };
    };
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        ::close(done[1]);
        WatchBudget budget(claims, [] { return std::size_t{11}; });
        Faults faults;
        Watched w(tree, faults);
        withBudget(w, budget);
        w.due(tree);
        w.due(tree);
        const char held = static_cast<char>(w.watch.watchedFolders());
        [[maybe_unused]] auto written = ::write(ready[1], &held, 1);
        char byte;
        [[maybe_unused]] auto got = ::read(done[0], &byte, 1);
        ::_exit(0);
    }
    ::close(done[0]);
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    WatchBudget budget(claims, [] { return std::size_t{11}; });
    Faults faults;
    Watched w(tree, faults);
    withBudget(w, budget);
    w.due(tree);
    w.due(tree);
    const std::size_t second = w.watch.watchedFolders();
    ::close(done[1]);
    ::waitpid(first, nullptr, 0);
    SKIP_IF_THE_SYSTEM_REFUSED(faults);
    EXPECT_EQ(held, 7) << "the first process had all it wanted";
    EXPECT_EQ(second, 1u) << "the second, what was left of the 8";
    EXPECT_EQ(w.watch.unwatchedFolders(), 6u);
    // The first is gone: what it held comes back at the next walk.
    tree.write("logs/p9/a.jsonl", "a\n");
    w.due(tree);
    EXPECT_EQ(w.watch.watchedFolders(), 8u);
}

TEST(LogWatch, ARootThatAppearsLaterIsFound) {
    LogTree tree;
    Faults faults;
    Watched w(tree, faults);
    EXPECT_EQ(w.due(tree), std::pair(Files{}, true));
    EXPECT_EQ(w.due(tree), std::pair(Files{}, true));
    SKIP_IF_THE_SYSTEM_REFUSED(faults);
    EXPECT_EQ(w.due(tree), std::pair(Files{}, false));
    tree.write("logs/p/a.jsonl", "a\n");
    EXPECT_EQ(w.due(tree), std::pair(Files{"logs/p/a.jsonl"}, true));
    SKIP_IF_THE_SYSTEM_REFUSED(faults);
    tree.append("logs/p/a.jsonl", "b\n");
    EXPECT_EQ(w.due(tree), std::pair(Files{"logs/p/a.jsonl"}, false));
}

}  // namespace
}  // namespace kelvara
