/*
 * Runs MeterLink against a scripted meter on a pseudo-terminal and compares the returned statuses
 * with the lines the meter read. A send finds the device, opens it, greets it until it answers or
 * polling ends, and then writes usage lines in the format the answer allows. The tests cover
 * current, old and silent meters, unplugging, a full buffer, overlapping sends, throwing callbacks
 * and noisy input. Many bounds on elapsed time are part of the check: they tell a full round of
 * polling, about two seconds, from one cut short by an answer. Since the meter reads on its own,
 * tests wait for its lines before they count them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "FlashError.hpp"
#include "MeterLink.hpp"
#include "MeterProtocol.hpp"
#include "PseudoTerminal.hpp"
#include "SwitchableDevice.hpp"

namespace kelvara {
namespace {

using test::PseudoTerminal;
using test::TestMeter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Device = test::SwitchableDevice;

// The wall clock the link reads for its 15-second greeting window.
struct WallClock {
    // Atomic because the link calls the clock from its own thread while a test moves it. It stands
    // still otherwise, so real time spent polling doesn't use up the window.
    std::atomic<double> now{1'700'000'000.0};
    MeterLink::WallClock clock() {
        return [this] { return now.load(); };
    }
};

const std::string currentAnswer = "KV-METER v=2 fw=5\r\n";

std::vector<UsageSnapshot> twoTools() {
    UsageSnapshot cc(ToolID::claudeCode);
    cc.windowTokens = 1200;
    cc.windowUsedPercent = 12;
    UsageSnapshot cx(ToolID::codex);
    cx.sessionTokens = 77;
    return {cc, cx};
}

std::vector<std::string> texts(const std::vector<TestMeter::Line>& lines) {
    std::vector<std::string> result;
    for (const auto& line : lines)
        result.push_back(line.text);
    return result;
}

template <typename Result>
std::pair<Result, Clock::duration> timed(std::future<Result> future) {
    // The operation was started while the argument was evaluated, so this measures the wait for
    // its result.
    const auto start = Clock::now();
    Result result = future.get();
    return {result, Clock::now() - start};
}

// Waits for the meter to read lines the link has already written.
void settle(const TestMeter& meter, std::size_t lineCount) {
    meter.waitUntil([&](const auto& lines) { return lines.size() >= lineCount; }, 2s);
}

TEST(MeterLink, WithoutAMeterReportsNotFoundAtOnce) {
    Device nothing;
    MeterLink link(nothing.finder());
    auto [status, elapsed] = timed(link.send(twoTools()));
    EXPECT_EQ(status, MeterStatus::notFound());
    // Far below the length of a greeting round: without a device there is nothing to poll.
    EXPECT_LT(elapsed, 500ms);
    EXPECT_FALSE(link.showTestPattern().get());

    Device missing("/nonexistent/ttyACM0");
    MeterLink linkToMissing(missing.finder());
    // A device that was tried and failed says why.
    const auto why =
        MeterStatus::notFound("Could not open /nonexistent/ttyACM0: No such file or directory");
    EXPECT_EQ(linkToMissing.send(twoTools()).get(), why);
    EXPECT_EQ(linkToMissing.status().get(), why);
}

TEST(MeterLink, CurrentMeterAnswersAtTheFirstPollAndGetsOneLinePerTool) {
    TestMeter meter(TestMeter::answering(currentAnswer));
    Device device(meter.path());
    MeterLink link(device.finder());

    const auto snapshots = twoTools();
    auto [status, elapsed] = timed(link.send(snapshots));
    EXPECT_EQ(status, MeterStatus::connected(meter.path(), 2, 5));
    EXPECT_TRUE(status.showsEveryTool());
    EXPECT_GE(elapsed, 200ms);  // one poll, then 60 ms after each of the two lines
    EXPECT_LT(elapsed, 1500ms);

    settle(meter, 3);
    const auto lines = meter.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, MeterProtocol::hello);
    EXPECT_EQ(lines[1].text, MeterProtocol::lines(snapshots)[0]);
    EXPECT_EQ(lines[2].text, MeterProtocol::lines(snapshots)[1]);
    // The first gap is the poll between greeting and first line, the second the pause between
    // lines. Both bounds lie a little under the intended times to allow for jitter in when the
    // lines are seen.
    EXPECT_GE(lines[1].at - lines[0].at, 80ms);
    EXPECT_GE(lines[2].at - lines[1].at, 40ms);
    EXPECT_LT(lines[2].at - lines[1].at, 1s);

    // Connected: the next send only drains, greets no more and writes the lines.
    EXPECT_EQ(link.send(snapshots).get(), status);
    EXPECT_TRUE(link.showTestPattern().get());
    // Three lines from the first send, two from the second and the test pattern make 6.
    settle(meter, 6);
    EXPECT_EQ(meter.greetings(), 1);
    EXPECT_EQ(meter.lines().back().text, MeterProtocol::testPattern);
    EXPECT_EQ(link.status().get(), status);
}

TEST(MeterLink, SilentMeterIsGreetedEightTimesThenKeptAsLegacyMeter) {
    TestMeter meter(TestMeter::answering(""));
    Device device(meter.path());
    WallClock wall;
    MeterLink link(device.finder(), wall.clock());

    const auto snapshots = twoTools();
    auto [status, elapsed] = timed(link.send(snapshots));
    // The last argument marks a meter that gave no answer. It sets this status apart from that of
    // a meter which said v=1.
    EXPECT_EQ(status, MeterStatus::connected(meter.path(), 1, 0, false));
    EXPECT_FALSE(status.showsEveryTool());
    EXPECT_GE(elapsed, 1900ms);
    EXPECT_LT(elapsed, 6s);

    // Eight greetings and one legacy line make 9. The legacy line carries the first snapshot, and
    // the second tool is left out, which is why showsEveryTool() is false.
    settle(meter, 9);
    const std::string legacy = MeterProtocol::legacyLine(snapshots[0]);
    auto lines = meter.lines();
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(meter.greetings(), 8);
    EXPECT_EQ(lines.back().text, legacy);
    EXPECT_GE(lines[7].at - lines[0].at, 1600ms);  // repeated over the whole poll

    // The window runs from the opening of the port: 10 seconds are inside the 15, and the further
    // 6 below make 16, which is outside.
    wall.now = wall.now + 10;  // still inside the greeting window: one more greeting first
    EXPECT_EQ(link.send(snapshots).get(), status);
    wall.now = wall.now + 6;  // past it: only the legacy line
    EXPECT_EQ(link.send(snapshots).get(), status);
    // Refused without writing anything, as the exact list of lines below confirms.
    EXPECT_FALSE(link.showTestPattern().get());
    EXPECT_EQ(link.send(snapshots).get(), status);
    // The 9 lines so far, one greeting and three legacy lines make 13.
    settle(meter, 13);
    lines = meter.lines();
    const auto all = texts(lines);
    const std::vector<std::string> after(all.begin() + 9, all.end());
    EXPECT_THAT(after, ElementsAre(std::string(MeterProtocol::hello), legacy, legacy, legacy));
}

TEST(MeterLink, VersionOneMeterIsPolledToTheEndAndGetsTheLegacyLine) {
    TestMeter meter(TestMeter::answering("KV-METER v=1 fw=3\r\n"));
    Device device(meter.path());
    MeterLink link(device.finder());

    const auto snapshots = twoTools();
    auto [status, elapsed] = timed(link.send(snapshots));
    EXPECT_EQ(status, MeterStatus::connected(meter.path(), 1, 3));
    ASSERT_TRUE(status.isConnected());
    EXPECT_EQ(status.connection->build, 3);
    EXPECT_GE(elapsed, 1900ms);
    // The number of greetings isn't fixed here, so the wait looks for the usage line itself. The
    // space matters: a greeting starts with "KV?" and doesn't match.
    meter.waitUntil([](const auto& lines) { return lines.back().text.starts_with("KV "); }, 2s);
    EXPECT_GE(meter.greetings(), 2);  // answers are read, yet polling and greeting go on
    EXPECT_LE(meter.greetings(), 8);
    EXPECT_THAT(texts(meter.usageLines()), ElementsAre(MeterProtocol::legacyLine(snapshots[0])));
    // The test pattern depends on the protocol version: this meter did answer, but with version 1.
    EXPECT_FALSE(link.showTestPattern().get());
}

TEST(MeterLink, UnpluggingMidBatchDropsThePortAndSkipsTheRemainingLines) {
    TestMeter meter(TestMeter::answering(currentAnswer));
    meter.unplugAfterUsageLines(1);
    Device device(meter.path());
    MeterLink link(device.finder());

    // The third snapshot makes sure that something is still unwritten when the device goes away
    // after the first line.
    const auto snapshots = std::vector{twoTools()[0], twoTools()[1], twoTools()[0]};
    auto [status, elapsed] = timed(link.send(snapshots));
    EXPECT_FALSE(status.isConnected());
    EXPECT_THAT(status.reason, ::testing::StartsWith("Could not write to " + meter.path() + ": "));
    // Three pauses of 60 ms give 180 ms, and the greeting poll before them adds the rest.
    EXPECT_GE(elapsed, 250ms);  // the pauses pass for the lines not written, too
    EXPECT_THAT(texts(meter.usageLines()), ElementsAre(MeterProtocol::lines(snapshots)[0]));
    // The reason outlives the failed send, so a later status query can still show it.
    EXPECT_EQ(link.status().get(), status);
}

TEST(MeterLink, NextSendAfterAnUnplugFindsTheMeterAgain) {
    Device device;
    MeterLink link(device.finder());
    {
        TestMeter first(TestMeter::answering(currentAnswer));
        device.plug(first.path());
        ASSERT_TRUE(link.send(twoTools()).get().isConnected());
        first.unplug();
        // The link still holds the first port and doesn't look for a device again, so the loss
        // shows up as a failed write and not as a missing meter.
        auto [status, elapsed] = timed(link.send(twoTools()));
        EXPECT_FALSE(status.isConnected());
        EXPECT_THAT(status.reason, ::testing::StartsWith("Could not write to "));
        EXPECT_GE(elapsed, 100ms);
    }
    // The failed write dropped the port, so this send asks the finder again. Finding no device
    // also clears the earlier reason.
    device.plug(std::nullopt);
    EXPECT_EQ(link.send(twoTools()).get(), MeterStatus::notFound());

    TestMeter second(TestMeter::answering("KV-METER v=2 fw=6\r\n"));
    device.plug(second.path());
    EXPECT_EQ(link.send(twoTools()).get(), MeterStatus::connected(second.path(), 2, 6));
    settle(second, 3);
    // A newly opened port is greeted afresh; nothing learnt from the first meter, such as its
    // build 5, is carried over.
    EXPECT_EQ(second.greetings(), 1);
    EXPECT_EQ(second.usageLines().size(), 2u);
}

TEST(MeterLink, DeviceThatStaysBusyKeepsItsPort) {
    TestMeter meter(TestMeter::answering(currentAnswer));
    Device device(meter.path());
    MeterLink link(device.finder());
    const auto connected = MeterStatus::connected(meter.path(), 2, 5);
    // An empty batch still connects, which gets the greeting out of the way before the device is
    // made busy.
    ASSERT_EQ(link.send({}).get(), connected);  // greeting exchange, no lines
    settle(meter, 1);
    EXPECT_EQ(meter.greetings(), 1);
    EXPECT_THAT(meter.usageLines(), IsEmpty());

    // With the meter not reading and the terminal's buffer filled, further writes find no room.
    meter.setReading(false);
    ASSERT_GT(meter.terminal().fillTowardsDevice(), 0u);
    auto [status, elapsed] = timed(link.send(twoTools()));
    // A line given up for lack of room isn't an error, in contrast to a failed write after an
    // unplug, so the connection stands.
    EXPECT_EQ(status, connected);
    EXPECT_GE(elapsed, 2 * (150ms + 60ms));  // each line waited about 200 ms, then gave up
    EXPECT_LT(elapsed, 5s);

    meter.setReading(true);  // the device catches up: the same port carries the lines
    EXPECT_EQ(link.send(twoTools()).get(), connected);
    const auto expected = MeterProtocol::lines(twoTools());
    EXPECT_TRUE(meter.waitUntil(
        [&](const auto& lines) {
            // The filler may run straight into the first line, since nothing ended it with a line
            // break. That line is therefore compared by its end, while the second must match
            // whole.
            return lines.size() >= 2 && lines[lines.size() - 2].text.ends_with(expected[0]) &&
                   lines.back().text == expected[1];
        },
        3s));
}

TEST(MeterLink, SendDuringAnotherSendsPollingGreetsAndTheFirstTakesTheAnswer) {
    // The meter ignores the first two greetings (opening, poll 3) and answers the third,
    // which the second send's connect writes while the first send is still polling.
    std::atomic<int> greeted = 0;
    // The count goes up for greetings alone, because the comparison comes first and usage lines
    // stop there.
    TestMeter meter([&](const std::string& line, PseudoTerminal&) {
        return line == MeterProtocol::hello && ++greeted >= 3 ? currentAnswer : std::string();
    });
    Device device(meter.path());
    MeterLink link(device.finder());

    const auto snapshots = twoTools();
    const auto start = Clock::now();
    auto first = link.send(snapshots);
    // Two greetings seen means the first send is in the middle of its polling, which is when the
    // second has to start.
    ASSERT_TRUE(meter.waitUntil(
        [](const auto& lines) {
            return std::count_if(lines.begin(), lines.end(), [](const auto& line) {
                       return line.text == MeterProtocol::hello;
                   }) == 2;
        },
        2s));
    auto second = link.send(snapshots);
    // The second send doesn't wait for an answer of its own: it greets, finds nothing read yet and
    // treats the meter as a legacy one. The answer to its greeting is picked up by the first
    // send's next poll.
    EXPECT_EQ(second.get(), MeterStatus::connected(meter.path(), 1, 0, false));
    EXPECT_EQ(first.get(), MeterStatus::connected(meter.path(), 2, 5));
    EXPECT_LT(Clock::now() - start, 1500ms);  // polling ended early

    settle(meter, 6);
    const auto lines = MeterProtocol::lines(snapshots);
    EXPECT_EQ(meter.greetings(), 3);
    // The order shows the overlap: the second send's legacy line goes out before the first send's
    // two lines. With three greetings that makes the 6 lines awaited above.
    EXPECT_THAT(texts(meter.usageLines()),
                ElementsAre(MeterProtocol::legacyLine(snapshots[0]), lines[0], lines[1]));
}

TEST(MeterLink, DestructionEndsAWaitingSendPromptly) {
    TestMeter meter(TestMeter::answering(""));
    Device device(meter.path());
    std::future<MeterStatus> pending;
    auto link = std::make_unique<MeterLink>(device.finder());
    pending = link->send(twoTools());
    // Long enough for the send to be under way, and far short of the 1900 ms or more that polling
    // a silent meter takes.
    std::this_thread::sleep_for(250ms);

    const auto start = Clock::now();
    link.reset();
    EXPECT_LT(Clock::now() - start, 1s);
    // The send is abandoned without a status. A promise destroyed before it has a value makes
    // get() throw future_error, so callers must expect that when the link goes away.
    EXPECT_THROW(pending.get(), std::future_error);
}

TEST(MeterLink, AnOperationThatThrowsFailsAloneAndTheLinkGoesOn) {
    TestMeter meter(TestMeter::answering(currentAnswer));
    Device device(meter.path());
    // The flags and the finder are captured by reference, so they're declared before the link and
    // outlive its thread.
    std::atomic<bool> clockFails{true};
    std::atomic<bool> finderFails{false};
    const auto finder = device.finder();
    MeterLink link(
        [&]() -> std::optional<std::string> {
            if (finderFails)
                throw std::runtime_error("no devices");
            return finder();
        },
        [&] {
            if (clockFails)
                throw std::runtime_error("no clock");
            return 1'700'000'000.0;
        });
    // The clock is read as the port opens: each operation fails as a missing meter does.
    EXPECT_EQ(link.send(twoTools()).get(), MeterStatus::notFound());
    EXPECT_FALSE(link.showTestPattern().get());
    // The port didn't stay open after the failures. If it had, the status would name a connection.
    EXPECT_EQ(link.status().get(), MeterStatus::notFound());

    clockFails = false;
    const auto connected = MeterStatus::connected(meter.path(), 2, 5);
    // Completions that throw: the link's thread goes on with the next operation.
    std::promise<MeterStatus> thrown;
    link.send(twoTools(), [&](MeterStatus status) {
        thrown.set_value(status);
        throw std::runtime_error("completion");
    });
    EXPECT_EQ(thrown.get_future().get(), connected);
    // Throws an int on purpose: a handler for std::exception alone wouldn't stop it from ending
    // the thread.
    link.status([](MeterStatus) { throw 1; });
    EXPECT_EQ(link.send(twoTools()).get(), connected);

    finderFails = true;
    clockFails = true;
    // An update hands its failure on by throwing from the future, whereas the send after it turns
    // the same failing callbacks into a plain "not found".
    EXPECT_THROW(link.update(FirmwareImage{{0xE9}, 1}, {}).get(), FlashError);
    EXPECT_EQ(link.send(twoTools()).get(), MeterStatus::notFound());
    finderFails = false;
    clockFails = false;
    // Once the callbacks work again the link reconnects by itself; no failure above has put it out
    // of use for good.
    EXPECT_EQ(link.send(twoTools()).get(), connected);
}

TEST(MeterLink, BadInputFromTheDeviceStillEndsInTheMetersAnswer) {
    struct Case {
        const char* name;
        TestMeter::Behaviour behaviour;
        std::int64_t protocolVersion;
        std::int64_t build;
    };
    std::atomic<int> splitCount = 0;
    // The garbage starts with a null byte, so its length is given as 12; without that the string
    // would end up empty. Version 3 is kept as reported and not cut down to 2.
    const Case cases[] = {
        {"garbage first",
         TestMeter::answering(std::string("\0\xFF\xFEgarbage\r\n", 12) + "KV-METER v=2 fw=9\r\n"),
         2, 9},
        {"boot noise first",
         TestMeter::answering("ESP-ROM:esp32c6-20220919\r\nrst:0x15 (USB_UART_CHIP_RESET)\r\n"
                              "KV-METER v=3 fw=4\r\n"),
         3, 4},
        {"invalid UTF-8 around the answer",
         TestMeter::answering("\xC3\x28KV-METER v=2 fw=7\xE2\x82\r\n\xF4\x90"), 2, 7},
        {"answer split across reads",
         [&](const std::string& line, PseudoTerminal& terminal) {
             if (line != MeterProtocol::hello)
                 return std::string();
             if (++splitCount > 1)
                 return std::string("KV-METER v=2 fw=8\r\n");
             // Neither half is an answer by itself: this one has no digits after "v=", and the
             // rest lacks the marker. The pause puts them into separate reads.
             terminal.write("KV-METER v=");
             std::this_thread::sleep_for(150ms);
             return std::string("2 fw=8\r\n");
         },
         2, 8},
    };
    for (const auto& c : cases) {
        TestMeter meter(c.behaviour);
        Device device(meter.path());
        MeterLink link(device.finder());
        auto [status, elapsed] = timed(link.send(twoTools()));
        EXPECT_EQ(status, MeterStatus::connected(meter.path(), c.protocolVersion, c.build))
            << c.name;
        // Well under a full round of polling, so the answer must have ended it early.
        EXPECT_LT(elapsed, 1500ms) << c.name;
    }
    EXPECT_GE(splitCount, 2);  // the half answer went unrecognised; the next greeting worked
}

TEST(MeterLink, FloodingDeviceNeitherHangsNorStopsTheLink) {
    TestMeter meter(TestMeter::answering(currentAnswer));
    std::atomic<bool> stop = false;
    std::thread flood([&] {
        // The junk has no line break, so an answer can land in the middle of one endless line.
        const std::string junk(4096, '#');
        // The write is also given the flag, so that it can give up when the terminal is full and
        // nobody reads any more.
        while (!stop)
            meter.terminal().write(junk, &stop);
    });
    Device device(meter.path());
    {
        // The link is destroyed while the flood is still running, so its shutdown is tried under
        // load too. Checks in here mustn't return early: leaving the test with the thread unjoined
        // would end the whole program.
        MeterLink link(device.finder());
        auto [status, elapsed] = timed(link.send(twoTools()));
        // The version is left open, since the answer may get lost in the junk and the meter then
        // counts as a legacy one.
        EXPECT_TRUE(status.isConnected());
        EXPECT_LT(elapsed, 6s);
        EXPECT_TRUE(link.send(twoTools()).get().isConnected());
    }
    stop = true;
    flood.join();
}

}  // namespace
}  // namespace kelvara
