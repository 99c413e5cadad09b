#pragma once

#include <cerrno>
#include <csignal>
#include <ctime>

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

}  // namespace kelvara::cli
