#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "PseudoTerminal.hpp"
#include "SerialPort.hpp"
#include "TemporaryFolder.hpp"

namespace kelvara {
namespace {

using test::PseudoTerminal;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// System calls that succeed on a pretend descriptor, so a test breaks only the call it is
// about. Sleeps are recorded instead of slept.
struct FakeSystem {
    // Starts from the real calls, and the constructor replaces some of them. The others, such as
    // read and setModemLines, stay real until a test sets them.
    SerialCalls calls = SerialCalls::system();
    std::vector<useconds_t> sleeps;
    int closes = 0;
    int openFlags = 0;

    // The functions keep a pointer to this object, so it must neither move nor go away while a
    // port uses them.
    FakeSystem() {
        calls.open = [this](const char*, int flags) {
            openFlags = flags;
            return 99;
        };
        calls.close = [this](int) { return ++closes, 0; };
        calls.tcgetattr = [](int, termios* settings) { return *settings = {}, 0; };
        calls.tcsetattr = [](int, int, const termios*) { return 0; };
        calls.usleep = [this](useconds_t microseconds) {
            return sleeps.push_back(microseconds), 0;
        };
    }

    // Each write takes the next step: a positive count of bytes accepted, or minus an errno.
    // The last step repeats.
    void scriptWrites(std::vector<int> steps) {
        // The position lives inside the function and moves on with every call. The list mustn't be
        // empty, because the last index is worked out as size - 1.
        calls.write = [steps = std::move(steps), next = std::size_t{0}](
                          int, const void*, size_t size) mutable -> ssize_t {
            const int step = steps[std::min(next++, steps.size() - 1)];
            if (step < 0)
                return errno = -step, -1;
            // No more than the requested size is reported, so a large step such as 100 means
            // "takes all that is left".
            return std::min<ssize_t>(step, static_cast<ssize_t>(size));
        };
    }
};

// The listing itself has a descriptor open and counts it too. That doesn't matter, since two
// counts taken the same way are compared.
int openDescriptorCount() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Other kinds of exception pass through and fail the test.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SerialPortError& error) {
        return error.description();
    }
    return "(no error)";
}

TEST(SerialPortCandidates, KeepsPrefixedEntriesInByteOrderBelowTheFolder) {
    test::TemporaryFolder folder;
    const std::string prefix(SerialPort::devicePrefix);
    // The names are created out of order, and the decoys differ from the prefix by a leading
    // character, by case or altogether.
    for (const std::string& name :
         std::vector<std::string>{prefix + "10", prefix + "1", "x" + prefix + "0", prefix + "0",
                                  "ttyUSB0", "TTYACM9", "cu.usbserial-10", "tty.usbmodem9"}) {
        folder.touch(name);
    }
    const std::string base = folder.root().string() + "/";
    // Byte order puts "10" after "1"; with a name such as "2" present it would come before that.
    EXPECT_THAT(SerialPort::candidates(folder.root()),
                ElementsAre(base + prefix + "0", base + prefix + "1", base + prefix + "10"));
}

TEST(SerialPortCandidates, IsEmptyWithoutMatchesOrWhenTheFolderCannotBeListed) {
    test::TemporaryFolder folder;
    const auto file = folder.touch("ttyUSB0");
    EXPECT_THAT(SerialPort::candidates(folder.root()), IsEmpty());
    EXPECT_THAT(SerialPort::candidates(folder.root() / "missing"), IsEmpty());
    // A path that is a file and not a folder gives an empty list too, instead of an error.
    EXPECT_THAT(SerialPort::candidates(file), IsEmpty());
}

TEST(SerialPortOpening, ConfiguresARawNonBlockingTerminalAtTheSpeedWithoutTalking) {
    PseudoTerminal terminal;
    SerialPort port(terminal.path(), 115200);
    EXPECT_EQ(port.path(), terminal.path());

    termios settings{};
    ASSERT_EQ(tcgetattr(port.descriptor(), &settings), 0);
    EXPECT_EQ(cfgetispeed(&settings), B115200);
    EXPECT_EQ(cfgetospeed(&settings), B115200);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // Read back after the configuration, to show that the port still doesn't block once it is set
    // up.
    EXPECT_TRUE(fcntl(port.descriptor(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(port.descriptor(), F_GETFD) & FD_CLOEXEC);
    // Opening sends nothing to the device; greeting it is left to the caller.
    EXPECT_EQ(terminal.readAvailable(), "");
}

TEST(SerialPortOpening, AsksForExactlyReadWriteNonBlockingNoControllingTerminal) {
    FakeSystem system;
    SerialPort port("/fake/meter", 115200, system.calls);
    // Compared as a whole, so an extra flag fails as well as a missing one.
    EXPECT_EQ(system.openFlags, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

TEST(SerialPortOpening, FailuresNameTheStepAndThePathAndLeaveNothingOpen) {
    test::TemporaryFolder folder;
    const std::string missing = (folder.root() / "ttyACM0").string();
    const std::string plainFile = folder.touch("plain").string();

    const int before = openDescriptorCount();
    EXPECT_EQ(errorOf([&] { SerialPort(missing, 115200); }),
              "Could not open " + missing + ": No such file or directory");
    // A plain file can be opened and fails one step later, with a descriptor already in hand. The
    // count below shows that it was closed again.
    EXPECT_EQ(errorOf([&] { SerialPort(plainFile, 115200); }),
              "Could not read settings of " + plainFile + ": Inappropriate ioctl for device");
    EXPECT_EQ(openDescriptorCount(), before);

    FakeSystem unreadable;
    unreadable.calls.tcgetattr = [](int, termios*) { return errno = EIO, -1; };
    EXPECT_EQ(errorOf([&] { SerialPort("/fake/a", 115200, unreadable.calls); }),
              "Could not read settings of /fake/a: Input/output error");
    // A constructor that throws doesn't get its object's destructor run, so the descriptor has to
    // be closed on the way out, and just once: a second close could hit a number reused elsewhere.
    EXPECT_EQ(unreadable.closes, 1);

    FakeSystem unconfigurable;
    unconfigurable.calls.tcsetattr = [](int, int, const termios*) { return errno = EPERM, -1; };
    EXPECT_EQ(errorOf([&] { SerialPort("/fake/b", 115200, unconfigurable.calls); }),
              "Could not configure /fake/b: Operation not permitted");
    EXPECT_EQ(unconfigurable.closes, 1);
}

TEST(SerialPortLifetime, DroppingThePortClosesItAndTheDeviceOpensAgain) {
    PseudoTerminal terminal;
    int descriptor;
    {
        SerialPort port(terminal.path(), 115200);
        descriptor = port.descriptor();
    }
    errno = 0;
    // Checked before the port is opened again, because the system hands out the lowest free number
    // and could make this one valid once more.
    EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    SerialPort again(terminal.path(), 115200);
    EXPECT_TRUE(again.write("KV?\n"));
    EXPECT_EQ(terminal.readAvailable(), "KV?\n");
}

TEST(SerialPortWrite, SendsTheTextsBytesAndNothingForAnEmptyText) {
    PseudoTerminal terminal;
    SerialPort port(terminal.path(), 115200);
    EXPECT_TRUE(port.write(""));
    EXPECT_TRUE(port.write("KV?\n"));
    // A two-byte UTF-8 character passes through unchanged; the text is treated as plain bytes.
    EXPECT_TRUE(port.write("b\xC3\xBC\n"));
    EXPECT_EQ(terminal.readAvailable(), "KV?\nb\xC3\xBC\n");
}

TEST(SerialPortWrite, GivesUpWithoutErrorWhenTheDeviceStaysBusy) {
    PseudoTerminal terminal;
    SerialPort port(terminal.path(), 115200);
    ASSERT_GT(terminal.fillTowardsDevice(), 0u);

    const auto start = Clock::now();
    EXPECT_FALSE(port.write("KV v=2 i=0\n"));
    const auto elapsed = Clock::now() - start;
    // Twenty waits of 10 ms make about 200 ms, and the bound leaves some room below that.
    EXPECT_GE(elapsed, std::chrono::milliseconds(150));
    EXPECT_LT(elapsed, std::chrono::seconds(3));

    terminal.readAvailable();  // the device catches up: the same port works again
    EXPECT_TRUE(port.write("KV?\n"));
}

TEST(SerialPortWrite, FailsOnAnUnpluggedDevice) {
    PseudoTerminal terminal;
    SerialPort port(terminal.path(), 115200);
    terminal.unplug();
    EXPECT_EQ(errorOf([&] { port.write("KV?\n"); }),
              "Could not write to " + terminal.path() + ": Input/output error");
}

TEST(SerialPortWrite, CountsItsWaitsOverTheWholeCall) {
    struct Case {
        const char* name;
        std::vector<int> writes;
        bool written;
        std::size_t waits;
    };
    // The text has 11 bytes. In "progress does not restart the count", 3 bytes go out, ten waits
    // follow, 3 more go out, and the repeated last step uses up the other ten waits, so the call
    // fails at 20 in total. With {4, 4, 4} the last write takes the remaining 3. After exactly
    // twenty waits one more attempt is still made, and it may succeed.
    const Case cases[] = {
        {"busy throughout", {-EAGAIN}, false, 20},
        {"twenty waits are allowed",
         {-EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN,
          -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN,
          -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, 100},
         true,
         20},
        {"progress does not restart the count",
         {3, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN, -EAGAIN,
          -EAGAIN, 3, -EAGAIN},
         false,
         20},
        {"partial writes complete", {4, 4, 4}, true, 0},
    };
    for (const auto& c : cases) {
        FakeSystem system;
        system.scriptWrites(c.writes);
        SerialPort port("/fake/meter", 115200, system.calls);
        EXPECT_EQ(port.write("KV v=2 i=0\n"), c.written) << c.name;
        EXPECT_EQ(system.sleeps.size(), c.waits) << c.name;
        EXPECT_THAT(system.sleeps, Each(10'000u)) << c.name;
    }
}

TEST(SerialPortWrite, OtherErrorsFailAtOnce) {
    FakeSystem system;
    // The error comes after 2 of 4 bytes went out: partial progress doesn't turn it into a mere
    // false.
    system.scriptWrites({2, -EIO});
    SerialPort port("/fake/meter", 115200, system.calls);
    EXPECT_EQ(errorOf([&] { port.write("KV?\n"); }),
              "Could not write to /fake/meter: Input/output error");
    EXPECT_THAT(system.sleeps, IsEmpty());
}

TEST(SerialPortSend, WaitsUpToTwoThousandMillisecondsPerChunk) {
    const Bytes packet(10, 0xC0);
    // Each half stays one wait below the limit. The first ends with 4 of the 10 bytes accepted,
    // the second with the other 6. The 3998 waits in all are far above 2000, so the count must
    // start anew after progress, unlike in write().
    std::vector<int> patient(1999, -EAGAIN);
    patient.push_back(4);
    patient.insert(patient.end(), 1999, -EAGAIN);
    patient.push_back(100);

    FakeSystem system;
    system.scriptWrites(patient);
    SerialPort port("/fake/meter", 115200, system.calls);
    EXPECT_NO_THROW(port.send(packet));
    EXPECT_EQ(system.sleeps.size(), 3998u);
    EXPECT_THAT(system.sleeps, Each(1'000u));

    FakeSystem busy;
    // After 4 bytes the device stays busy: 2000 waits of 1 ms, and then the last EAGAIN is thrown
    // as an error.
    busy.scriptWrites({4, -EAGAIN});
    SerialPort busyPort("/fake/meter", 115200, busy.calls);
    EXPECT_EQ(errorOf([&] { busyPort.send(packet); }),
              "Could not write to /fake/meter: Resource temporarily unavailable");
    EXPECT_EQ(busy.sleeps.size(), 2000u);

    FakeSystem broken;
    broken.scriptWrites({-ENXIO});
    SerialPort brokenPort("/fake/meter", 115200, broken.calls);
    EXPECT_EQ(errorOf([&] { brokenPort.send(packet); }),
              "Could not write to /fake/meter: No such device or address");
    // An empty packet makes no write call at all; this script would have answered one with ENXIO.
    EXPECT_EQ(errorOf([&] { brokenPort.send({}); }), "(no error)");
}

TEST(SerialPortReceive, DrainsEverythingBufferedInFullSizedReads) {
    std::string pending(10'000, '\0');
    // Multiplying by 7 runs through all 256 byte values, null included, so data handled as
    // terminated text would show.
    for (std::size_t i = 0; i < pending.size(); ++i)
        pending[i] = static_cast<char>(i * 7);
    std::vector<std::size_t> asked;
    std::vector<ssize_t> given;

    FakeSystem system;
    system.calls.read = [&, offset = std::size_t{0}](int, void* buffer, size_t size) mutable {
        asked.push_back(size);
        const std::size_t count = std::min(size, pending.size() - offset);
        // An empty buffer reports EAGAIN, as a non-blocking descriptor does, and that ends the
        // draining.
        if (count == 0)
            return errno = EAGAIN, ssize_t{-1};
        std::memcpy(buffer, pending.data() + offset, count);
        offset += count;
        given.push_back(static_cast<ssize_t>(count));
        return static_cast<ssize_t>(count);
    };
    SerialPort port("/fake/meter", 115200, system.calls);
    const Bytes received = port.receive();
    EXPECT_EQ(std::string(received.begin(), received.end()), pending);
    EXPECT_THAT(asked, Each(4096u));
    // 4096 + 4096 + 1808 = 10,000. The last read is short, yet it too asked for the full 4096.
    EXPECT_THAT(given, ElementsAre(4096, 4096, 1808));
    EXPECT_THAT(port.receive(), IsEmpty());
}

TEST(SerialPortReceive, ReturnsAtOnceWhileTheDeviceKeepsSending) {
    FakeSystem system;
    system.calls.read = [](int, void* buffer, size_t size) {
        std::memset(buffer, 'x', size);
        return static_cast<ssize_t>(size);
    };
    SerialPort port("/fake/meter", 115200, system.calls);
    const Bytes first = port.receive();
    EXPECT_GT(first.size(), 0u);
    // This read never runs dry, so without a limit per call receive() would loop for ever and use
    // up memory.
    EXPECT_LE(first.size(), 300'000u);
}

TEST(SerialPortReceive, ReadsWhatTheDeviceSentAndNothingWhenIdle) {
    PseudoTerminal terminal;
    SerialPort port(terminal.path(), 115200);
    const auto start = Clock::now();
    EXPECT_THAT(port.receive(), IsEmpty());
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));

    std::string sent(10'000, 'a');
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(terminal.write(sent));
    std::string received;
    // The bytes may arrive in several pieces, so chunks are joined until all are there. The
    // deadline turns lost data into a failed comparison instead of a hang.
    for (auto deadline = Clock::now() + std::chrono::seconds(5);
         received.size() < sent.size() && Clock::now() < deadline;) {
        const Bytes chunk = port.receive();
        received.append(chunk.begin(), chunk.end());
        if (chunk.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(received, sent);

    terminal.unplug();
    // A caller can't tell an unplugged device from an idle one by receiving; the next write
    // reports it.
    EXPECT_THAT(port.receive(), IsEmpty());  // a read error is just nothing
}

TEST(SerialPortRead, ReplacesInvalidBytesWithTheReplacementCharacter) {
    PseudoTerminal terminal;
    SerialPort port(terminal.path(), 115200);
    ASSERT_TRUE(terminal.write("KV-METER v=2\xFF fw=7\xC3"));
    std::string text;
    for (auto deadline = Clock::now() + std::chrono::seconds(2);
         text.empty() && Clock::now() < deadline;) {
        text = port.read();
    }
    // Both stray bytes become U+FFFD, which is EF BF BD in UTF-8. FF is invalid anywhere, while C3
    // starts a two-byte character that the end of the data cuts off.
    EXPECT_EQ(text, "KV-METER v=2\xEF\xBF\xBD fw=7\xEF\xBF\xBD");
}

TEST(SerialPortLines, SetsExactlyTheRequestedModemBits) {
    struct Case {
        bool dataTerminalReady;
        bool requestToSend;
        int bits;
    };
    const Case cases[] = {
        {false, true, TIOCM_RTS},
        {true, false, TIOCM_DTR},
        {true, true, TIOCM_DTR | TIOCM_RTS},
        {false, false, 0},
    };
    for (const auto& c : cases) {
        FakeSystem system;
        // Starts at -1 so that the last case, which expects 0, also proves that the call was made.
        int bits = -1;
        system.calls.setModemLines = [&](int, int requested) { return bits = requested, 0; };
        SerialPort port("/fake/meter", 115200, system.calls);
        port.setLines(c.dataTerminalReady, c.requestToSend);
        EXPECT_EQ(bits, c.bits) << c.dataTerminalReady << c.requestToSend;
    }
    PseudoTerminal terminal;  // a pseudo-terminal has no such lines: silently ignored
    SerialPort port(terminal.path(), 115200);
    EXPECT_NO_THROW(port.setLines(false, true));
}

TEST(SerialPortPause, SleepsTheTruncatedNumberOfMicroseconds) {
    FakeSystem system;
    SerialPort port("/fake/meter", 115200, system.calls);
    // 0.0000019 seconds are 1.9 microseconds and become 1. A negative time must become 0, since
    // the call takes an unsigned number and -1 second could turn into a very long sleep.
    for (double seconds : {0.25, 0.0000019, 0.0, -1.0})
        port.pause(seconds);
    EXPECT_THAT(system.sleeps, ElementsAre(250'000u, 1u, 0u, 0u));
}

}  // namespace
}  // namespace kelvara
