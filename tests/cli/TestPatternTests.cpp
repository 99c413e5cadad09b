/*
 * Runs the command-line program's test-pattern command against a simulated current meter, a
 * simulated legacy meter and a path where there is none, and checks the exit code and message of
 * each run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.hpp"
#include "SimulatorProcess.hpp"

namespace kelvara {
namespace {

using test::runProgram;
using test::Simulator;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(TestPattern, SucceedsOnlyWhenACurrentMeterTookTheRequest) {
    {
        Simulator current({"--build", "2"});
        const auto result = runProgram(KELVARA_CLI, {"test-pattern", "--device", current.path});
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        current.process.readLine(1s);
        // The simulator is a separate process and may print after the command has exited, so up to
        // 50 more reads of 20 ms follow before the check.
        for (int i = 0;
             i < 50 && current.process.output().find("test pattern shown") == std::string::npos;
             ++i) {
            current.process.readLine(20ms);
        }
        EXPECT_THAT(current.process.output(), HasSubstr("test pattern shown"));
    }
    {
        Simulator legacy({"--version", "1"});
        const auto result = runProgram(KELVARA_CLI, {"test-pattern", "--device", legacy.path});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(result.errors, HasSubstr("too old"));
    }
    const auto missing = runProgram(KELVARA_CLI, {"test-pattern", "--device", "/nonexistent/tty"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_THAT(missing.errors, HasSubstr("no meter found"));
}

}  // namespace
}  // namespace kelvara
