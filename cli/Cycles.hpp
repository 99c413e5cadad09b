#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <future>
#include <optional>

namespace kelvara::cli {

// The app's refresh period, which the following commands keep too.
inline constexpr int cycleSeconds = 5;

// Waits for the next cycle; false when the user asked to stop (one of `stopSignals`,
// blocked by the caller: Ctrl-C, SIGTERM).
inline bool sleepUntilNextCycle(const sigset_t& stopSignals) {
    const timespec period{cycleSeconds, 0};
    for (;;) {
        const int signal = sigtimedwait(&stopSignals, nullptr, &period);
        if (signal > 0)
            return false;
        if (errno == EAGAIN)
            return true;
        // EINTR from another signal: wait again.
    }
}

// The result of work on another thread, or absent when the user asked to stop first (one of
// `stopSignals`, blocked by the caller).
template <typename Result>
std::optional<Result> resultUnlessStopped(std::future<Result> future, const sigset_t& stopSignals) {
    const timespec poll{0, 20'000'000};  // how late a result or a stop is noticed
    for (;;) {
        if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            return future.get();
        if (sigtimedwait(&stopSignals, nullptr, &poll) > 0)
            return std::nullopt;
    }
}

}  // namespace kelvara::cli
