#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara {

// Runs another program for a short while and collects what it prints: for commands the
// user chains to ours (a status line of their own), which must never hold us up.
namespace Subprocess {

struct Result {
    bool started = false;  // false when it could not be run at all (not found, no rights)
    std::string output;    // its standard output, up to the limit
};

// Runs `command` (its name, looked up on $PATH, then its arguments) in a process group of
// its own, with `input` on its standard input, our standard error as its own, and its
// standard output collected up to `outputLimit` bytes (the rest is read and dropped).
// It has `patience` to close its output and end; if it has not ended by then, its whole
// process group is killed. It is reaped before this returns, so this blocks the calling
// thread for about `patience` at most. An empty `command` is not started.
// Meanwhile a SIGTERM, SIGHUP or SIGINT that would end this process (its default action)
// kills the command's group first; a SIGKILL of this process ends the command alone.
Result run(const std::vector<std::string>& command, std::string_view input,
           std::chrono::milliseconds patience, std::size_t outputLimit);

}  // namespace Subprocess

}  // namespace kelvara
