#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ClaudeLimits.hpp"
#include "Clock.hpp"
#include "Commands.hpp"

namespace kelvara::cli {

namespace {

// Claude Code redraws its status line on every change: the whole run must stay short, and
// a chained command that hangs must not hold the screen.
constexpr auto inputPatience = std::chrono::seconds(2);
constexpr auto chainPatience = std::chrono::seconds(2);
// The most of a chained command's output that is passed on; the rest is read and dropped.
constexpr std::size_t chainOutputLimit = 1 << 20;

using Clock = std::chrono::steady_clock;

struct StatuslineOptions {
    std::vector<std::string> chain;
};

int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

// Standard input up to one byte past the limit, or what arrived before the deadline.
std::string readInput() {
    std::string input;
    const auto deadline = Clock::now() + inputPatience;
    char buffer[16384];
    while (input.size() <= ClaudeLimits::inputLimit) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&fd, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const std::size_t room = ClaudeLimits::inputLimit + 1 - input.size();
        ssize_t got = ::read(STDIN_FILENO, buffer, std::min(room, sizeof buffer));
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        input.append(buffer, static_cast<std::size_t>(got));
    }
    return input;
}

std::string percentText(double used) {
    double rounded = std::round(used);
    if (!(rounded >= 0))
        rounded = 0;
    if (rounded > 100)
        rounded = 100;
    return std::to_string(static_cast<int>(rounded)) + "%";
}

std::string clockTime(double epoch) {
    if (!(epoch > 0 && epoch < 253402300800.0))  // before the year 10000
        return {};
    const time_t seconds = static_cast<time_t>(epoch);
    tm local{};
    if (localtime_r(&seconds, &local) == nullptr)
        return {};
    char text[16];
    return strftime(text, sizeof text, "%H:%M", &local) > 0 ? text : std::string();
}

// "5h 37% · resets 18:40 · 7d 12%"; empty when the input reported no limits.
std::string ownLine(const std::optional<ClaudeLimits::Observation>& observation) {
    if (!observation)
        return {};
    std::string line;
    if (const auto& window = observation->fiveHour) {
        line = "5h " + percentText(window->usedPercent);
        if (std::string at = clockTime(window->resetsAt); !at.empty())
            line += " · resets " + at;
    }
    if (const auto& window = observation->sevenDay)
        line += (line.empty() ? "7d " : " · 7d ") + percentText(window->usedPercent);
    return line;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

struct ChainResult {
    bool started = false;
    std::string output;
};

// Runs the user's own status-line command with the same input and collects its output,
// for at most chainPatience; then whatever is left of it (its process group) is killed.
ChainResult runChain(const std::vector<std::string>& chain, std::string_view input) {
    ChainResult result;
    int toChild[2];
    int fromChild[2];
    int execFailed[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return result;
    }
    if (::pipe2(execFailed, O_CLOEXEC) != 0) {
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            ::close(fd);
        return result;
    }
    std::vector<char*> argv;
    for (const auto& argument : chain)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Its own process group, so that what it starts is ended with it.
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        const int error = errno;
        (void)!::write(execFailed[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ::close(execFailed[1]);
    if (pid < 0) {
        for (int fd : {toChild[1], fromChild[0], execFailed[0]})
            ::close(fd);
        return result;
    }
    ::setpgid(pid, pid);  // also here, so the group exists whichever runs first

    int error = 0;
    result.started = ::read(execFailed[0], &error, sizeof error) != sizeof error;
    ::close(execFailed[0]);

    const auto deadline = Clock::now() + chainPatience;
    int in = toChild[1];
    int out = fromChild[0];
    ::fcntl(in, F_SETFL, O_NONBLOCK);
    if (input.empty() || !result.started) {
        ::close(in);
        in = -1;
    }
    char buffer[16384];
    while (out >= 0 && millisecondsUntil(deadline) > 0) {
        pollfd fds[2] = {{out, POLLIN, 0}, {in, POLLOUT, 0}};
        int ready = ::poll(fds, in >= 0 ? 2 : 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        if (in >= 0 && fds[1].revents != 0) {
            ssize_t written = ::write(in, input.data(), input.size());
            if (written > 0)
                input.remove_prefix(static_cast<std::size_t>(written));
            if ((written < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
                ::close(in);  // all written, or the command does not read it
                in = -1;
            }
        }
        if (fds[0].revents != 0) {
            ssize_t got = ::read(out, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0) {
                ::close(out);
                out = -1;
                break;
            }
            const std::size_t room = chainOutputLimit - result.output.size();
            result.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
        }
    }
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);

    // Waits for it to end within what is left of the time, without reaping it yet: while it
    // is not reaped its id cannot be reused, so killing its group can hit nothing else.
    bool ended = false;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
            errno != EINTR)
            break;
        if (info.si_pid == pid) {
            ended = true;
            break;
        }
        if (millisecondsUntil(deadline) == 0)
            break;
        ::usleep(1000);
    }
    if (!ended)
        ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return result;
}

int statusline(const StatuslineOptions& options) {
    // A reader of our output that goes away must not end us with a signal.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string input = readInput();
    std::optional<ClaudeLimits::Observation> observation;
    if (input.size() <= ClaudeLimits::inputLimit)
        observation = ClaudeLimits::fromStatusLine(input, wallClockNow());
    if (observation)
        ClaudeLimits::record(ClaudeLimits::defaultPath(), *observation);

    if (!options.chain.empty()) {
        // The chained command gets the input as it came, up to the bound.
        std::string_view passed(input);
        if (passed.size() > ClaudeLimits::inputLimit)
            passed = passed.substr(0, ClaudeLimits::inputLimit);
        ChainResult chained = runChain(options.chain, passed);
        if (chained.started) {
            writeAll(STDOUT_FILENO, chained.output);
            return 0;
        }
        // A command that cannot be run leaves our own line, so the status line still says
        // something.
    }
    std::string line = ownLine(observation);
    if (!line.empty())
        writeAll(STDOUT_FILENO, line + "\n");
    return 0;
}

}  // namespace

void addStatusline(CLI::App& app, Runner& run) {
    auto options = std::make_shared<StatuslineOptions>();
    auto* command = app.add_subcommand(
        "statusline",
        "Claude Code's status-line command: records the limits it shows (read from standard "
        "input) for Kelvara and prints them, or passes the input on to your own command");
    command->add_option("command", options->chain,
                        "After --: your own status-line command and its arguments, whose "
                        "output is printed instead");
    command->callback([&run, options] { run = [options] { return statusline(*options); }; });
}

}  // namespace kelvara::cli
