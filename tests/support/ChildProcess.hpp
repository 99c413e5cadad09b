#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::test {

// A program started by a black-box test, with its standard output and error captured.
// Destruction ends it (SIGTERM, then SIGKILL) if it is still running.
class ChildProcess {
public:
    // `environment`: "NAME=value" entries that replace or add to this process's variables;
    // "NAME" alone removes one.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output (without its "\n"), or absent if none arrives in time.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Waits until standard output contains `text`; false on time-out.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout);
    // Waits for the program to end; its exit code, 128 + N for signal N, or absent on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Sends SIGTERM.
    void terminate();
    pid_t pid() const { return pid_; }

    // Everything captured so far (standard output includes lines already read).
    const std::string& output() const { return output_; }
    const std::string& errors() const { return errors_; }

private:
    void pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int outputPipe_ = -1;
    int errorPipe_ = -1;
    std::string output_;
    std::string errors_;
    std::size_t lineStart_ = 0;
    std::optional<int> exitCode_;
};

struct ProgramResult {
    std::optional<int> exitCode;  // absent: it did not end in time and was killed
    std::string output;
    std::string errors;
};

// Runs a program to its end.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kelvara::test
