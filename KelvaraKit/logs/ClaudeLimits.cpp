/*
 * Carries rate-limit windows from the status line's JSON to a small state file, and from there
 * back to limits. On the way in, fromStatusLine() stamps what it decodes with the caller's time,
 * and record() merges it into the stored state under a lock and replaces the file. On the way out,
 * read() decodes the file, due() picks what holds at a given time and rateLimits() converts the
 * result. Each window has a current slot and a later one, the latter for observations stamped too
 * far ahead of the present to be believed yet.
 */
#include "ClaudeLimits.hpp"

#include "JsonText.hpp"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "FileDescriptor.hpp"
#include "Files.hpp"
#include "Folders.hpp"
#include "JsonLine.hpp"

namespace kelvara::ClaudeLimits {

namespace {

namespace json = JsonLine::json;

// The state file is a few hundred bytes; anything much larger is not ours.
constexpr std::size_t stateLimit = 64 * 1024;
// A session id longer than this is not Claude Code's (it uses UUIDs): it is left out.
constexpr std::size_t sessionLimit = 128;
// How long a writer waits for another one's lock. A write takes well under a millisecond.
constexpr auto lockPatience = std::chrono::milliseconds(250);

// A file with another version, or with none, is refused by read(); record() then merges into an
// empty state and writes over it.
constexpr int stateVersion = 1;

// Keys of a window: the status line's and the state file's share the first two.
struct WindowFields {
    std::optional<double> used;
    std::optional<double> resets;
    std::optional<double> observed;
    // A view into the parser's text, so it must be copied with sessionText() before parsing goes
    // on.
    std::optional<std::string_view> session;
};

// Unknown keys are passed over and a repeated key keeps its last value. Which fields are required
// is left to the callers: the status line gives no observation time, the state file must.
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

// An overlong id is dropped whole, not cut, so a stored id is either exact or empty: 128 bytes are
// kept, 129 give an empty text.
std::string sessionText(std::optional<std::string_view> session) {
    if (!session || session->size() > sessionLimit)
        return {};
    return std::string(*session);
}

// std::to_chars writes the shortest text that reads back as the same double, whatever the locale,
// so a stored time compares exactly after a round trip. The longest double fits well within 32
// characters.
void appendNumber(std::string& out, double value) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

// Opens with a comma, so another field must already stand in the object; encode() writes the
// version first for this.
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

// Holds an exclusive flock for as long as the object lives. It binds only those who take the same
// lock, and failure shows in held(), which must be asked before writing.
class FileLock {
public:
    // A link or a FIFO planted under the lock's name is never opened: no lock, no write.
    explicit FileLock(const std::filesystem::path& path) {
        std::error_code error;
        fd_ = Files::openForUpdate(path, error);
        if (!fd_)
            return;
        // flock has no timeout of its own, so the wait is a poll. The steady clock keeps a change
        // of the system time from stretching or cutting it.
        const auto deadline = std::chrono::steady_clock::now() + lockPatience;
        while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            // Only a lock held elsewhere or an interrupting signal is worth another try; other
            // errors end the wait at once.
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                fd_.reset();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    bool held() const { return static_cast<bool>(fd_); }

private:
    FileDescriptor fd_;  // closing it releases the lock
};

// On equal times `seen` wins.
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
    // The observation just made defines the present. Stored times up to futureSlack beyond it
    // still count as present, so slightly uneven clocks don't push a window into the later slot.
    const double present = seen->observedAt + futureSlack;
    std::optional<Window> newCurrent = seen;
    std::optional<Window> newLater;
    // Both slots are sorted afresh, so a later observation whose time has come can become the
    // current one. With one seen at 1000, a current one of 990 is dropped, while one stamped
    // beyond the slack moves to, or stays in, the later slot.
    for (const auto* stored : {&later, &current}) {
        if (!*stored)
            continue;
        if ((*stored)->observedAt > present)
            newLater = newer(*stored, newLater);
        else if ((*stored)->observedAt > newCurrent->observedAt)
            newCurrent = *stored;
    }
    // Assigned only after the loop, which reads the old values through pointers.
    current = std::move(newCurrent);
    later = std::move(newLater);
}

// The newest of a window's observations made at or before `now`.
std::optional<Window> dueWindow(const std::optional<Window>& current,
                                const std::optional<Window>& later, double now) {
    // No slack applies here. With 1000 in current and 1500 in later, a `now` of 900 gives nothing,
    // 1200 gives the first and 1500 the second.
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

// The result has its later slots empty: what was chosen from them now stands in the current ones,
// where rateLimits() looks.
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
    // The newer of the two windows' times, so the other window may be older than this says.
    limits.observedAt = observedAt();
    return limits;
}

std::filesystem::path defaultPath() {
    return Folders::kelvaraState() / "claude-limits.json";
}

std::optional<Observation> fromStatusLine(std::string_view input, double now) {
    if (input.size() > inputLimit)
        return std::nullopt;
    // simdjson reads beyond the end of its input, hence the padded copy. The document points into
    // it, so it must outlive the parsing.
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
            // A null or otherwise odd value here is no error; it just yields no windows.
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
    // Windows are built only after the whole document is visited, because session_id may come
    // after rate_limits. Both percentage and reset time are needed, and the time is always `now`,
    // whatever the input holds.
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
    // Never through a link, never waiting on a FIFO or a terminal planted under the name.
    std::error_code error;
    const std::optional<std::string> text = Files::read(file, stateLimit, error);
    if (!text)
        return std::nullopt;

    simdjson::padded_string padded(*text);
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
        // A window lacking any of the three numbers is left out alone; the others in the file
        // still count.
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
    // Checked after the visit, since the version may stand anywhere among the fields.
    if (!wellFormed || version != stateVersion)
        return std::nullopt;
    return observation;
}

RecordResult record(const std::filesystem::path& file, const Observation& observation) {
    // Only the current slots count as something seen; with both empty, neither folder nor lock
    // file is touched.
    if (!observation.fiveHour && !observation.sevenDay)
        return RecordResult::unchanged;
    if (file.has_parent_path() && Files::makePrivateFolder(file.parent_path()))
        return RecordResult::failed;
    // The lock is on a neighbouring file, as the state file itself gets replaced. `+=` extends the
    // name, where `/=` would add a path component.
    FileLock lock(std::filesystem::path(file) += ".lock");
    if (!lock.held())
        return RecordResult::failed;

    // Read only once the lock is held: otherwise two writers could start from the same state and
    // the second would undo the first's merge.
    const Observation stored = read(file).value_or(Observation{});
    Observation merged = stored;
    merge(merged.fiveHour, merged.fiveHourLater, observation.fiveHour);
    merge(merged.sevenDay, merged.sevenDayLater, observation.sevenDay);
    // Reached when what is stored wins the merge, as when another session recorded a slightly
    // newer time.
    if (merged == stored)
        return RecordResult::unchanged;

    // No fsync: the file is re-recorded on the status line's next run, and a file lost to a
    // power cut reads as no observation, never as wrong figures.
    if (Files::replace(file, encode(merged)))
        return RecordResult::failed;
    return RecordResult::written;
}

}  // namespace kelvara::ClaudeLimits
