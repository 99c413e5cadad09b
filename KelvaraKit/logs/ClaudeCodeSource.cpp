#include "ClaudeCodeSource.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include <condition_variable>
#include <mutex>

#include <sys/stat.h>

#include "ClaudeLimits.hpp"
#include "JsonLine.hpp"
#include "Saturating.hpp"
#include "Timestamp.hpp"

namespace kelvara {

namespace {

// What a line holds of the keys this source reads.
struct Line {
    bool hasMessage = false;
    bool hasUsage = false;
    std::optional<std::string_view> id;
    std::optional<std::string_view> requestId;
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> sessionId;
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cacheCreation = 0;
    std::int64_t cacheRead = 0;
};

// A count below 0 is no usage at all: it counts as 0.
std::int64_t tokens(JsonLine::json::value count) {
    return std::max<std::int64_t>(0, JsonLine::count(count));
}

bool decodeUsage(JsonLine::json::value value, Line& line) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, JsonLine::json::value count) {
        if (key == "input_tokens") {
            line.input = tokens(count);
        } else if (key == "output_tokens") {
            line.output = tokens(count);
        } else if (key == "cache_creation_input_tokens") {
            line.cacheCreation = tokens(count);
        } else if (key == "cache_read_input_tokens") {
            line.cacheRead = tokens(count);
        }
        return true;
    });
}

bool decodeMessage(JsonLine::json::value value, Line& line) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, JsonLine::json::value field) {
        if (key == "id") {
            line.id = JsonLine::string(field);
        } else if (key == "usage") {
            line.input = line.output = line.cacheCreation = line.cacheRead = 0;
            line.hasUsage = JsonLine::isObject(field);
            if (line.hasUsage)
                return decodeUsage(field, line);
        }
        return true;
    });
}

// False when the line is not a well-formed JSON object.
bool decode(JsonLine::Parser& parser, std::string_view text, Line& line) {
    JsonLine::json::document document;
    if (parser.iterate(text).get(document))
        return false;
    JsonLine::json::object top;
    if (document.get_object().get(top))
        return false;
    bool wellFormed =
        JsonLine::forEachField(top, [&](JsonLine::Key key, JsonLine::json::value value) {
            if (key == "message") {
                line.hasMessage = JsonLine::isObject(value);
                line.hasUsage = false;
                line.id.reset();
                if (line.hasMessage)
                    return decodeMessage(value, line);
            } else if (key == "requestId") {
                line.requestId = JsonLine::string(value);
            } else if (key == "timestamp") {
                line.timestamp = JsonLine::string(value);
            } else if (key == "sessionId") {
                line.sessionId = JsonLine::string(value);
            }
            return true;
        });
    // Nothing may follow the object.
    return wellFormed && document.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace

namespace {

bool selects(std::string_view name) {
    return name.ends_with(".jsonl");
}

}  // namespace

ClaudeCodeSource::ClaudeCodeSource(std::vector<std::filesystem::path> roots,
                                   std::filesystem::path limitsFile, ReadMode mode)
    : folders_(std::move(roots), selects),
      watch_(selects),
      reader_("\"usage\"", mode),
      json_(std::make_unique<JsonLine::Parser>()),
      limitsFile_(std::move(limitsFile)) {}

ClaudeCodeSource::~ClaudeCodeSource() = default;
ClaudeCodeSource::ClaudeCodeSource(ClaudeCodeSource&&) noexcept = default;
ClaudeCodeSource& ClaudeCodeSource::operator=(ClaudeCodeSource&&) noexcept = default;

std::vector<std::filesystem::path> ClaudeCodeSource::defaultRoots(
    const std::filesystem::path& home) {
    return logRoots(ToolID::claudeCode, home, emptyEnvironment()).paths;
}

bool ClaudeCodeSource::isInstalled() const {
    return folders_.anyFolder();
}

namespace {

// Files at least, per thread, for the first read to be shared out; and threads at most.
constexpr std::size_t filesPerThread = 2;
constexpr std::size_t maxThreads = 8;

std::uint64_t keyHash(std::string& scratch, const Line& line) {
    scratch.assign(line.id.value_or(std::string_view()));
    scratch += '|';
    scratch += line.requestId.value_or(std::string_view());
    return std::hash<std::string_view>{}(scratch);
}

}  // namespace

// What one thread of a shared-out first read owns: its files' reader and its parser.
struct ClaudeCodeSource::Reading {
    Reading(std::string_view marker, ReadMode mode) : reader(marker, mode) {}

    // Appends the usage lines of `file` to `found`, decoded in file order.
    void read(const std::string& file, std::vector<Decoded>& found) {
        reader.read(file, file, [&](std::string_view text) {
            Line line;
            if (decode(json, text, line) && line.hasMessage && line.hasUsage) {
                std::string_view name = line.sessionId.value_or("?");
                if (name != lastSessionText) {
                    lastSessionText.assign(name);
                    lastSession = SessionID(name);
                }
                const bool keyed = line.id || line.requestId;
                found.push_back(Decoded{
                    keyed, keyed ? keyHash(key, line) : 0,
                    Figures{Saturating::add(Saturating::add(line.input, line.output),
                                            Saturating::add(line.cacheCreation, line.cacheRead)),
                            line.output, line.cacheRead},
                    line.timestamp ? Timestamp::parse(*line.timestamp) : std::nullopt,
                    lastSession});
            }
            json.done();
        });
    }

    LogReader reader;
    JsonLine::Parser json;
    std::string key;
    std::string lastSessionText;
    SessionID lastSession;
};

void ClaudeCodeSource::refreshLimits() {
    if (limitsFile_.empty())
        return;
    struct stat info {};
    std::optional<FileStamp> stamp;
    if (::stat(limitsFile_.c_str(), &info) == 0) {
        stamp = FileStamp{
            static_cast<std::uint64_t>(info.st_ino), static_cast<std::int64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
    }
    if (stamp == limitsStamp_)
        return;
    limitsStamp_ = stamp;
    // Writers replace the file whole, so it is never seen half written: one that is gone
    // or does not read has no figures.
    recorded_.reset();
    if (stamp)
        recorded_ = ClaudeLimits::read(limitsFile_);
}

std::optional<RateLimits> ClaudeCodeSource::limits(double now) const {
    if (!recorded_)
        return std::nullopt;
    ClaudeLimits::Observation due = *recorded_;
    if (due.fiveHour && due.fiveHour->observedAt > now)
        due.fiveHour.reset();
    if (due.sevenDay && due.sevenDay->observedAt > now)
        due.sevenDay.reset();
    return due.rateLimits();
}

void ClaudeCodeSource::refresh() {
    // Read once, the files were not kept track of: reading them again would count them twice.
    if (reader_.mode() == ReadMode::once && std::exchange(read_, true))
        return;
    refreshLimits();
    // All files on a full check, else only those that may have changed.
    const auto& due = watch_.due(folders_);
    const auto& files = watch_.files();
    // The first read of a large history is most of a cold start: it is shared out. Later
    // reads find little that is new, and stay on this thread.
    const std::size_t threads =
        std::min({maxThreads, static_cast<std::size_t>(std::thread::hardware_concurrency()),
                  files.size() / filesPerThread});
    if (reader_.files() == 0 && watch_.lastWasFull() && threads >= 2) {
        readInParallel(files, threads);
        return;
    }
    std::vector<UsageEntry> batch;
    try {
        for (std::uint32_t index : due) {
            const std::string file = files[index];
            // A file with new content is read again from its start; the message keys drop
            // what was counted before.
            reader_.read(file, file, [&](std::string_view line) {
                if (auto entry = parse(line))
                    batch.push_back(*entry);
            });
        }
    } catch (...) {
        history_.add(std::move(batch));  // what was read stays read
        throw;
    }
    history_.add(std::move(batch));
}

void ClaudeCodeSource::readInParallel(const LogFolders::Files& files, std::size_t threads) {
    // The helpers take the files one at a time, in order, and decode their lines; this
    // thread weighs each file's lines as soon as that file and all before it are done.
    // Helpers take no further file while `waitingLimit` decoded lines wait for the
    // weighing (held up by a large file before them), so the memory they take stays
    // small whatever the size of the history.
    constexpr std::size_t waitingLimit = 128 << 10;
    constexpr std::size_t spareCapacity = 16 << 10;
    constexpr std::size_t handOverFiles = 32;
    constexpr std::size_t handOverLines = 1024;
    struct File {
        bool done = false;
        std::vector<Decoded> lines;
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
    std::vector<std::vector<Decoded>> spare;
    std::exception_ptr failure;

    std::vector<std::unique_ptr<Reading>> readings;
    std::vector<UsageEntry> batch;
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 0; t < threads; ++t) {
            readings.push_back(std::make_unique<Reading>(reader_.marker(), reader_.mode()));
            helpers.emplace_back([&, reading = readings.back().get()] {
                // Files read but not yet handed over: small files are handed over a few
                // dozen at a time, so that this thread wakes once for all of them.
                std::vector<std::pair<std::size_t, std::vector<Decoded>>> pending;
                std::size_t pendingLines = 0;
                std::vector<Decoded> lines;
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
                std::vector<Decoded> lines;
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
                for (Decoded& line : lines) {
                    saw(line.session);
                    if (counts(line.keyed, line.hash, line.figures) && line.time) {
                        batch.push_back(UsageEntry{*line.time, line.session, line.figures.total,
                                                   line.figures.output, line.figures.cacheRead});
                    }
                }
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
    if (failure) {
        // Nothing of this read is kept: the next one starts again from nothing.
        maxima_ = KeyMaxima();
        sessionsSeen_.clear();
        lastSeen_.reset();
        history_.touchAll();
        std::rethrow_exception(failure);
    }
    std::vector<LogReader*> readers;
    for (auto& reading : readings)
        readers.push_back(&reading->reader);
    reader_.adopt(readers);
    history_.add(std::move(batch));
}

bool ClaudeCodeSource::counts(bool keyed, std::uint64_t hash, Figures& figures) {
    if (!keyed)
        return true;
    auto [slot, isNew] = maxima_.insert(hash);
    if (isNew) {
        maxima_.setFigures(slot, figures);
        return true;
    }
    // A later copy of the same response counts only what it raises. Its figures become
    // the maxima even when its time stamp does not parse.
    Figures maxima = maxima_.figures(slot);
    Figures raised{
        std::max<std::int64_t>(0, Saturating::subtract(figures.total, maxima.total)),
        std::max<std::int64_t>(0, Saturating::subtract(figures.output, maxima.output)),
        std::max<std::int64_t>(0, Saturating::subtract(figures.cacheRead, maxima.cacheRead))};
    maxima.total = std::max(maxima.total, figures.total);
    maxima.output = std::max(maxima.output, figures.output);
    maxima.cacheRead = std::max(maxima.cacheRead, figures.cacheRead);
    maxima_.setFigures(slot, maxima);
    if (raised.total == 0 && raised.output == 0 && raised.cacheRead == 0)
        return false;
    figures = raised;
    return true;
}

std::optional<UsageEntry> ClaudeCodeSource::parse(std::string_view text) {
    Line line;
    bool decoded = decode(*json_, text, line);
    auto done = [this](std::optional<UsageEntry> entry) {
        json_->done();
        return entry;
    };
    if (!decoded || !line.hasMessage || !line.hasUsage)
        return done(std::nullopt);

    Figures figures{Saturating::add(Saturating::add(line.input, line.output),
                                    Saturating::add(line.cacheCreation, line.cacheRead)),
                    line.output, line.cacheRead};
    const bool keyed = line.id || line.requestId;
    const SessionID of = session(line.sessionId);
    saw(of);
    if (!counts(keyed, keyed ? keyHash(key_, line) : 0, figures))
        return done(std::nullopt);
    // Only now, as most copies of a response end above.
    std::optional<double> time = line.timestamp ? Timestamp::parse(*line.timestamp) : std::nullopt;
    if (!time)
        return done(std::nullopt);
    return done(UsageEntry{*time, of, figures.total, figures.output, figures.cacheRead});
}

// Consecutive lines nearly always share a session: reuse it rather than intern again.
void ClaudeCodeSource::saw(SessionID session) {
    if (lastSeen_ && *lastSeen_ == session)
        return;
    lastSeen_ = session;
    if (sessionsSeen_.insert(session))
        history_.touch(session);
}

std::vector<SessionID> ClaudeCodeSource::sessionsInLogs() const {
    return sessionsSeen_.sessions();
}

std::vector<SessionID> ClaudeCodeSource::presentInLogs(std::span<const SessionID> among) const {
    std::vector<SessionID> present;
    for (SessionID session : among) {
        if (sessionsSeen_.contains(session))
            present.push_back(session);
    }
    return present;
}

SessionID ClaudeCodeSource::session(std::optional<std::string_view> text) {
    std::string_view name = text.value_or("?");
    if (name != lastSessionText_) {
        lastSessionText_.assign(name);
        lastSession_ = SessionID(name);
    }
    return lastSession_;
}

std::pair<std::size_t, bool> ClaudeCodeSource::KeyMaxima::insert(std::uint64_t hash) {
    if (hash == 0)
        hash = 1;  // 0 marks free slots; one collision in 2^64 is acceptable
    // The copies of one response follow each other: the slot of the previous key saves a
    // cache miss on a large table.
    if (last_ < slots_.size() && slots_[last_].hash == hash)
        return {last_, false};
    if ((count_ + 1) * 20 > slots_.size() * 17)
        grow();
    const std::size_t size = slots_.size();
    for (std::size_t i = home(hash, size);; i = i + 1 == size ? 0 : i + 1) {
        Slot& slot = slots_[i];
        last_ = i;
        if (slot.hash == hash)
            return {i, false};
        if (slot.hash == 0) {
            slot.hash = hash;
            ++count_;
            return {i, true};
        }
    }
}

ClaudeCodeSource::Figures ClaudeCodeSource::KeyMaxima::figures(std::size_t index) const {
    const Slot& slot = slots_[index];
    const std::uint64_t packed = slot.figures;
    if ((packed & aside) == aside)
        return large_.at(slot.hash);
    return Figures{
        static_cast<std::int64_t>(packed & aside),
        static_cast<std::int64_t>(packed >> totalBits & ((std::uint64_t{1} << outputBits) - 1)),
        static_cast<std::int64_t>(packed >> (totalBits + outputBits))};
}

void ClaudeCodeSource::KeyMaxima::setFigures(std::size_t index, const Figures& figures) {
    Slot& slot = slots_[index];
    auto fits = [](std::int64_t value, int bits) {
        return value >= 0 && value < (std::int64_t{1} << bits);
    };
    const bool wasAside = (slot.figures & aside) == aside;
    if (fits(figures.total, totalBits) && figures.total != static_cast<std::int64_t>(aside) &&
        fits(figures.output, outputBits) && fits(figures.cacheRead, cacheReadBits)) {
        if (wasAside)
            large_.erase(slot.hash);
        slot.figures = static_cast<std::uint64_t>(figures.total) |
                       static_cast<std::uint64_t>(figures.output) << totalBits |
                       static_cast<std::uint64_t>(figures.cacheRead) << (totalBits + outputBits);
        return;
    }
    slot.figures = aside;
    large_[slot.hash] = figures;
}

void ClaudeCodeSource::KeyMaxima::grow() {
    std::vector<Slot> bigger(slots_.empty() ? 1024 : slots_.size() + slots_.size() / 2);
    const std::size_t size = bigger.size();
    for (const Slot& slot : slots_) {
        if (slot.hash == 0)
            continue;
        std::size_t i = home(slot.hash, size);
        while (bigger[i].hash != 0)
            i = i + 1 == size ? 0 : i + 1;
        bigger[i] = slot;
    }
    slots_ = std::move(bigger);
    last_ = ~std::size_t{0};
}

}  // namespace kelvara
