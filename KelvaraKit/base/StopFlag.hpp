#pragma once

#include <atomic>
#include <exception>

namespace kelvara {

// What long work throws when it was asked to stop: nothing it did is wanted any more.
struct Stopped : std::exception {
    const char* what() const noexcept override { return "stopped"; }
};

// Asks long work on other threads (a first read of a large home) to end early. Set once by
// the owner that goes away; the work checks it between files and between chunks of a file,
// so that it ends within a moment, not at the end of its read.
class StopFlag {
public:
    void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
    bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
    // Throws Stopped once requested.
    void check() const {
        if (requested())
            throw Stopped();
    }

private:
    std::atomic<bool> requested_{false};
};

}  // namespace kelvara
