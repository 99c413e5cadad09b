#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kelvara {

// The inotify watches that all of one user's Kelvara processes (the app, `bar --follow`,
// `watch`) hold together: at most `share` of the user's allowance, so that the rest is left
// to other programs however many folders the homes have and however many Kelvara processes
// read them. The allowance is the one the user namespace sets
// (/proc/sys/user/max_inotify_watches), which is also the global one
// (/proc/sys/fs/inotify/max_user_watches) outside a namespace that lowers it.
//
// The processes share the budget through a small file of claims, one line per process
// ("pid start-time watches"), changed only under an exclusive lock on it. A process asks
// for what it wants and gets what the others' claims leave; the claims of processes that
// are gone (their pid no longer runs, or runs another program since: its start time
// differs) are dropped by whoever reads them next, so a process killed outright holds
// nothing for long. A claims file that cannot be used (no folder for it, a lock that is
// not given) leaves each process the budget less what it holds itself.
//
// Any thread: one process's holders (its log watches) share one claim.
class WatchBudget {
public:
    // The part of the user's allowance Kelvara may hold: most of it (a home's history may
    // have a folder per session, and a folder without a watch costs a look at its files on
    // every refresh), never all of it (a quarter stays for editors and the like).
    static constexpr double share = 0.75;

    // `claims` is the file shared by the processes; `allowance` gives the user's allowance
    // (0: unknown, then there is no budget).
    WatchBudget(std::filesystem::path claims, std::function<std::size_t()> allowance);

    // The process's own, over defaultClaims() and the system's allowance.
    static WatchBudget& process();

    // $XDG_RUNTIME_DIR/kelvara/inotify-claims, else Kelvara's state folder's.
    static std::filesystem::path defaultClaims();
    // The user's allowance as `proc` (normally /proc) gives it: the user namespace's
    // sys/user/max_inotify_watches, else sys/fs/inotify/max_user_watches; the lower of the
    // two when both are there; 0 when neither is.
    static std::size_t userAllowance(const std::filesystem::path& proc = "/proc");

    // Asks that `holder` (a number of the caller's, not 0) hold `wanted` watches from now on
    // and gives how many it may: `wanted`, or less when the budget is short. Giving back is
    // asking for fewer; 0 gives back all.
    std::size_t claim(std::uint64_t holder, std::size_t wanted);

    // A number for a new holder.
    static std::uint64_t newHolder();

private:
    // The watches claimed by the other processes, with the file rewritten to hold `own` for
    // this one; none when the claims file cannot be used.
    std::optional<std::size_t> exchange(std::size_t own);

    std::filesystem::path claims_;
    std::function<std::size_t()> allowance_;
    std::mutex mutex_;
    std::map<std::uint64_t, std::size_t> held_;  // per holder in this process
    std::size_t total_ = 0;                      // the sum of held_
};

}  // namespace kelvara
