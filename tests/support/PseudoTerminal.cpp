/*
 * Plays a serial device on the master side of a pseudo-terminal and runs a scripted meter on top
 * of it. The meter's thread loops in run(), and takeBytes() cuts what arrives into lines, records
 * them under mutex_, wakes waitUntil() and sends back what the behaviour answers. Queries from the
 * test copy the records under the same mutex, while atomic flags steer the thread.
 */
#include "PseudoTerminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelvara::test {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Keeps its "\n" because recorded lines are compared with theirs included.
constexpr std::string_view greeting = "KV?\n";

}  // namespace

PseudoTerminal::PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        fail("posix_openpt");
    char name[128];
    // The slave can be opened only after grantpt and unlockpt have succeeded.
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name)) {
        ::close(master_);
        fail("pseudo-terminal slave");
    }
    path_ = name;
    // Non-blocking, so that fillTowardsDevice() sees a refused write when the buffer is full
    // instead of hanging.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios settings{};
    if (slave_ < 0 || tcgetattr(slave_, &settings) != 0)
        fail("open slave");
    cfmakeraw(&settings);
    if (tcsetattr(slave_, TCSANOW, &settings) != 0)
        fail("raw slave");
    // Lets readAvailable() stop when nothing is left, and lets write() do its waiting in poll().
    if (fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK) != 0)
        fail("non-blocking");
}

PseudoTerminal::~PseudoTerminal() {
    unplug();
    if (slave_ >= 0)
        ::close(slave_);
}

void PseudoTerminal::unplug() {
    // The exchange hands the descriptor to one caller only, so a repeated unplug() does nothing.
    const int master = master_.exchange(-1);
    if (master >= 0)
        ::close(master);
}

bool PseudoTerminal::write(std::string_view bytes, const std::atomic<bool>* giveUp) {
    while (!bytes.empty()) {
        if (master_ < 0 || (giveUp && *giveUp))
            return false;
        const ssize_t written = ::write(master_, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno == EAGAIN || errno == EINTR) {
            // Waits in 10 ms slices so that `giveUp` and an unplugged master are noticed soon.
            pollfd wanted{master_, POLLOUT, 0};
            poll(&wanted, 1, 10);
        } else {
            return false;
        }
    }
    return true;
}

std::string PseudoTerminal::readAvailable() {
    std::string result;
    char buffer[4096];
    for (;;) {
        if (master_ < 0)
            break;
        const ssize_t count = ::read(master_, buffer, sizeof buffer);
        if (count < 1)
            break;
        result.append(buffer, static_cast<std::size_t>(count));
    }
    return result;
}

bool PseudoTerminal::waitReadable(std::chrono::milliseconds timeout) {
    if (master_ < 0)
        return false;
    pollfd wanted{master_, POLLIN, 0};
    // A hang-up or error without readable data counts as not readable.
    return poll(&wanted, 1, static_cast<int>(timeout.count())) > 0 && (wanted.revents & POLLIN);
}

// Needs the master left unread meanwhile: a reader would keep making room and prolong the rounds.
std::size_t PseudoTerminal::fillTowardsDevice() {
    // The kernel frees room in chunks and a little later, so a big block can be refused
    // while a small one still fits: fill with shrinking blocks, pause, and repeat until a
    // whole round takes nothing. The blocks are lines ("f…f\n", the last just "\n"), so
    // a line-splitting reader on the master stays in step.
    std::size_t total = 0;
    for (std::size_t round = 1; round > 0;) {
        round = 0;
        for (std::size_t size : {1024, 64, 1}) {
            std::string block(size - 1, 'f');
            block += '\n';
            // A short write counts only what was taken: 600 bytes of a 1024-byte block add 600.
            for (ssize_t written; (written = ::write(slave_, block.data(), block.size())) > 0;) {
                round += static_cast<std::size_t>(written);
            }
        }
        total += round;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return total;
}

// Any other line gets an empty string, which takeBytes() treats as no answer.
TestMeter::Behaviour TestMeter::answering(std::string answer) {
    return [answer = std::move(answer)](const std::string& line, PseudoTerminal&) {
        return line == greeting ? answer : std::string();
    };
}

TestMeter::TestMeter(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    thread_ = std::thread([this] { run(); });
}

TestMeter::~TestMeter() {
    unplug();
}

void TestMeter::unplug() {
    // The flag ends run() and also frees a write() stuck on a full host input. The join comes
    // before closing so that the thread is not using the descriptor when it goes away. Not to be
    // called from a behaviour, which runs on this very thread and cannot join itself.
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    terminal_.unplug();
}

void TestMeter::run() {
    while (!stopping_ && terminal_.isPlugged()) {
        if (!reading_) {
            isPaused_ = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        isPaused_ = false;
        // The short wait bounds how long the loop takes to notice stopping_ or reading_.
        if (!terminal_.waitReadable(std::chrono::milliseconds(10)))
            continue;
        takeBytes(terminal_.readAvailable());
    }
}

void TestMeter::takeBytes(const std::string& bytes) {
    // All lines completed by one batch share this arrival time.
    const auto now = Clock::now();
    std::vector<std::string> complete;
    {
        std::lock_guard lock(mutex_);
        bytesReceived_ += bytes.size();
        partial_ += bytes;
        std::size_t end;
        // An unfinished tail stays for the next batch: "KV 1\nKV" yields "KV 1\n" and keeps "KV".
        while ((end = partial_.find('\n')) != std::string::npos) {
            complete.push_back(partial_.substr(0, end + 1));
            partial_.erase(0, end + 1);
        }
    }
    for (const auto& line : complete) {
        int usageCount = 0;
        {
            // Released before the behaviour runs, so a behaviour may call lines() without
            // deadlock.
            std::lock_guard lock(mutex_);
            lines_.push_back({line, now});
            if (line.starts_with("KV "))
                ++usageLineCount_;
            usageCount = usageLineCount_;
        }
        arrived_.notify_all();
        // A negative limit means off. With a limit of 2, the second usage line is recorded but not
        // answered, and later lines of the batch are dropped although bytesReceived_ has counted
        // them. Closing the terminal makes run() end.
        if (unplugAfter_ >= 0 && usageCount >= unplugAfter_) {
            terminal_.unplug();
            return;
        }
        const std::string answer = behaviour_ ? behaviour_(line, terminal_) : std::string();
        if (!answer.empty())
            terminal_.write(answer, &stopping_);
    }
    arrived_.notify_all();
}

std::vector<TestMeter::Line> TestMeter::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<TestMeter::Line> TestMeter::usageLines() const {
    std::vector<Line> usage;
    for (auto& line : lines()) {
        if (line.text.starts_with("KV "))
            usage.push_back(line);
    }
    return usage;
}

int TestMeter::greetings() const {
    int count = 0;
    for (const auto& line : lines())
        count += line.text == greeting ? 1 : 0;
    return count;
}

std::size_t TestMeter::bytesReceived() const {
    std::lock_guard lock(mutex_);
    return bytesReceived_;
}

// Counts from the meter's start, not from this call; if the count is already reached, the next
// line of any kind unplugs.
void TestMeter::unplugAfterUsageLines(int count) {
    unplugAfter_ = count;
}

void TestMeter::setReading(bool reading) {
    if (reading)
        isPaused_ = false;
    reading_ = reading;
}

// The condition runs with mutex_ held, so it must use the vector it is given; calling lines() or
// bytesReceived() from it would deadlock. It is also checked once before waiting.
bool TestMeter::waitUntil(const std::function<bool(const std::vector<Line>&)>& condition,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return condition(lines_); });
}

}  // namespace kelvara::test
