#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "TemporaryFolder.hpp"

#ifdef KELVARA_METER_SIM

namespace kelvara {
namespace {

using testing::ChildProcess;
using ::testing::HasSubstr;
using testing::runProgram;
using namespace std::chrono_literals;

struct Simulator {
    explicit Simulator(std::vector<std::string> arguments) : process(KELVARA_METER_SIM, arguments) {
        path = process.readLine(5s).value_or("");
    }
    ChildProcess process;
    std::string path;
};

TEST(Watch, OnceReportsTheMetersStatusAsJson) {
    struct Case {
        std::vector<std::string> simulator;
        std::string firmwareAndBuild;
    };
    const Case cases[] = {
        {{"--build", "7"}, R"("firmware":2,"build":7)"},
        {{"--version", "1", "--build", "3"}, R"("firmware":1,"build":3)"},
        {{"--silent"}, R"("firmware":1,"build":0)"},
    };
    testing::TemporaryFolder home;
    for (const auto& c : cases) {
        Simulator sim(c.simulator);
        const auto result = runProgram(KELVARA_CLI, {"watch", "--once", "--json", "--home",
                                                     home.path().string(), "--device", sim.path});
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_EQ(result.output, R"({"status":"connected","port":")" + sim.path + "\"," +
                                     c.firmwareAndBuild + "}\n");
    }
}

TEST(Watch, OnceWithoutAMeterReportsNotFound) {
    testing::TemporaryFolder home;
    const auto missing = (home.path() / "ttyACM0").string();
    const auto json = runProgram(KELVARA_CLI, {"watch", "--once", "--json", "--home",
                                               home.path().string(), "--device", missing});
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_EQ(json.output, "{\"status\":\"notFound\"}\n");

    const auto text = runProgram(
        KELVARA_CLI, {"watch", "--once", "--home", home.path().string(), "--device", missing});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_THAT(text.output, HasSubstr("meter: not found"));
}

TEST(Watch, KeepsTheMeterFedUntilStoppedAndThenLetsGo) {
    testing::TemporaryFolder home;
    Simulator sim({"--build", "9"});
    ChildProcess watch(KELVARA_CLI,
                       {"watch", "--home", home.path().string(), "--device", sim.path, "--follow"});
    const auto line = watch.readLine(5s);
    ASSERT_TRUE(line) << watch.errors();
    EXPECT_THAT(*line, HasSubstr("[meter: " + sim.path + " (protocol v2, build 9)]"));
    watch.terminate();
    EXPECT_EQ(watch.wait(3s), 0);
    EXPECT_TRUE(sim.process.waitForOutput("greeting: answered v=2 fw=9", 2s));
}

TEST(Watch, RejectsConflictingOrUnknownChoices) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"watch", "--pinned", "cc", "--follow"},
             {"watch", "--pinned", "claude"},
             {"watch", "--once", "--bogus"},
         }) {
        const auto result = runProgram(KELVARA_CLI, arguments);
        EXPECT_EQ(result.exitCode, 2) << arguments[1];
        EXPECT_FALSE(result.errors.empty()) << arguments[1];
        EXPECT_EQ(result.output, "") << arguments[1];
    }
}

TEST(TestPattern, SucceedsOnlyWhenACurrentMeterTookTheRequest) {
    {
        Simulator current({"--build", "2"});
        const auto result = runProgram(KELVARA_CLI, {"test-pattern", "--device", current.path});
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        current.process.readLine(1s);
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

#endif
