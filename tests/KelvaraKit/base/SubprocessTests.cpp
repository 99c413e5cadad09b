#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "Subprocess.hpp"

namespace kelvara {
namespace {

using namespace std::chrono_literals;

TEST(Subprocess, PassesTheInputAndCollectsTheOutputUpToTheLimit) {
    const std::string input(300000, 'x');  // more than a pipe holds at once
    auto echoed = Subprocess::run({"cat"}, input, 5s, 1 << 20);
    EXPECT_TRUE(echoed.started);
    EXPECT_EQ(echoed.output, input);

    auto limited = Subprocess::run({"head", "-c", "3000000", "/dev/zero"}, {}, 5s, 1000);
    EXPECT_TRUE(limited.started);
    EXPECT_EQ(limited.output, std::string(1000, '\0'));

    EXPECT_FALSE(Subprocess::run({"/nonexistent/command"}, "x", 5s, 100).started);
    EXPECT_FALSE(Subprocess::run({}, "x", 5s, 100).started);
}

// A command that outlives its time takes what it started with it.
TEST(Subprocess, EndsAHangingCommandAndItsProcessGroupInTime) {
    const auto start = std::chrono::steady_clock::now();
    auto result =
        Subprocess::run({"sh", "-c", "sleep 30 & echo $!; exec sleep 30"}, {}, 300ms, 100);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(result.started);
    EXPECT_LT(took, 5s);
    ASSERT_FALSE(result.output.empty());
    const pid_t background = std::stoi(result.output);
    // Killed with its group: gone, or a zombie until whoever adopted it reaps it.
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
        std::string pid, name, state;
        ended = !(stat >> pid >> name >> state) || state == "Z";
        if (!ended)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace kelvara
