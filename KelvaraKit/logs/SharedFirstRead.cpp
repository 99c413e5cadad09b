#include "SharedFirstRead.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace kelvara {

namespace {

// What one helper owns: its files' reader and its decoder.
struct Reading {
    explicit Reading(const LogReader& like)
        : reader(std::make_unique<LogReader>(like.marker(), like.orMarker(), like.mode())) {
        reader->setStop(like.stop());
    }

    // Appends the usage lines of `file` to `found`, decoded in file order.
    void read(const std::string& file, std::vector<ClaudeCodeLine>& found) {
        reader->read(file, file, [&](std::string_view text) {
            if (auto line = decoder.decode(text))
                found.push_back(*line);
        });
    }

    std::unique_ptr<LogReader> reader;
    ClaudeCodeDecoder decoder;
};

}  // namespace

std::vector<std::unique_ptr<LogReader>> SharedFirstRead::read(const LogFolders::Files& files,
                                                              std::size_t threads,
                                                              const LogReader& like,
                                                              const Weigh& weigh) {
    using Lines = std::vector<ClaudeCodeLine>;
    // Helpers take no further file while `waitingLimit` decoded lines wait for the
    // weighing (held up by a large file before them), so the memory they take stays
    // small whatever the size of the history.
    constexpr std::size_t waitingLimit = 128 << 10;
    constexpr std::size_t spareCapacity = 16 << 10;
    constexpr std::size_t handOverFiles = 32;
    constexpr std::size_t handOverLines = 1024;
    struct File {
        bool done = false;
        Lines lines;
    };
    std::vector<File> slots(files.size());
    std::mutex mutex;
    // Helpers wait on `room` while too many decoded lines wait; this thread waits on
    // `ready` for the file it weighs next. With a million small files, waking every
    // thread for every file would cost more than reading them.
    std::condition_variable room;
    std::condition_variable ready;
    std::atomic<std::size_t> next = 0;  // the next file a helper takes
    std::size_t waiting = 0;            // decoded lines of files done, not yet weighed
    std::size_t awaited = 0;            // the file this thread weighs next
    bool full = false;                  // helpers wait for room
    // Emptied lists, kept for the next files: growing fresh ones for every file in every
    // thread leaves much freed memory behind in the allocator's per-thread pools.
    std::vector<Lines> spare;
    std::exception_ptr failure;

    std::vector<std::unique_ptr<Reading>> readings;
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 0; t < threads; ++t) {
            readings.push_back(std::make_unique<Reading>(like));
            helpers.emplace_back([&, reading = readings.back().get()] {
                // Files read but not yet handed over: small files are handed over a few
                // dozen at a time, so that this thread wakes once for all of them.
                std::vector<std::pair<std::size_t, Lines>> pending;
                std::size_t pendingLines = 0;
                Lines lines;
                for (;;) {
                    const std::size_t i = next.fetch_add(1);
                    if (i < files.size()) {
                        try {
                            reading->read(files[i], lines);
                        } catch (...) {
                            std::lock_guard lock(mutex);
                            failure = std::current_exception();
                            room.notify_all();
                            ready.notify_one();
                            return;
                        }
                        pendingLines += lines.size();
                        pending.emplace_back(i, std::move(lines));
                        lines = {};
                        if (pending.size() < handOverFiles && pendingLines < handOverLines)
                            continue;
                    }
                    std::unique_lock lock(mutex);
                    bool wanted = false;
                    for (auto& [index, decoded] : pending) {
                        waiting += decoded.size();
                        slots[index].lines = std::move(decoded);
                        slots[index].done = true;
                        wanted = wanted || index == awaited;
                    }
                    pending.clear();
                    pendingLines = 0;
                    if (wanted)
                        ready.notify_one();
                    if (i >= files.size())
                        return;
                    // Only after the files are handed over, so that the one weighed next
                    // is never held up by a helper waiting for room.
                    if (waiting >= waitingLimit) {
                        full = true;
                        room.wait(lock, [&] { return failure || waiting < waitingLimit; });
                    }
                    if (failure)
                        return;
                    if (!spare.empty()) {
                        lines = std::move(spare.back());
                        spare.pop_back();
                    }
                }
            });
        }
        // A failure here must reach the helpers too, or they would wait for ever.
        try {
            for (std::size_t i = 0; i < files.size(); ++i) {
                Lines lines;
                {
                    std::unique_lock lock(mutex);
                    awaited = i;
                    ready.wait(lock, [&] { return failure || slots[i].done; });
                    if (failure)
                        break;
                    lines = std::move(slots[i].lines);
                    waiting -= lines.size();
                    if (full && waiting < waitingLimit) {
                        full = false;
                        room.notify_all();
                    }
                }
                weigh(lines);
                if (lines.capacity() > 0 && lines.capacity() <= spareCapacity) {
                    lines.clear();
                    std::lock_guard lock(mutex);
                    if (spare.size() < 2 * threads)
                        spare.push_back(std::move(lines));
                }
            }
        } catch (...) {
            std::lock_guard lock(mutex);
            failure = std::current_exception();
            room.notify_all();
        }
    }  // the helpers are joined here
    if (failure)
        std::rethrow_exception(failure);
    std::vector<std::unique_ptr<LogReader>> readers;
    readers.reserve(readings.size());
    for (auto& reading : readings)
        readers.push_back(std::move(reading->reader));
    return readers;
}

}  // namespace kelvara
