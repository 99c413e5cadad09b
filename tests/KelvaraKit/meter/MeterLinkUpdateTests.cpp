/*
 * Runs firmware updates through a MeterLink against a simulated meter and checks the link's
 * status, the sends around an update and the error texts. The fake meter has a thread of its own
 * that hands received bytes to the simulated chip, writes the replies back and publishes its
 * counters as atomics for the test thread. Each test gives the link a finder from a switchable
 * device, which decides what path, if any, the link finds. Link operations finish asynchronously,
 * so a test waits on a future or promise before it looks at the outcome.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "FlashError.hpp"
#include "MeterFlasher.hpp"
#include "MeterLink.hpp"
#include "PseudoTerminal.hpp"
#include "SerialLineChip.hpp"
#include "SerialPort.hpp"
#include "SwitchableDevice.hpp"
#include "TestFirmware.hpp"

namespace kelvara {
namespace {

using test::PseudoTerminal;
using test::TestMeter;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A meter whose chip can be flashed, played on the master side of a pseudo-terminal on its
// own thread: the simulated boot loader takes frames, the meter answers greetings with the
// build it runs (the flashed one, after a verified flash).
class FlashableMeter {
public:
    explicit FlashableMeter(std::int64_t build) : build_(build) {
        // The thread starts in the constructor body, when all members are initialised, because
        // run() uses the terminal, the chip and the atomics at once.
        thread_ = std::thread([this] { run(); });
    }
    ~FlashableMeter() {
        // The flag must be set before the join: run() tests it at the top of each pass and would
        // otherwise keep looping while the terminal is plugged. The pending write gets the same
        // flag.
        stopping_ = true;
        thread_.join();
    }

    const std::string& path() const { return terminal_.path(); }
    // The cable goes away right after the chip has answered this many blocks.
    void unplugAfterBlocks(int blocks) { unplugAfter_ = blocks; }
    int blocks() const { return blocks_; }
    int usageLines() const { return usageLines_; }
    std::int64_t build() const { return currentBuild_; }

private:
    // Each pass takes one batch of bytes, lets the chip answer its part and treats what the chip
    // returns as text as the meter's own input. The loop ends on destruction or once the terminal
    // is unplugged.
    void run() {
        const auto start = Clock::now();
        std::string text;
        while (!stopping_ && terminal_.isPlugged()) {
            if (!terminal_.waitReadable(20ms)) {
                continue;
            }
            const std::string received = terminal_.readAvailable();
            const double now = std::chrono::duration<double>(Clock::now() - start).count();
            auto output = chip_.input(Bytes(received.begin(), received.end()), now);
            terminal_.write(std::string(output.reply.begin(), output.reply.end()), &stopping_);
            // The count is rebuilt from the chip's whole request list on each pass, so a request
            // seen in an earlier pass is not counted twice.
            std::size_t blocks = 0;
            for (const auto& request : chip_.rom().requests()) {
                blocks += request[1] == 0x03;
            }
            blocks_ = static_cast<int>(blocks);
            currentBuild_ = chip_.flashedBuild().value_or(build_);
            // A line may arrive split over several reads, so the text is kept across passes and an
            // unfinished rest waits for its newline.
            text += output.text;
            for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
                // Here the whole line must equal the greeting, while the usage check below looks
                // at the first three characters. "KV! test=1" matches neither and is dropped.
                if (text.compare(0, end, "KV?") == 0) {
                    terminal_.write("KV-METER v=2 fw=" + std::to_string(currentBuild_) + "\r\n");
                } else if (text.compare(0, 3, "KV ") == 0) {
                    ++usageLines_;
                }
                text.erase(0, end + 1);
            }
            // This comes after the reply was written, so the chip has answered the last permitted
            // block before the cable goes. A limit of 0 means the meter stays plugged in.
            if (unplugAfter_ > 0 && blocks_ >= unplugAfter_) {
                terminal_.unplug();
            }
        }
    }

    PseudoTerminal terminal_;
    SerialLineChip chip_;
    const std::int64_t build_;
    // Stays 0 until the first received bytes have been handled, even if the constructor was given
    // another build.
    std::atomic<std::int64_t> currentBuild_{0};
    std::atomic<int> blocks_{0};
    std::atomic<int> usageLines_{0};
    std::atomic<int> unplugAfter_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

using Device = test::SwitchableDevice;

// The result is dereferenced unchecked, so callers must pass a size and build that make a valid
// image.
FirmwareImage image(std::size_t size, std::int64_t build) {
    return *FirmwareImage::from(testFirmware(size, build));
}

std::vector<UsageSnapshot> oneTool() {
    return {UsageSnapshot(ToolID::claudeCode)};
}

TEST(MeterLinkUpdate, FlashesOverThePortAndLeavesTheLinkDisconnected) {
    FlashableMeter meter(3);
    Device device(meter.path());
    MeterLink link(device.finder());
    ASSERT_EQ(link.send(oneTool()).get(), MeterStatus::connected(meter.path(), 2, 3));

    std::vector<double> progress;
    std::thread::id progressThread;
    // Waiting on the future before reading matters: the callback fills both locals from another
    // thread.
    link.update(image(64 * 1024 + 5, 12),
                [&](double done) {
                    progress.push_back(done);
                    progressThread = std::this_thread::get_id();
                })
        .get();
    // The size is 65541 bytes, padded to 65544, which is 64 full blocks of 1024 and one short one.
    // The extra report is the 0 checked next.
    EXPECT_EQ(progress.size(), 65u + 1);  // 64 KiB + 8 padded bytes: 65 blocks
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 1);
    EXPECT_NE(progressThread, std::this_thread::get_id());
    EXPECT_EQ(link.status().get(), MeterStatus::notFound());

    // The next send meets the new software with a fresh greeting.
    EXPECT_EQ(link.send(oneTool()).get(), MeterStatus::connected(meter.path(), 2, 12));
}

TEST(MeterLinkUpdate, ASendWaitingBetweenLinesWritesNoMoreOfThem) {
    FlashableMeter meter(3);
    Device device(meter.path());
    MeterLink link(device.finder());
    ASSERT_TRUE(link.send(oneTool()).get().isConnected());
    ASSERT_EQ(link.send(oneTool()).get().connection.value().build, 3);
    // The two sends above have already raised the counter, so the check at the end is relative to
    // this value.
    const int before = meter.usageLines();

    // Two lines with a 60 ms pause after each. The link runs its operations in the order
    // they were asked for, so the installation gets in during the pause after the first.
    auto sending = link.send({UsageSnapshot(ToolID::claudeCode), UsageSnapshot(ToolID::codex)});
    auto installing = link.update(image(100, 8), {});
    // The update leaves the link disconnected, and the interrupted send reports that state instead
    // of throwing.
    EXPECT_EQ(sending.get(), MeterStatus::notFound());
    installing.get();
    // Longer than the 60 ms pause, so a second line that was wrongly still sent would have arrived
    // and been counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(meter.usageLines(), before + 1);
}

TEST(MeterLinkUpdate, CompletionFormReportsTheErrorText) {
    Device nothing;
    MeterLink link(nothing.finder());
    std::promise<std::optional<std::string>> outcome;
    link.update(image(100, 1), {},
                [&](std::optional<std::string> error) { outcome.set_value(error); });
    // Waiting here also keeps the promise alive until the callback, which holds it by reference,
    // has set it.
    EXPECT_EQ(outcome.get_future().get(), "The meter isn't plugged in.");

    FlashableMeter meter(3);
    // The same link is used again, which shows that a failed update does not block a later one.
    nothing.plug(meter.path());
    std::promise<std::optional<std::string>> success;
    link.update(image(100, 4), {},
                [&](std::optional<std::string> error) { success.set_value(error); });
    EXPECT_EQ(success.get_future().get(), std::nullopt);
}

TEST(MeterLinkUpdate, FailsWithoutADeviceOrWhenItCannotBeOpened) {
    struct Case {
        std::optional<std::string> device;
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, "The meter isn't plugged in."},
        {"/nonexistent/ttyACM9", "Could not open /nonexistent/ttyACM9: No such file or directory"},
    };
    for (const auto& c : cases) {
        Device device(c.device);
        MeterLink link(device.finder());
        const auto start = Clock::now();
        auto done = link.update(image(100, 1), {});
        // The inner try checks the text and rethrows, so that EXPECT_THROW still sees the
        // exception. Both types are listed because a missing device and a failed open may be
        // reported by different layers.
        EXPECT_THROW(
            {
                try {
                    done.get();
                } catch (const FlashError& error) {
                    EXPECT_EQ(error.description(), c.error);
                    throw;
                } catch (const SerialPortError& error) {
                    EXPECT_EQ(error.description(), c.error);
                    throw;
                }
            },
            std::runtime_error);
        EXPECT_LT(Clock::now() - start, 1s);
    }
}

TEST(MeterLinkUpdate, UnpluggingMidFlashFailsClearlyAndTheNextSendReconnects) {
    auto meter = std::make_unique<FlashableMeter>(3);
    Device device(meter->path());
    MeterLink link(device.finder());
    ASSERT_TRUE(link.send(oneTool()).get().isConnected());
    // The image below has 256 blocks of 1024 bytes, so the cable goes long before the end.
    meter->unplugAfterBlocks(20);

    const auto start = Clock::now();
    std::string error;
    try {
        link.update(image(256 * 1024, 9), {}).get();
    } catch (const SerialPortError& failure) {
        // If the update did not fail, the text would stay empty and the comparison below would
        // fail.
        error = failure.description();
    }
    EXPECT_EQ(error, "Could not write to " + meter->path() + ": Input/output error");
    EXPECT_LT(Clock::now() - start, 10s);
    // The meter stores its count before it unplugs, so the value is final by the time the link
    // notices the failure.
    EXPECT_EQ(meter->blocks(), 20);
    EXPECT_EQ(link.status().get(), MeterStatus::notFound());

    // Plugged back in (the old software still runs), the next send finds it again.
    meter = std::make_unique<FlashableMeter>(3);
    // The replacement has its own terminal, whose path can differ, so the device has to be pointed
    // at it.
    device.plug(meter->path());
    EXPECT_EQ(link.send(oneTool()).get(), MeterStatus::connected(meter->path(), 2, 3));
}

}  // namespace
}  // namespace kelvara
