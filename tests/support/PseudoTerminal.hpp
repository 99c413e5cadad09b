#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvara::test {

// A pseudo-terminal standing in for the meter's serial device. Code under test opens
// path(); the test plays the device on the master side.
//
// The slave starts in raw mode (what the serial port sets anyway, so nothing the test
// writes before the port is opened gets echoed or edited), and one slave descriptor is
// held open for the pair's lifetime: the master then never reads "end of input" while
// the code under test closes and reopens the device. unplug() closes the master, after
// which the host's writes fail as on a pulled cable.
//
// Not synchronised: one thread at a time uses the master (see TestMeter for a device
// that runs on its own thread).
class PseudoTerminal {
public:
    PseudoTerminal();  // throws std::system_error
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }
    // The slave descriptor the pair holds; writing to it fills the buffer towards the
    // master exactly as the host's writes do.
    int heldSlave() const { return slave_; }
    bool isPlugged() const { return master_ >= 0; }

    // Sends bytes to the host, waiting while the host's input is full; false once
    // unplugged or when `giveUp` turns true.
    bool write(std::string_view bytes, const std::atomic<bool>* giveUp = nullptr);
    // Whatever the host has written and the master has buffered now; never waits.
    std::string readAvailable();
    // Waits up to `timeout` for the master to become readable.
    bool waitReadable(std::chrono::milliseconds timeout);
    // Fills the host-to-device direction until it takes no more bytes; returns the count.
    std::size_t fillTowardsDevice();

    void unplug();

private:
    std::string path_;
    std::atomic<int> master_{-1};
    int slave_ = -1;
};

// A meter played by the test on a pseudo-terminal, on its own thread: it records every
// line the host writes (with the time it arrived) and answers through a behaviour.
class TestMeter {
public:
    using Clock = std::chrono::steady_clock;
    struct Line {
        std::string text;  // including its "\n"
        Clock::time_point at;
    };
    // Called on the meter's thread for each complete line; returns the bytes to answer.
    // It may also write to the terminal itself (to answer in pieces, say).
    using Behaviour = std::function<std::string(const std::string& line, PseudoTerminal&)>;

    // A meter that answers every greeting with `answer` (empty: a silent meter).
    static Behaviour answering(std::string answer);

    explicit TestMeter(Behaviour behaviour);
    ~TestMeter();
    TestMeter(const TestMeter&) = delete;
    TestMeter& operator=(const TestMeter&) = delete;

    const std::string& path() const { return terminal_.path(); }
    PseudoTerminal& terminal() { return terminal_; }

    std::vector<Line> lines() const;
    std::vector<Line> usageLines() const;  // lines beginning "KV " (both forms)
    int greetings() const;                 // lines that are exactly the greeting
    std::size_t bytesReceived() const;

    // The meter closes its end by itself once it has received this many usage lines.
    void unplugAfterUsageLines(int count);
    // Stops (and resumes) reading, so the host's output backs up. Returns once the meter's
    // thread has taken note: after setReading(false) it reads nothing more.
    void setReading(bool reading);
    // Waits until `condition` holds over the lines received so far (checked on arrival).
    bool waitUntil(const std::function<bool(const std::vector<Line>&)>& condition,
                   std::chrono::milliseconds timeout) const;
    // Ends the meter's thread and closes the master.
    void unplug();

private:
    void run();
    void takeBytes(const std::string& bytes);

    PseudoTerminal terminal_;
    Behaviour behaviour_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Line> lines_;
    std::string partial_;
    std::size_t bytesReceived_ = 0;
    int usageLineCount_ = 0;
    std::atomic<int> unplugAfter_{-1};
    std::atomic<bool> reading_{true};
    std::atomic<bool> isPaused_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace kelvara::test
