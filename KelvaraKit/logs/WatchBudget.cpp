/*
 * Limits how many inotify watches this process may set, counting what the user's other processes
 * have recorded. claim works out a holder's grant under the mutex and calls exchange, which locks
 * the claims file, drops stale lines with the help of parse and startTime, and writes this
 * process's line. That line carries the sum over all holders, so held_ and total_ have to stay in
 * step with each other. When a grant is cut, a second exchange replaces the wish with the real
 * figure.
 */
#include "WatchBudget.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include "Files.hpp"
#include "Folders.hpp"

namespace kelvara {

namespace {

// How long a process waits for another's lock on the claims file: an exchange takes well
// under a millisecond.
constexpr auto lockPatience = std::chrono::milliseconds(200);
// Reading stops once the text is longer than this, so at most 65536 + 4096 bytes are held, however
// large the file is.
constexpr std::size_t claimsLimit = 64 * 1024;

// A missing file, or one that does not start with a number, gives 0, which userAllowance takes as
// not there.
std::size_t numberIn(const std::filesystem::path& file) {
    std::ifstream in(file);
    unsigned long long value = 0;
    if (in >> value)
        return static_cast<std::size_t>(value);
    return 0;
}

// The start time of process `pid` (in clock ticks after boot, field 22 of its stat), which
// tells it from a later process given the same number; none when it is not running.
std::optional<std::uint64_t> startTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command's name (field 2) may hold spaces and parentheses: fields count after
    // its last ')'.
    const std::size_t close = text.rfind(')');
    // A process that is not running has no stat file, so the text is empty and ends here.
    if (close == std::string::npos)
        return std::nullopt;
    std::string_view rest = std::string_view(text).substr(close + 1);
    // The rest begins with the space before field 3. Each step searches from index 1, past that
    // leading space, and cuts up to the next one; after 19 steps the rest begins with the space
    // before field 22.
    for (int field = 3; field < 22; ++field) {
        const std::size_t space = rest.find(' ', 1);
        if (space == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(space);
    }
    // std::from_chars does not skip leading spaces.
    rest.remove_prefix(rest.find_first_not_of(' '));
    std::uint64_t ticks = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), ticks).ec != std::errc())
        return std::nullopt;
    return ticks;
}

// The pid and the start time together identify a process; the pid alone may have been reused.
struct Claim {
    pid_t pid = 0;
    std::uint64_t start = 0;
    std::size_t watches = 0;
};

// Lines that do not begin with three numbers, or whose pid is not positive, are skipped, so a
// damaged line costs only its own claim. For example, "812 90455 300" gives pid 812, start 90455
// and 300 watches.
std::vector<Claim> parse(std::string_view text) {
    std::vector<Claim> claims;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // A last line without a newline empties the text, which ends the loop.
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        Claim claim;
        long long pid = 0;
        const char* at = line.data();
        const char* end = line.data() + line.size();
        // Reads the next number and moves `at` behind it, so the calls below must stay in the
        // order of the fields.
        auto next = [&](auto& value) {
            while (at < end && *at == ' ')
                ++at;
            auto result = std::from_chars(at, end, value);
            at = result.ptr;
            return result.ec == std::errc();
        };
        if (next(pid) && next(claim.start) && next(claim.watches) && pid > 0) {
            claim.pid = static_cast<pid_t>(pid);
            claims.push_back(claim);
        }
    }
    return claims;
}

}  // namespace

WatchBudget::WatchBudget(std::filesystem::path claims, std::function<std::size_t()> allowance)
    : claims_(std::move(claims)), allowance_(std::move(allowance)) {}

WatchBudget& WatchBudget::process() {
    // Wrapped in a lambda because a default argument is not part of a function's type:
    // userAllowance itself cannot be called with no arguments through std::function. claim calls
    // it each time, so a changed system setting is noticed.
    static WatchBudget budget(defaultClaims(), [] { return userAllowance(); });
    return budget;
}

std::filesystem::path WatchBudget::defaultClaims() {
    if (auto runtime = Folders::runtimeFolder())
        return *runtime / "kelvara" / "inotify-claims";
    return Folders::kelvaraState() / "inotify-claims";
}

std::size_t WatchBudget::userAllowance(const std::filesystem::path& proc) {
    const std::size_t inNamespace = numberIn(proc / "sys/user/max_inotify_watches");
    const std::size_t global = numberIn(proc / "sys/fs/inotify/max_user_watches");
    // With one value missing, the minimum would be 0 and read as unknown; the maximum picks the
    // one that is there.
    if (inNamespace == 0 || global == 0)
        return std::max(inNamespace, global);
    return std::min(inNamespace, global);
}

std::uint64_t WatchBudget::newHolder() {
    // Starts at 1 because 0 is not a valid holder.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

std::optional<std::size_t> WatchBudget::exchange(std::size_t own) {
    std::error_code error;
    if (claims_.has_parent_path() && Files::makePrivateFolder(claims_.parent_path()))
        return std::nullopt;
    FileDescriptor fd = Files::openForUpdate(claims_, error);
    if (fd.get() < 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + lockPatience;
    // The lock is tried without blocking and polled every millisecond, so a process that keeps it
    // delays this one by about lockPatience at most. claim holds its mutex meanwhile, so this
    // process's other holders wait too.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) ||
            std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string text;
    char buffer[4096];
    // pread leaves the descriptor's offset alone; read would move it to the end of the text, past
    // the start of the file truncated below.
    for (ssize_t got;
         (got = ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()))) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > claimsLimit)
            break;  // not ours: rewritten below
    }
    const pid_t self = ::getpid();
    std::size_t others = 0;
    std::string kept;
    for (const Claim& claim : parse(text)) {
        // An absent start time compares unequal to any number, so the claim of a process that no
        // longer runs is dropped here as well.
        if (claim.pid == self || claim.watches == 0 || startTime(claim.pid) != claim.start)
            continue;  // this process's old line, or a process that is gone
        others += claim.watches;
        kept += std::to_string(claim.pid) + ' ' + std::to_string(claim.start) + ' ' +
                std::to_string(claim.watches) + '\n';
    }
    // With 0 no line is written, which is how a process withdraws its claim.
    if (own > 0) {
        if (auto start = startTime(self))
            kept += std::to_string(self) + ' ' + std::to_string(*start) + ' ' +
                    std::to_string(own) + '\n';
    }
    // Our line goes last, so the file is also rewritten when only the order changes.
    if (kept != text) {
        // In place, under the lock: every reader takes it first.
        if (::ftruncate(fd.get(), 0) != 0 || Files::writeAll(fd.get(), kept))
            return std::nullopt;
    }
    return others;  // the lock goes with the descriptor
}

std::size_t WatchBudget::claim(std::uint64_t holder, std::size_t wanted) {
    std::lock_guard lock(mutex_);
    // An allowance of 0 skips the block below: the wish is granted in full and the claims file is
    // left alone.
    const std::size_t allowance = allowance_ ? allowance_() : 0;
    // Creates an entry of 0 for a new holder. The reference stays valid until the erase at the
    // end, which therefore has to come last.
    std::size_t& held = held_[holder];
    const std::size_t besides = total_ - held;  // this process's other holders
    std::size_t granted = wanted;
    if (allowance > 0) {
        const auto budget = static_cast<std::size_t>(static_cast<double>(allowance) * share);
        // Asked with what this process would hold if all were granted, then set to what was.
        const std::optional<std::size_t> others = exchange(besides + wanted);
        // With an allowance of 1000 the budget is 750. If our other holders have 100, other
        // processes 500 and 200 are wanted, 600 are taken and 150 granted, and the second exchange
        // records 250 instead of 300. Between the two exchanges others see the higher figure, so
        // they may get too little but not overshoot. The comparison keeps the unsigned subtraction
        // from wrapping when more is taken than the budget allows.
        const std::size_t taken = besides + others.value_or(0);
        granted = std::min(wanted, budget > taken ? budget - taken : 0);
        if (granted != wanted && others)
            exchange(besides + granted);
    }
    total_ = besides + granted;
    held = granted;
    if (granted == 0)
        held_.erase(holder);
    return granted;
}

}  // namespace kelvara
