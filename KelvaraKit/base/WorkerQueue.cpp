/*
 * Passes closures from submitting threads to one worker through a deque and a stop flag, both
 * guarded by one mutex; the condition variable wakes the worker after either changes.
 */
#include "WorkerQueue.hpp"

namespace kelvara {

// worker_ is the last member declared, so the mutex, condition variable, deque and flag exist
// before run() starts using them.
WorkerQueue::WorkerQueue() : worker_([this] { run(); }) {}

WorkerQueue::~WorkerQueue() noexcept {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        tasks_.clear();
    }
    wake_.notify_one();
    if (worker_.joinable())
        worker_.join();
}

void WorkerQueue::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void WorkerQueue::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_)
                return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // A task that throws has failed on its own; the queue goes on with the next one.
        try {
            task();
        } catch (...) {
        }
    }
}

}  // namespace kelvara
