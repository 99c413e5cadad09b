#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::test {

class TemporaryFolder;

// A program started by a black-box test, with its standard output and error captured.
// Destruction ends it (SIGTERM, then SIGKILL) if it is still running.
//
// It inherits the test's environment with `environment` ("NAME=value") laid over it. Its
// XDG_STATE_HOME is a fresh empty folder of its own unless `environment` names one, so no
// program under test reads or writes the user's state, or another test's.
class ChildProcess {
public:
    // "NAME" alone, without "=", removes that variable.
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
    std::unique_ptr<TemporaryFolder> state_;
};

struct ProgramResult {
    std::optional<int> exitCode;  // absent: it did not end in time and was killed
    std::string output;
    std::string errors;
};

// Runs a program to its end.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         const std::vector<std::string>& environment = {});

}  // namespace kelvara::test
