#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvara {

// One worker thread that runs submitted tasks one at a time, in submission order.
// Destruction finishes the running task, drops the queued ones and joins the thread.
// What a task throws ends that task only.
class WorkerQueue {
public:
    WorkerQueue();
    ~WorkerQueue() noexcept;
    WorkerQueue(const WorkerQueue&) = delete;
    WorkerQueue& operator=(const WorkerQueue&) = delete;

    void submit(std::function<void()> task);
    bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace kelvara
