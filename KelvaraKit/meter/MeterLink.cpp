#include "MeterLink.hpp"

// Asio 1.22 turns its coroutine support on for Clang only with libc++; Clang 14 with
// libstdc++ has the standard <coroutine> as well.
#if defined(__clang__) && !defined(ASIO_HAS_CO_AWAIT) && defined(__cpp_impl_coroutine)
#define ASIO_HAS_CO_AWAIT 1
#endif

#include <pthread.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <thread>

#include "FlashError.hpp"
#include "MeterFlasher.hpp"
#include "MeterProtocol.hpp"
#include "SerialPort.hpp"
#include "SerialTransport.hpp"

namespace kelvara {

namespace {

using namespace std::chrono_literals;

constexpr auto pollInterval = 100ms;          // between looks for the greeting answer
constexpr int pollAttempts = 20;              // about 2 s for a meter that never answers
constexpr int greetingEvery = 3;              // polls between repeated greetings
constexpr double greetingWindowSeconds = 15;  // greetings are repeated only this long
constexpr auto linePause = 60ms;              // paces the meter's input after every usage line

// What a software installation reports when something other than the flasher's and the
// port's own errors ended it (the flasher turns its own surprises into a FlashError).
FlashError unexpectedUpdateFailure() {
    try {
        throw;
    } catch (const std::exception& failure) {
        return FlashError(std::string("The update stopped because of an unexpected failure: ") +
                          failure.what() + ".");
    } catch (...) {
        return FlashError("The update stopped because of an unexpected failure.");
    }
}

}  // namespace

// Everything below is touched only on the link's thread, by one handler at a time.
// Coroutines give the thread up only at their timer waits; after each wait they read
// `port` and `protocolVersion` afresh, because another operation may have run meanwhile.
struct MeterLink::State {
    State(DeviceFinder finder, WallClock wallClock)
        : findDevice(std::move(finder)), clock(std::move(wallClock)) {}

    asio::awaitable<bool> connect();
    void listen(bool askingAgain);
    asio::awaitable<MeterStatus> send(std::vector<UsageSnapshot> snapshots);
    asio::awaitable<bool> showTestPattern();
    MeterStatus status() const;
    // An operation that threw has failed: like a failed write, the port is dropped and the
    // next send starts afresh. Returns the status that leaves.
    MeterStatus failed();

    // Writes one line; a write error means the meter went away, so the port is dropped.
    // A busy device (false) keeps the port.
    bool writeOrDrop(std::string_view text);
    asio::awaitable<void> wait(std::chrono::steady_clock::duration duration);

    void open(std::unique_ptr<SerialPort> newPort);
    template <typename Operation>
    void spawn(Operation operation);

    const DeviceFinder findDevice;
    const WallClock clock;

    std::unique_ptr<SerialPort> port;               // absent: no meter connected
    std::int64_t protocolVersion = legacyProtocol;  // protocol version from the greeting answer
    std::int64_t build = 0;                         // firmware build from the greeting answer
    double connectedAt = -std::numeric_limits<double>::infinity();
    bool answered = false;  // the open port's device has answered a greeting
    std::string failure;    // why the device last tried is not connected (the port's error)

    // The software installation runs as one plain handler posted to `context`, so no other
    // link operation runs until it ends. It drops `port` first (an interrupted send then
    // skips its remaining writes), opens `findDevice()` afresh for the flasher and leaves
    // the link disconnected. Throws FlashError or SerialPortError.
    void update(const FirmwareImage& image, const std::function<void(double)>& progress);

    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
};

std::optional<std::string> MeterLink::firstCandidate() {
    auto paths = SerialPort::candidates();
    if (paths.empty())
        return std::nullopt;
    return paths.front();
}

MeterLink::MeterLink(DeviceFinder findDevice, WallClock clock)
    : state_(std::make_unique<State>(std::move(findDevice), std::move(clock))) {
    state_->thread = std::thread([state = state_.get()] {
        // Named for profiles and bench/run, which report the link's share of the time.
        pthread_setname_np(pthread_self(), "kelvara-meter");
        // A completion that throws must not end the link's thread.
        for (;;) {
            try {
                state->context.run();
                return;
            } catch (...) {
            }
        }
    });
}

MeterLink::~MeterLink() noexcept {
    // Stops between handlers: a send suspended in a wait never resumes; its frame (and
    // with it any waiting promise, which then reports a broken promise) is destroyed
    // with the context, after the thread has ended.
    state_->work.reset();
    state_->context.stop();
    if (state_->thread.joinable())
        state_->thread.join();
}

void MeterLink::send(std::vector<UsageSnapshot> snapshots,
                     std::function<void(MeterStatus)> completion) {
    state_->spawn([state = state_.get(), snapshots = std::move(snapshots),
                   completion = std::move(completion)]() mutable -> asio::awaitable<void> {
        MeterStatus result;
        try {
            result = co_await state->send(std::move(snapshots));
        } catch (...) {
            result = state->failed();
        }
        completion(std::move(result));
    });
}

std::future<MeterStatus> MeterLink::send(std::vector<UsageSnapshot> snapshots) {
    auto promise = std::make_shared<std::promise<MeterStatus>>();
    auto future = promise->get_future();
    send(std::move(snapshots), [promise](MeterStatus result) { promise->set_value(result); });
    return future;
}

void MeterLink::showTestPattern(std::function<void(bool)> completion) {
    state_->spawn([state = state_.get(),
                   completion = std::move(completion)]() mutable -> asio::awaitable<void> {
        bool written = false;
        try {
            written = co_await state->showTestPattern();
        } catch (...) {
            state->failed();
        }
        completion(written);
    });
}

std::future<bool> MeterLink::showTestPattern() {
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    showTestPattern([promise](bool written) { promise->set_value(written); });
    return future;
}

void MeterLink::status(std::function<void(MeterStatus)> completion) {
    asio::post(state_->context, [state = state_.get(), completion = std::move(completion)] {
        completion(state->status());
    });
}

std::future<MeterStatus> MeterLink::status() {
    auto promise = std::make_shared<std::promise<MeterStatus>>();
    auto future = promise->get_future();
    status([promise](MeterStatus result) { promise->set_value(result); });
    return future;
}

void MeterLink::update(FirmwareImage image, std::function<void(double)> progress,
                       std::function<void(std::optional<std::string>)> completion) {
    asio::post(state_->context,
               [state = state_.get(), image = std::move(image), progress = std::move(progress),
                completion = std::move(completion)] {
                   std::optional<std::string> error;
                   try {
                       state->update(image, progress);
                   } catch (const FlashError& failure) {
                       error = failure.description();
                   } catch (const SerialPortError& failure) {
                       error = failure.description();
                   } catch (...) {
                       error = unexpectedUpdateFailure().description();
                   }
                   if (completion)
                       completion(std::move(error));
               });
}

std::future<void> MeterLink::update(FirmwareImage image, std::function<void(double)> progress) {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    asio::post(state_->context, [state = state_.get(), image = std::move(image),
                                 progress = std::move(progress), promise] {
        try {
            state->update(image, progress);
            promise->set_value();
        } catch (const FlashError&) {
            promise->set_exception(std::current_exception());
        } catch (const SerialPortError&) {
            promise->set_exception(std::current_exception());
        } catch (...) {
            promise->set_exception(std::make_exception_ptr(unexpectedUpdateFailure()));
        }
    });
    return future;
}

void MeterLink::State::update(const FirmwareImage& image,
                              const std::function<void(double)>& progress) {
    port.reset();  // closes the device, so that the flasher can open it afresh
    failure.clear();
    std::optional<std::string> path;
    try {
        path = findDevice();
    } catch (...) {
        path.reset();  // a finder that fails has found nothing
    }
    if (!path)
        throw FlashError("The meter isn't plugged in.");
    // The flasher's port lives for this call only: the link stays disconnected, and its
    // next send meets the new software with a fresh greeting.
    SerialPort flasherPort(*path, MeterProtocol::baudRate);
    SerialTransport line(flasherPort);
    MeterFlasher(line).flash(image.bytes, MeterFlasher::applicationOffset, progress);
}

template <typename Operation>
void MeterLink::State::spawn(Operation operation) {
    asio::co_spawn(context, std::move(operation), asio::detached);
}

asio::awaitable<void> MeterLink::State::wait(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(context, duration);
    std::error_code cutShort;  // a cancelled wait is not an error: the step goes on
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cutShort));
}

bool MeterLink::State::writeOrDrop(std::string_view text) {
    try {
        return port->write(std::string(text));
    } catch (const SerialPortError& error) {
        port.reset();
        failure = error.description();
        return false;
    }
}

void MeterLink::State::open(std::unique_ptr<SerialPort> newPort) {
    port = std::move(newPort);
    protocolVersion = legacyProtocol;
    build = 0;
    answered = false;
    failure.clear();
    connectedAt = clock();
}

asio::awaitable<bool> MeterLink::State::connect() {
    if (port) {
        listen(true);
        co_return port != nullptr;
    }
    failure.clear();
    std::optional<std::string> path;
    try {
        path = findDevice();
    } catch (...) {
        co_return false;
    }
    if (!path)
        co_return false;
    try {
        open(std::make_unique<SerialPort>(*path, MeterProtocol::baudRate));
    } catch (const SerialPortError& error) {
        failure = error.description();
        co_return false;  // no meter there (yet): the next send tries again
    }
    writeOrDrop(MeterProtocol::hello);
    for (int attempt = 1; attempt <= pollAttempts && !showsEveryTool(protocolVersion) && port;
         ++attempt) {
        co_await wait(pollInterval);
        listen(attempt % greetingEvery == 0);
    }
    listen(true);
    co_return port != nullptr;
}

void MeterLink::State::listen(bool askingAgain) {
    if (!port)
        return;
    // Only this one drain is looked at: an answer split across two drains goes
    // unrecognised, and the next greeting makes the meter answer again.
    const std::string text = port->read();
    if (auto version = MeterProtocol::version(text)) {
        answered = true;
        protocolVersion = *version;
        build = MeterProtocol::build(text).value_or(0);
        return;
    }
    if (askingAgain && !showsEveryTool(protocolVersion) &&
        clock() - connectedAt < greetingWindowSeconds) {
        writeOrDrop(MeterProtocol::hello);
    }
}

asio::awaitable<MeterStatus> MeterLink::State::send(std::vector<UsageSnapshot> snapshots) {
    const bool connected = co_await connect();
    if (connected && !snapshots.empty()) {
        if (!showsEveryTool(protocolVersion)) {
            if (port)
                writeOrDrop(MeterProtocol::legacyLine(snapshots.front()));
        } else {
            for (const std::string& line : MeterProtocol::lines(snapshots)) {
                if (port)
                    writeOrDrop(line);
                // Also after the last line and after a dropped port: the meter's pace.
                co_await wait(linePause);
            }
        }
    }
    co_return status();
}

asio::awaitable<bool> MeterLink::State::showTestPattern() {
    const bool connected = co_await connect();
    if (!connected || !showsEveryTool(protocolVersion) || !port)
        co_return false;  // old meters have none
    co_return writeOrDrop(MeterProtocol::testPattern);
}

MeterStatus MeterLink::State::failed() {
    port.reset();
    failure.clear();
    return status();
}

MeterStatus MeterLink::State::status() const {
    if (!port)
        return MeterStatus::notFound(failure);
    return MeterStatus::connected(port->path(), protocolVersion, build, answered);
}

}  // namespace kelvara
