/*
 * Starts a program with posix_spawn and gathers its output through one pipe per stream. The pipes
 * are emptied only by pump(), which readLine(), waitForOutput() and wait() call in short slices
 * until their deadline, so the captured text grows only while one of them runs. A pipe descriptor
 * of -1 means that stream reached its end. exitCode_ is set once the child has been reaped, and
 * from then on its pid is no longer signalled or waited for.
 */
#include "ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "TemporaryFolder.hpp"

extern char** environ;

namespace kelvara::test {

namespace {

using Clock = std::chrono::steady_clock;

// Close-on-exec keeps these descriptors out of the child; the copies that dup2 makes on 1 and 2
// lose the flag and stay open there.
void makePipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped because poll() takes a negative timeout as "wait for ever".
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
    std::map<std::string, std::string> variables;
    // Keyed by name but holding the whole "NAME=value" text, so a later entry replaces an earlier
    // one: "A=1" then "A=2" leaves only "A=2".
    auto set = [&](const std::string& text) { variables[text.substr(0, text.find('='))] = text; };
    for (char** entry = environ; *entry != nullptr; ++entry)
        set(*entry);
    bool ownState = true;
    for (const auto& text : environment) {
        if (text.find('=') == std::string::npos)
            variables.erase(text);
        else
            set(text);
        // Only the form with "=" counts, so a bare "XDG_STATE_HOME" still gets a fresh folder.
        ownState = ownState && !text.starts_with("XDG_STATE_HOME=");
    }
    if (ownState) {
        state_ = std::make_unique<TemporaryFolder>();
        set("XDG_STATE_HOME=" + state_->root().native());
    }
    std::vector<std::string> texts;
    for (const auto& [name, text] : variables)
        texts.push_back(text);
    // The pointers are taken once `texts` is complete, since growing it could move the strings
    // they point into.
    std::vector<char*> envp;
    for (auto& text : texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    int output[2];
    int errors[2];
    makePipe(output);
    makePipe(errors);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // posix_spawn returns the error number instead of setting errno, and it does not search PATH.
    const int failed =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the pipes would never report end of file after the
    // child exits.
    close(output[1]);
    close(errors[1]);
    outputPipe_ = output[0];
    errorPipe_ = errors[0];
    if (failed != 0) {
        // The destructor does not run when a constructor throws, so the read ends are closed here.
        close(outputPipe_);
        close(errorPipe_);
        throw std::system_error(failed, std::generic_category(), "posix_spawn " + program);
    }
}

ChildProcess::~ChildProcess() {
    if (!exitCode_) {
        terminate();
        // Tests whether a code is present, not its value: an exit code of 0 counts as ended.
        if (!wait(std::chrono::seconds(2))) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (outputPipe_ >= 0)
        close(outputPipe_);
    if (errorPipe_ >= 0)
        close(errorPipe_);
}

void ChildProcess::terminate() {
    if (!exitCode_)
        kill(pid_, SIGTERM);
}

void ChildProcess::pump(std::chrono::milliseconds timeout) {
    // poll() skips negative descriptors, so a finished pipe needs no special case.
    pollfd pipes[2] = {{outputPipe_, POLLIN, 0}, {errorPipe_, POLLIN, 0}};
    if (poll(pipes, 2, static_cast<int>(timeout.count())) <= 0)
        return;
    for (auto& pipe : pipes) {
        if (pipe.fd < 0 || !(pipe.revents & (POLLIN | POLLHUP)))
            continue;
        char buffer[4096];
        const ssize_t count = read(pipe.fd, buffer, sizeof buffer);
        std::string& into = pipe.fd == outputPipe_ ? output_ : errors_;
        if (count > 0) {
            into.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0) {
            // A zero read means every writer has closed its end, including any grandchild that
            // inherited it.
            close(pipe.fd);
            (pipe.fd == outputPipe_ ? outputPipe_ : errorPipe_) = -1;
        }
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Lines are not removed from output_, only stepped over: with "ab\ncd\n" the first call
        // returns "ab" and sets lineStart_ to 3, the second returns "cd" and sets it to 6.
        const std::size_t end = output_.find('\n', lineStart_);
        if (end != std::string::npos) {
            std::string line = output_.substr(lineStart_, end - lineStart_);
            lineStart_ = end + 1;
            return line;
        }
        // Checked after the search, so a zero timeout still returns a line already captured. A
        // last line without "\n" is not returned.
        if (Clock::now() >= deadline || (outputPipe_ < 0 && errorPipe_ < 0))
            return std::nullopt;
        pump(std::min(remaining(deadline), std::chrono::milliseconds(50)));
    }
}

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Searches from the very beginning, so text in lines already read matches too.
    while (output_.find(text) == std::string::npos) {
        if (Clock::now() >= deadline || (outputPipe_ < 0 && errorPipe_ < 0))
            return false;
        pump(std::min(remaining(deadline), std::chrono::milliseconds(50)));
    }
    return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!exitCode_) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // A child ended by SIGTERM (15) gives 143.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        // Draining while waiting matters: a child that fills a pipe would block in its write and
        // not exit.
        pump(std::chrono::milliseconds(10));
        if (outputPipe_ < 0 && errorPipe_ < 0)
            usleep(5'000);
    }
    // Collect what is still in the pipes (a grandchild could hold them: bounded).
    for (const auto end = Clock::now() + std::chrono::seconds(1);
         (outputPipe_ >= 0 || errorPipe_ >= 0) && Clock::now() < end;) {
        pump(std::chrono::milliseconds(20));
    }
    return exitCode_;
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout,
                         const std::vector<std::string>& environment) {
    // The result is built before `child` is destroyed, so a program that timed out is ended by the
    // destructor and what it prints then is not included.
    ChildProcess child(program, arguments, environment);
    const auto code = child.wait(timeout);
    return {code, child.output(), child.errors()};
}

}  // namespace kelvara::test
