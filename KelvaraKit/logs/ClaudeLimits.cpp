#include "ClaudeLimits.hpp"

#include "JsonText.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "JsonLine.hpp"
#include "UsageSources.hpp"

namespace kelvara::ClaudeLimits {

namespace {

namespace json = JsonLine::json;

// The state file is a few hundred bytes; anything much larger is not ours.
constexpr std::size_t stateLimit = 64 * 1024;
// A session id longer than this is not Claude Code's (it uses UUIDs): it is left out.
constexpr std::size_t sessionLimit = 128;
// How long a writer waits for another one's lock. A write takes well under a millisecond.
constexpr auto lockPatience = std::chrono::milliseconds(250);

constexpr int stateVersion = 1;

// Keys of a window: the status line's and the state file's share the first two.
struct WindowFields {
    std::optional<double> used;
    std::optional<double> resets;
    std::optional<double> observed;
    std::optional<std::string_view> session;
};

bool decodeWindow(json::value value, WindowFields& into) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, json::value field) {
        if (key == "used_percentage") {
            into.used = JsonLine::real(field);
        } else if (key == "resets_at") {
            into.resets = JsonLine::real(field);
        } else if (key == "observed_at") {
            into.observed = JsonLine::real(field);
        } else if (key == "session_id") {
            into.session = JsonLine::string(field);
        }
        return true;
    });
}

std::string sessionText(std::optional<std::string_view> session) {
    if (!session || session->size() > sessionLimit)
        return {};
    return std::string(*session);
}

void appendNumber(std::string& out, double value) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void appendWindow(std::string& out, std::string_view name, const Window& window) {
    out += ",\"";
    out += name;
    out += "\":{\"used_percentage\":";
    appendNumber(out, window.usedPercent);
    out += ",\"resets_at\":";
    appendNumber(out, window.resetsAt);
    out += ",\"observed_at\":";
    appendNumber(out, window.observedAt);
    out += ",\"session_id\":";
    out += jsonQuoted(window.session);
    out += '}';
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Creates the missing folders of `folder`, private to the user as state folders are.
bool makeFolders(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error))
        return true;
    if (folder.has_parent_path() && folder.parent_path() != folder &&
        !makeFolders(folder.parent_path()))
        return false;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + lockPatience;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~FileLock() {
        if (fd_ >= 0)
            ::close(fd_);  // releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

std::optional<Window> newer(const std::optional<Window>& stored,
                            const std::optional<Window>& seen) {
    if (!seen)
        return stored;
    if (!stored || seen->observedAt >= stored->observedAt)
        return seen;
    return stored;
}

// One window's stored observations merged with the one seen now: `current` and `later`.
void merge(std::optional<Window>& current, std::optional<Window>& later,
           const std::optional<Window>& seen) {
    if (!seen)
        return;
    const double present = seen->observedAt + futureSlack;
    std::optional<Window> newCurrent = seen;
    std::optional<Window> newLater;
    for (const auto* stored : {&later, &current}) {
        if (!*stored)
            continue;
        if ((*stored)->observedAt > present)
            newLater = newer(*stored, newLater);
        else if ((*stored)->observedAt > newCurrent->observedAt)
            newCurrent = *stored;
    }
    current = std::move(newCurrent);
    later = std::move(newLater);
}

// The newest of a window's observations made at or before `now`.
std::optional<Window> dueWindow(const std::optional<Window>& current,
                                const std::optional<Window>& later, double now) {
    std::optional<Window> due;
    for (const auto* window : {&current, &later}) {
        if (*window && (*window)->observedAt <= now &&
            (!due || (*window)->observedAt > due->observedAt))
            due = *window;
    }
    return due;
}

}  // namespace

double Observation::observedAt() const {
    return std::max(fiveHour ? fiveHour->observedAt : 0.0, sevenDay ? sevenDay->observedAt : 0.0);
}

Observation Observation::due(double now) const {
    return Observation{dueWindow(fiveHour, fiveHourLater, now),
                       dueWindow(sevenDay, sevenDayLater, now), std::nullopt, std::nullopt};
}

std::optional<RateLimits> Observation::rateLimits() const {
    if (!fiveHour && !sevenDay)
        return std::nullopt;
    RateLimits limits;
    if (fiveHour)
        limits.primary = RateLimit{fiveHour->usedPercent, fiveHourSeconds, fiveHour->resetsAt};
    if (sevenDay)
        limits.secondary = RateLimit{sevenDay->usedPercent, sevenDaySeconds, sevenDay->resetsAt};
    limits.observedAt = observedAt();
    return limits;
}

std::filesystem::path defaultPath() {
    std::filesystem::path base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/')
        base = state;
    else
        base = UsageSources::defaultHome() / ".local" / "state";
    return base / "kelvara" / "claude-limits.json";
}

std::optional<Observation> fromStatusLine(std::string_view input, double now) {
    if (input.size() > inputLimit)
        return std::nullopt;
    simdjson::padded_string padded(input);
    json::parser parser;
    json::document document;
    if (parser.iterate(padded).get(document))
        return std::nullopt;
    json::object top;
    if (document.get_object().get(top))
        return std::nullopt;
    WindowFields fiveHour;
    WindowFields sevenDay;
    std::optional<std::string_view> session;
    std::string sessionCopy;
    bool wellFormed = JsonLine::forEachField(top, [&](JsonLine::Key key, json::value value) {
        if (key == "session_id") {
            session = JsonLine::string(value);
            // The next field's decoding may reuse the buffer the text lives in.
            sessionCopy = sessionText(session);
        } else if (key == "rate_limits") {
            if (!JsonLine::isObject(value))
                return true;
            return JsonLine::forEachField(value, [&](JsonLine::Key name, json::value window) {
                if (name == "five_hour" && JsonLine::isObject(window))
                    return decodeWindow(window, fiveHour);
                if (name == "seven_day" && JsonLine::isObject(window))
                    return decodeWindow(window, sevenDay);
                return true;
            });
        }
        return true;
    });
    // A document cut short fails while its fields are visited: it is not the input.
    if (!wellFormed)
        return std::nullopt;
    Observation observation;
    auto take = [&](const WindowFields& fields, std::optional<Window>& into) {
        if (fields.used && fields.resets)
            into = Window{*fields.used, *fields.resets, now, sessionCopy};
    };
    take(fiveHour, observation.fiveHour);
    take(sevenDay, observation.sevenDay);
    if (!observation.fiveHour && !observation.sevenDay)
        return std::nullopt;
    return observation;
}

std::string encode(const Observation& observation) {
    std::string out = "{\"version\":" + std::to_string(stateVersion);
    if (observation.fiveHour)
        appendWindow(out, "five_hour", *observation.fiveHour);
    if (observation.sevenDay)
        appendWindow(out, "seven_day", *observation.sevenDay);
    // Readers that know only the two windows above pass these over.
    if (observation.fiveHourLater)
        appendWindow(out, "five_hour_later", *observation.fiveHourLater);
    if (observation.sevenDayLater)
        appendWindow(out, "seven_day_later", *observation.sevenDayLater);
    out += "}\n";
    return out;
}

std::optional<Observation> read(const std::filesystem::path& file) {
    // Whatever is found at that name, it must not stop the reader: a FIFO or a terminal
    // would block the open or the read (the status line holds the lock meanwhile, the app
    // its first cycle). So the open neither blocks nor follows a link, and only a regular
    // file, by what was opened, is read.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > stateLimit)
            break;
    }
    ::close(fd);
    if (text.size() > stateLimit)
        return std::nullopt;

    simdjson::padded_string padded(text);
    json::parser parser;
    json::document document;
    if (parser.iterate(padded).get(document))
        return std::nullopt;
    json::object top;
    if (document.get_object().get(top))
        return std::nullopt;
    std::optional<std::int64_t> version;
    Observation observation;
    auto take = [](const WindowFields& fields, std::optional<Window>& into) {
        if (fields.used && fields.resets && fields.observed)
            into =
                Window{*fields.used, *fields.resets, *fields.observed, sessionText(fields.session)};
    };
    bool wellFormed = JsonLine::forEachField(top, [&](JsonLine::Key key, json::value value) {
        if (key == "version") {
            version = JsonLine::integer(value);
        } else if (JsonLine::isObject(value)) {
            std::optional<Window>* into = key == "five_hour"         ? &observation.fiveHour
                                          : key == "seven_day"       ? &observation.sevenDay
                                          : key == "five_hour_later" ? &observation.fiveHourLater
                                          : key == "seven_day_later" ? &observation.sevenDayLater
                                                                     : nullptr;
            if (into == nullptr)
                return true;
            WindowFields fields;
            if (!decodeWindow(value, fields))
                return false;
            take(fields, *into);
        }
        return true;
    });
    if (!wellFormed || version != stateVersion)
        return std::nullopt;
    return observation;
}

RecordResult record(const std::filesystem::path& file, const Observation& observation) {
    if (!observation.fiveHour && !observation.sevenDay)
        return RecordResult::unchanged;
    if (file.has_parent_path() && !makeFolders(file.parent_path()))
        return RecordResult::failed;
    FileLock lock(std::filesystem::path(file) += ".lock");
    if (!lock.held())
        return RecordResult::failed;

    const Observation stored = read(file).value_or(Observation{});
    Observation merged = stored;
    merge(merged.fiveHour, merged.fiveHourLater, observation.fiveHour);
    merge(merged.sevenDay, merged.sevenDayLater, observation.sevenDay);
    if (merged == stored)
        return RecordResult::unchanged;

    // Only the lock's holder writes the temporary file, so one fixed name serves; one left
    // behind by a writer that was killed is overwritten by the next.
    const std::filesystem::path temporary = std::filesystem::path(file) += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return RecordResult::failed;
    // No fsync: the file is re-recorded on the status line's next run, and a file lost to a
    // power cut reads as no observation, never as wrong figures.
    const bool written = writeAll(fd, encode(merged));
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return RecordResult::failed;
    }
    return RecordResult::written;
}

}  // namespace kelvara::ClaudeLimits
