/*
 * Starts the meter simulator as a child process and talks to it through the serial port classes,
 * as a host would. Replies are read back from the port, while the simulator's view of the data is
 * checked in its standard output. The two arrive independently, so the tests wait for a known text
 * or for the process to end before they compare the output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ChildProcess.hpp"
#include "MeterProtocol.hpp"
#include "SerialPort.hpp"
#include "SimulatorProcess.hpp"

namespace kelvara {
namespace {

using test::ChildProcess;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using test::Simulator;

// What the simulated meter answers within `timeout`.
std::string answerTo(SerialPort& port, std::string_view text,
                     std::chrono::milliseconds timeout = 1s) {
    // A failed write is recorded but does not stop the helper. The loop ends at a trailing newline
    // or at the deadline, so a mute meter yields an empty string after the full timeout.
    EXPECT_TRUE(port.write(std::string(text)));
    std::string answer;
    for (auto deadline = std::chrono::steady_clock::now() + timeout;
         !answer.ends_with("\n") && std::chrono::steady_clock::now() < deadline;) {
        answer += port.read();
        std::this_thread::sleep_for(5ms);
    }
    return answer;
}

UsageSnapshot claudeCode() {
    UsageSnapshot s(ToolID::claudeCode);
    s.windowTokens = 1234;
    s.windowUsedPercent = 12;
    // 7500 seconds are 2 hours and 5 minutes, the "2h 5m" expected in the simulator's output.
    s.windowResetsIn = 7500;
    s.todayTokens = 9000;
    s.todaySessions = 3;
    s.lifetimeTokens = 9'000'000'000;
    s.since = "Mar_2024";
    return s;
}

TEST(MeterSimulator, AnswersTheGreetingAsTheChosenMeter) {
    struct Case {
        std::vector<std::string> arguments;
        std::string answer;
    };
    const Case cases[] = {
        {{"--build", "7"}, "KV-METER v=2 fw=7\r\n"},
        {{"--version", "1", "--build", "3"}, "KV-METER v=1 fw=3\r\n"},
        {{"--silent"}, ""},
    };
    for (const auto& c : cases) {
        Simulator sim(c.arguments);
        ASSERT_THAT(sim.path, ::testing::StartsWith("/dev/"));
        SerialPort port(sim.path, MeterProtocol::baudRate);
        // Silence can be seen only by waiting out the whole timeout, so that case gets the short
        // one.
        EXPECT_EQ(answerTo(port, MeterProtocol::hello, c.answer.empty() ? 300ms : 2s), c.answer)
            << c.arguments[0];
    }
}

TEST(MeterSimulator, ShowsUsageLinesReadablyAndSurvivesTheHostReopening) {
    Simulator sim({"--build", "4"});
    {
        // The block ends this port's life before a second one is opened on the same path.
        SerialPort port(sim.path, MeterProtocol::baudRate);
        EXPECT_EQ(answerTo(port, MeterProtocol::hello), "KV-METER v=2 fw=4\r\n");
        ASSERT_TRUE(port.write(MeterProtocol::lines({claudeCode()})[0]));
        ASSERT_TRUE(port.write(MeterProtocol::legacyLine(claudeCode())));
        ASSERT_TRUE(port.write(std::string(MeterProtocol::testPattern)));
    }
    // The test pattern was sent last, so once it shows, the lines before it are in the output too.
    EXPECT_TRUE(sim.process.waitForOutput("test pattern shown", 2s));
    EXPECT_THAT(sim.process.output(),
                HasSubstr("[1/1] Claude Code: window 1.2K (12%), resets in 2h 5m | week 0"));
    EXPECT_THAT(sim.process.output(), HasSubstr("today 9.0K in 3 sessions"));
    EXPECT_THAT(sim.process.output(), HasSubstr("lifetime 9.00B since Mar 2024"));
    EXPECT_THAT(sim.process.output(), HasSubstr("[legacy] window 1.2K, resets in 2h 5m"));

    SerialPort again(sim.path, MeterProtocol::baudRate);
    EXPECT_EQ(answerTo(again, MeterProtocol::hello), "KV-METER v=2 fw=4\r\n");
}

TEST(MeterSimulator, CopesWithNoiseAndOverlongLines) {
    Simulator sim({});
    SerialPort port(sim.path, MeterProtocol::baudRate);
    // The length is given because the text holds a zero byte, at which a plain literal would end.
    ASSERT_TRUE(port.write(std::string("\xC0\x00\xFF junk\r\n", 10)));
    ASSERT_TRUE(port.write(std::string(20'000, 'x')));
    // The leading newline ends the 20,000 characters sent before, so that the greeting stands on a
    // line of its own.
    EXPECT_EQ(answerTo(port, "\nKV?\n"), "KV-METER v=2 fw=1\r\n");
    EXPECT_TRUE(sim.process.waitForOutput("(dropped a line longer than 16384 bytes)", 2s));
    EXPECT_THAT(sim.process.output(), HasSubstr("? \\xC0\\x00\\xFF junk"));
}

TEST(MeterSimulator, UnplugsAfterTheGivenNumberOfUsageLines) {
    Simulator sim({"--unplug-after", "1"});
    SerialPort port(sim.path, MeterProtocol::baudRate);
    ASSERT_TRUE(port.write(MeterProtocol::legacyLine(claudeCode())));
    // Waiting for the exit first makes sure that the write below meets a vanished device.
    EXPECT_EQ(sim.process.wait(5s), 0);
    EXPECT_THAT(sim.process.output(), HasSubstr("unplugged after 1 usage lines"));
    EXPECT_THROW(port.write(MeterProtocol::legacyLine(claudeCode())), SerialPortError);
}

}  // namespace
}  // namespace kelvara
