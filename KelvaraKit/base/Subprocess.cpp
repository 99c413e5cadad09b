#include "Subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace kelvara::Subprocess {

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds)
        ::close(fd);
}

// The process group of the command running now, for the stop signals' handler.
std::atomic<pid_t> runningGroup{0};
constexpr int stopSignals[] = {SIGTERM, SIGHUP, SIGINT};

// We are being ended (the terminal closed, the caller gave up on us): the command and what
// it started go first, then we end as the signal would have ended us.
extern "C" void endWithTheCommand(int signal) {
    if (const pid_t group = runningGroup.load(); group > 0)
        ::kill(-group, SIGKILL);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// While it lives, a stop signal that would end this process ends the command's group with
// it. A signal the caller handles or ignores is left as it is. The signals are held from
// before the fork until the group is known, so none slips between.
class EndsWithUs {
public:
    EndsWithUs() {
        sigset_t stops;
        sigemptyset(&stops);
        for (int signal : stopSignals)
            sigaddset(&stops, signal);
        ::pthread_sigmask(SIG_BLOCK, &stops, &mask_);
        for (std::size_t i = 0; i < std::size(stopSignals); ++i) {
            struct sigaction current {};
            ::sigaction(stopSignals[i], nullptr, &current);
            replaced_[i] = current.sa_handler == SIG_DFL;
            if (replaced_[i]) {
                struct sigaction ours {};
                ours.sa_handler = endWithTheCommand;
                sigemptyset(&ours.sa_mask);
                ::sigaction(stopSignals[i], &ours, nullptr);
            }
        }
    }
    ~EndsWithUs() {
        runningGroup.store(0);
        for (std::size_t i = 0; i < std::size(stopSignals); ++i) {
            if (replaced_[i])
                ::signal(stopSignals[i], SIG_DFL);
        }
        unblock();
    }
    EndsWithUs(const EndsWithUs&) = delete;
    EndsWithUs& operator=(const EndsWithUs&) = delete;

    // The caller's mask again (in the child before exec, and in the parent once the group
    // is known).
    void unblock() const { ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr); }
    void started(pid_t group) const {
        runningGroup.store(group);
        unblock();
    }

private:
    sigset_t mask_{};
    bool replaced_[std::size(stopSignals)] = {};
};

}  // namespace

Result run(const std::vector<std::string>& command, std::string_view input,
           std::chrono::milliseconds patience, std::size_t outputLimit) {
    Result result;
    if (command.empty())
        return result;
    int toChild[2];
    int fromChild[2];
    int execFailed[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        closeAll({toChild[0], toChild[1]});
        return result;
    }
    if (::pipe2(execFailed, O_CLOEXEC) != 0) {
        closeAll({toChild[0], toChild[1], fromChild[0], fromChild[1]});
        return result;
    }
    std::vector<char*> argv;
    for (const auto& argument : command)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    EndsWithUs endsWithUs;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Its own process group, so that what it starts is ended with it; and ended if we
        // are killed outright (only it: what it started is then left to it).
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (int signal : stopSignals)
            ::signal(signal, SIG_DFL);
        endsWithUs.unblock();
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        const int error = errno;
        (void)!::write(execFailed[1], &error, sizeof error);
        ::_exit(127);
    }
    closeAll({toChild[0], fromChild[1], execFailed[1]});
    if (pid < 0) {
        closeAll({toChild[1], fromChild[0], execFailed[0]});
        return result;
    }
    ::setpgid(pid, pid);  // also here, so the group exists whichever runs first
    endsWithUs.started(pid);

    int error = 0;
    result.started = ::read(execFailed[0], &error, sizeof error) != sizeof error;
    ::close(execFailed[0]);

    const auto deadline = Clock::now() + patience;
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
            const std::size_t room = outputLimit - result.output.size();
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
    runningGroup.store(0);  // before it is reaped and its number may be reused
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace kelvara::Subprocess
