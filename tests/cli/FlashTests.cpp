/*
 * Runs the command-line program as a child process against a simulated meter and checks both what
 * it says and what the meter ends up with. A typical test writes a firmware image to its temporary
 * folder, flashes it to the simulator's device path, then runs watch on the same path to read back
 * the build number. That second run matters because an exit code and a message alone would not
 * show which software the meter is left with.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "ChildProcess.hpp"
#include "SimulatorProcess.hpp"
#include "TemporaryFolder.hpp"
#include "TestFirmware.hpp"

namespace kelvara {
namespace {

using test::ChildProcess;
using test::runProgram;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using test::Simulator;

std::string writeFile(const test::TemporaryFolder& folder, const std::string& name,
                      const Bytes& bytes) {
    const auto path = folder.root() / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before another program opens the path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
}

std::string watchOnce(const test::TemporaryFolder& home, const std::string& device) {
    return runProgram(KELVARA_CLI, {"watch", "--once", "--json", "--home", home.root().string(),
                                    "--device", device})
        .output;
}

TEST(Flash, InstallsAOneMebibyteImageThatTheMeterThenReports) {
    test::TemporaryFolder folder;
    const auto firmware = writeFile(folder, "meter-firmware.bin", testFirmware(1 << 20, 42));
    Simulator sim({"--build", "3"});
    // Build 3 beforehand, so a 42 afterwards must have come from the flashed image.
    ASSERT_THAT(watchOnce(folder, sim.path), HasSubstr(R"("build":3)"));

    const auto result = runProgram(KELVARA_CLI, {"flash", firmware, "--device", sim.path}, 120s);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_THAT(result.errors, HasSubstr("] 100%"));
    EXPECT_THAT(result.output, HasSubstr("42"));

    EXPECT_EQ(watchOnce(folder, sim.path), R"({"status":"connected","port":")" + sim.path +
                                               R"(","firmware":2,"build":42})"
                                               "\n");
}

TEST(Flash, ReportsTheMetersRefusalAndExitsWithOne) {
    struct Case {
        std::vector<std::string> simulator;
        std::string error;
    };
    // A block refused three times ends the update here, while the refusal in the reset test below
    // is got over.
    const Case cases[] = {
        {{"--rom-chip-id", "5"}, "This doesn't look like a Kelvara, so it has been left alone."},
        {{"--rom-wrong-digest"}, "The meter's software didn't arrive intact. Try again."},
        {{"--rom-refuse-block", "2", "--rom-refusals", "3"},
         "The meter refused a step of the update (flashData, code 7)."},
    };
    test::TemporaryFolder folder;
    const auto firmware = writeFile(folder, "fw.bin", testFirmware(8 * 1024, 5));
    for (const auto& c : cases) {
        // A new meter for each case, started without --build; it reports build 1, which must still
        // be there after the refusal.
        Simulator sim(c.simulator);
        const auto result = runProgram(KELVARA_CLI, {"flash", firmware, "--device", sim.path}, 60s);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(result.errors, HasSubstr(c.error + "\n"));
        // The meter still runs its old software.
        EXPECT_THAT(watchOnce(folder, sim.path), HasSubstr(R"("build":1)"));
    }
}

TEST(Flash, RefusesAnImageLargerThanTheFlashRegionBeforeResettingTheMeter) {
    test::TemporaryFolder folder;
    // 4 << 20 is 4194304 bytes, just within the 4 MiB up to which a file is read, but 65536 more
    // than fit in the meter. The refusal therefore comes from the second limit.
    const auto firmware = writeFile(folder, "fw.bin", testFirmware(4 << 20, 5));
    Simulator sim({});
    const auto result = runProgram(KELVARA_CLI, {"flash", firmware, "--device", sim.path});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.errors,
              "kelvara-cli: The meter software is too large for the meter: 4194304 bytes, where "
              "4128768 fit.\n");
    EXPECT_THAT(watchOnce(folder, sim.path), HasSubstr(R"("build":1)"));
    // Waiting for this line first shows that the simulator's output is arriving; without it, the
    // check for no boot loader could pass on output not yet read.
    ASSERT_TRUE(sim.process.waitForOutput("greeting: answered", 5s));
    EXPECT_THAT(sim.process.output(), ::testing::Not(HasSubstr("boot loader")));
}

TEST(Flash, GetsThroughAChipThatSyncsOnlyAfterTwoResets) {
    // A pseudo-terminal carries no reset: the simulator takes the host's reset pause as one.
    test::TemporaryFolder folder;
    const auto firmware = writeFile(folder, "fw.bin", testFirmware(8 * 1024, 5));
    // Two resets go unanswered, so the third is the one that works, and a refused block must then
    // be got over as well.
    Simulator sim({"--rom-unanswered-resets", "2", "--rom-refuse-block", "1"});
    const auto result = runProgram(KELVARA_CLI, {"flash", firmware, "--device", sim.path}, 60s);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_THAT(watchOnce(folder, sim.path), HasSubstr(R"("build":5)"));
    EXPECT_TRUE(sim.process.waitForOutput("boot loader: started again (reset 3)\n", 2s));
}

TEST(Flash, RejectsFilesThatAreNotMeterSoftware) {
    test::TemporaryFolder folder;
    // A valid image but for its first byte, so that byte alone must be enough to reject it.
    Bytes notAnImage = testFirmware(4096, 5);
    notAnImage[0] = 0x7F;
    const auto wrong = writeFile(folder, "wrong.bin", notAnImage);
    const auto empty = writeFile(folder, "empty.bin", {});
    for (const auto& file : {wrong, empty}) {
        // The device does not exist either, so a complaint about the file shows that the file is
        // checked before the device is opened.
        const auto result = runProgram(KELVARA_CLI, {"flash", file, "--device", "/nonexistent"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(result.errors, HasSubstr("is not Kelvara meter software"));
    }
    // Neither a folder nor an endless device is read; a file over the flash size is not
    // read whole (none of these may take long, nor much memory).
    const auto missing = (folder.root() / "none.bin").string();
    const auto large = writeFile(folder, "large.bin", testFirmware((4 << 20) + 1, 5));
    const std::pair<std::string, std::string> unreadable[] = {
        {missing, "Could not read " + missing + ": No such file or directory."},
        {folder.root().string(), folder.root().string() + " is not a firmware image file."},
        {"/dev/zero", "/dev/zero is not a firmware image file."},
        {large, large + " is larger than the meter's 4 MiB flash."},
    };
    for (const auto& [file, error] : unreadable) {
        const auto result = runProgram(KELVARA_CLI, {"flash", file, "--device", "/nonexistent"});
        EXPECT_EQ(result.exitCode, 1) << file;
        EXPECT_EQ(result.errors, "kelvara-cli: " + error + "\n");
    }

    // With an image that passes, the same command gets as far as the device and fails there.
    const auto firmware = writeFile(folder, "fw.bin", testFirmware(4096, 5));
    const auto noDevice =
        runProgram(KELVARA_CLI, {"flash", firmware, "--device", "/nonexistent/ttyACM0"});
    EXPECT_EQ(noDevice.exitCode, 1);
    EXPECT_THAT(noDevice.errors, HasSubstr("Could not open /nonexistent/ttyACM0: No such file"));

    // Exit code 2 marks a wrong call, here a missing file name, apart from the 1 of an update that
    // failed.
    EXPECT_EQ(runProgram(KELVARA_CLI, {"flash"}).exitCode, 2);
}

}  // namespace
}  // namespace kelvara
