#include "CodexSource.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "JsonLine.hpp"
#include "Saturating.hpp"
#include "Timestamp.hpp"
#include "Utf8.hpp"

namespace kelvara {

namespace {

namespace json = JsonLine::json;

// A window longer than this reported as the primary one is the weekly window of a plan
// that reports no short window.
constexpr std::int64_t longestShortWindow = 24 * 3600;

// What a line holds of the keys this source reads.
struct Event {
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> lineType;  // the line's own "type", beside its payload
    bool hasPayload = false;
    std::optional<std::string_view> type;
    bool hasRateLimits = false;
    std::optional<RateLimit> primary;
    std::optional<RateLimit> secondary;
    bool hasTotals = false;  // "info" and its "total_token_usage" are both objects
    CodexSource::Totals totals;
    bool hasLast = false;      // "last_token_usage" is an object
    CodexSource::Totals last;  // zeros unless hasLast
    // A turn context's (and a session meta's) model and working folder.
    std::optional<std::string_view> model;
    std::optional<std::string_view> cwd;
};

bool decodeUsage(json::value value, CodexSource::Totals& into) {
    into = {};
    return JsonLine::forEachField(value, [&](JsonLine::Key key, json::value count) {
        if (key == "total_tokens") {
            into.total = JsonLine::count(count);
        } else if (key == "output_tokens") {
            into.output = JsonLine::count(count);
        } else if (key == "cached_input_tokens") {
            into.cached = JsonLine::count(count);
        } else if (key == "cache_write_input_tokens") {
            into.cacheWrite = JsonLine::count(count);
        }
        return true;
    });
}

// A window needs all three figures as numbers; otherwise it is absent.
bool decodeWindow(json::value value, std::optional<RateLimit>& into) {
    into.reset();
    if (!JsonLine::isObject(value))
        return true;
    std::optional<double> used;
    std::optional<std::int64_t> minutes;
    std::optional<double> resets;
    bool wellFormed = JsonLine::forEachField(value, [&](JsonLine::Key key, json::value field) {
        if (key == "used_percent") {
            used = JsonLine::real(field);
        } else if (key == "window_minutes") {
            minutes = JsonLine::integer(field);
        } else if (key == "resets_at") {
            resets = JsonLine::real(field);
        }
        return true;
    });
    if (used && minutes && resets) {
        into = RateLimit{*used, Saturating::multiply(*minutes, 60), *resets};
    }
    return wellFormed;
}

bool decodeInfo(json::value value, Event& event) {
    event.hasTotals = false;
    event.hasLast = false;
    event.last = {};
    return JsonLine::forEachField(value, [&](JsonLine::Key key, json::value field) {
        if (key == "total_token_usage") {
            event.hasTotals = JsonLine::isObject(field);
            event.totals = {};
            if (event.hasTotals)
                return decodeUsage(field, event.totals);
        } else if (key == "last_token_usage") {
            event.last = {};
            event.hasLast = JsonLine::isObject(field);
            if (event.hasLast)
                return decodeUsage(field, event.last);
        }
        return true;
    });
}

bool decodePayload(json::value value, Event& event) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, json::value field) {
        if (key == "type") {
            event.type = JsonLine::string(field);
        } else if (key == "rate_limits") {
            event.hasRateLimits = JsonLine::isObject(field);
            event.primary.reset();
            event.secondary.reset();
            if (!event.hasRateLimits)
                return true;
            return JsonLine::forEachField(field, [&](JsonLine::Key name, json::value window) {
                if (name == "primary")
                    return decodeWindow(window, event.primary);
                if (name == "secondary")
                    return decodeWindow(window, event.secondary);
                return true;
            });
        } else if (key == "info") {
            event.hasTotals = false;
            if (JsonLine::isObject(field))
                return decodeInfo(field, event);
        } else if (key == "model") {
            event.model = JsonLine::string(field);
        } else if (key == "cwd") {
            event.cwd = JsonLine::string(field);
        }
        return true;
    });
}

// False when the line is not a well-formed JSON object.
bool decode(JsonLine::Parser& parser, std::string_view text, Event& event) {
    json::document document;
    if (parser.iterate(text).get(document))
        return false;
    json::object top;
    if (document.get_object().get(top))
        return false;
    bool wellFormed = JsonLine::forEachField(top, [&](JsonLine::Key key, json::value value) {
        if (key == "timestamp") {
            event.timestamp = JsonLine::string(value);
        } else if (key == "type") {
            event.lineType = JsonLine::string(value);
        } else if (key == "payload") {
            auto timestamp = event.timestamp;
            auto lineType = event.lineType;
            event = Event();
            event.timestamp = timestamp;
            event.lineType = lineType;
            event.hasPayload = JsonLine::isObject(value);
            if (event.hasPayload)
                return decodePayload(value, event);
        }
        return true;
    });
    // Nothing may follow the object.
    return wellFormed && document.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// An event's own usage, but never more than the running totals it brings: a file adds no
// more than its totals show.
CodexSource::Totals atMost(const CodexSource::Totals& own, const CodexSource::Totals& totals) {
    return {std::min(own.total, totals.total), std::min(own.output, totals.output),
            std::min(own.cached, totals.cached)};
}

std::uint64_t nameKey(std::string_view name) {
    return std::hash<std::string_view>{}(name);
}

// The name of the file at `path`.
std::string_view fileName(std::string_view path) {
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

namespace {

bool selects(std::string_view name) {
    return name.starts_with("rollout-") && name.ends_with(".jsonl");
}

}  // namespace

CodexSource::CodexSource(std::vector<std::filesystem::path> roots, ReadMode mode)
    : folders_(std::move(roots), selects),
      watch_(selects),
      // In both "token_count" and "turn_context": the events and the lines that say which
      // model and folder a turn is in (each turn has one before its events; the session's
      // meta line, 15 to 27 KB, says the same folder and is left unread).
      reader_("n_co", mode),
      json_(std::make_unique<JsonLine::Parser>()) {}

CodexSource::~CodexSource() = default;
CodexSource::CodexSource(CodexSource&&) noexcept = default;
CodexSource& CodexSource::operator=(CodexSource&&) noexcept = default;

std::vector<std::filesystem::path> CodexSource::defaultRoots(const std::filesystem::path& home) {
    return logRoots(ToolID::codex, home, emptyEnvironment()).paths;
}

std::string CodexSource::sessionName(std::string_view fileName) {
    std::string_view stem =
        fileName.substr(0, fileName.size() - std::min<std::size_t>(6, fileName.size()));
    auto starts = Utf8::characterStarts(stem);
    if (starts.size() < 36)
        return std::string(stem);
    return std::string(stem.substr(starts[starts.size() - 36]));
}

bool CodexSource::isInstalled() const {
    return folders_.anyFolder();
}

std::optional<CodexSource::Totals> CodexSource::totals(std::string_view fileName) const {
    if (auto found = totals_.find(nameKey(fileName)); found != totals_.end())
        return found->second;
    return std::nullopt;
}

void CodexSource::regroup(const LogFolders::Files& files) {
    // Copies of one rollout share its file name: they follow each other in a chain, from
    // the first in walk order.
    const auto count = static_cast<std::uint32_t>(files.size());
    nextCopy_.assign(count, noCopy);
    firstCopy_.assign(count, true);
    firstOf_.resize(count);
    std::unordered_map<std::string_view, std::pair<std::uint32_t, std::uint32_t>> ofName;
    ofName.reserve(files.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        auto [found, isNew] = ofName.try_emplace(files.name(i), i, i);
        auto& [first, last] = found->second;
        firstOf_[i] = first;
        if (!isNew) {
            nextCopy_[last] = i;
            firstCopy_[i] = false;
            last = i;
        }
    }
    grouped_ = folders_.generation();
}

std::uint32_t CodexSource::longestCopy(const LogFolders::Files& files, std::uint32_t first) const {
    // The longest copy holds the most of the rollout; of equally long ones, the first in
    // walk order (the sessions folder before the archive). Decided afresh every cycle, so
    // that a copy that grows past the others takes over.
    std::uint32_t chosen = first;
    std::int64_t longest = -1;
    for (std::uint32_t i = first; i != noCopy; i = nextCopy_[i]) {
        struct stat info {};
        if (::stat(files[i].c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_size > longest) {
            longest = info.st_size;
            chosen = i;
        }
    }
    return chosen;
}

void CodexSource::refresh() {
    // Read once, the files were not kept track of: reading them again would count them twice.
    if (reader_.mode() == ReadMode::once && std::exchange(read_, true))
        return;
    // All files on a full check, else only those that may have changed.
    const auto& due = watch_.due(folders_);
    const auto& files = watch_.files();
    if (grouped_ != folders_.generation() || nextCopy_.size() != files.size())
        regroup(files);
    std::vector<UsageEntry> batch;
    // Rollouts to read again from their start, after another rollout of their session was.
    std::vector<std::uint32_t> again;

    auto readRollout = [&](std::uint32_t first) {
        const std::uint32_t chosen = nextCopy_[first] == noCopy ? first : longestCopy(files, first);
        const std::string file = files[chosen];
        // The file name, not the path, is the key: a rollout moved to the archive is the
        // same file, keeps its offset and totals and is not counted again; a copy that
        // takes over from another is another file and is read from its start.
        std::string_view name = fileName(file);
        // Made only when needed: most refreshes find nothing new in most files.
        std::optional<SessionID> session;
        auto sessionOfFile = [&] {
            if (!session)
                session = SessionID(sessionName(name));
            return *session;
        };
        auto restarted = [&] {
            // The session's entries are this rollout's and those of any other rollout with
            // the same session: all go, and the others are read again from their start.
            SessionID gone = sessionOfFile();
            auto ofGone = [&](const UsageEntry& entry) { return entry.session == gone; };
            history_.removeIf(ofGone);
            std::erase_if(batch, ofGone);
            totals_.erase(nameKey(name));
            contexts_.erase(nameKey(name));
            const std::string ending = std::string(gone.text()) + ".jsonl";
            for (std::uint32_t i = 0; i < files.size(); ++i) {
                std::string_view other = files.name(i);
                if (!firstCopy_[i] || other == name || !other.ends_with(ending) ||
                    sessionName(other) != gone.text()) {
                    continue;
                }
                reader_.forget(other);
                totals_.erase(nameKey(other));
                contexts_.erase(nameKey(other));
                again.push_back(i);
            }
        };
        reader_.read(file, name, restarted, [&](std::string_view line) {
            if (auto entry = parse(line, name, sessionOfFile()))
                batch.push_back(*entry);
        });
        // Its running totals are only needed to weigh what is appended later.
        if (reader_.mode() == ReadMode::once) {
            totals_.erase(nameKey(name));
            contexts_.erase(nameKey(name));
        }
    };

    try {
        // A rollout is read from its copies' first; a change to any copy is a change to it.
        std::uint32_t previous = noCopy;
        std::vector<std::uint32_t> firsts;
        for (std::uint32_t i : due) {
            if (firstOf_[i] != previous)
                firsts.push_back(firstOf_[i]);
            previous = firstOf_[i];
        }
        std::sort(firsts.begin(), firsts.end());
        firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
        for (std::uint32_t first : firsts)
            readRollout(first);
        // Those read before the restart in this cycle; the later ones started afresh anyway.
        while (!again.empty()) {
            std::uint32_t first = again.back();
            again.pop_back();
            if (!reader_.offset(files.name(first)))
                readRollout(first);
        }
    } catch (...) {
        history_.add(std::move(batch));  // what was read stays read
        throw;
    }
    history_.add(std::move(batch));
}

std::optional<UsageEntry> CodexSource::parse(std::string_view text, std::string_view file,
                                             SessionID session) {
    Event event;
    bool decoded = decode(*json_, text, event);
    if (decoded && event.hasPayload &&
        (event.lineType == "turn_context" || event.lineType == "session_meta")) {
        // Interned before the parser's texts go.
        Context& context = contexts_[nameKey(file)];
        if (event.model && !event.model->empty())
            context.model = ModelID(*event.model);
        if (event.cwd && !event.cwd->empty())
            context.project = ProjectID(*event.cwd);
        json_->done();
        return std::nullopt;
    }
    // The event's texts live in the parser, which done() may replace: read them first.
    if (!decoded || !event.hasPayload || event.type != "token_count" || !event.timestamp) {
        json_->done();
        return std::nullopt;
    }
    std::optional<double> time = Timestamp::parse(*event.timestamp);
    json_->done();
    if (!time)
        return std::nullopt;
    if (event.hasRateLimits)
        noteLimits(event.primary, event.secondary, *time);
    if (!event.hasTotals)
        return std::nullopt;

    Totals now = event.totals;
    Totals usage;
    if (auto found = totals_.find(nameKey(file)); found != totals_.end()) {
        Totals previous = found->second;
        found->second = now;
        usage = {Saturating::subtract(now.total, previous.total),
                 Saturating::subtract(now.output, previous.output),
                 Saturating::subtract(now.cached, previous.cached),
                 Saturating::subtract(now.cacheWrite, previous.cacheWrite)};
        if (usage.total < 0)
            usage = atMost(event.last, now);  // the running totals went down: a new count
    } else {
        totals_.emplace(nameKey(file), now);
        // A file's first totals are usually its session's first response, and then equal the
        // event's own usage. A forked session's file starts from its parent's running totals,
        // which the parent's file already counts: only what this event added is new.
        usage = event.hasLast ? atMost(event.last, now) : now;
    }
    if (usage.total < 1)
        return std::nullopt;
    // Codex's input count includes the cached part, and its total is input and output: the
    // input read afresh is what the total holds beyond output and the cache.
    TokenCounts counts;
    counts.output = std::max<std::int64_t>(0, usage.output);
    counts.cacheRead = std::max<std::int64_t>(0, usage.cached);
    counts.cacheWrite5m = std::max<std::int64_t>(0, usage.cacheWrite);
    counts.input = Saturating::subtract(
        Saturating::subtract(Saturating::subtract(usage.total, counts.output), counts.cacheRead),
        counts.cacheWrite5m);
    const auto context = contexts_.find(nameKey(file));
    UsageEntry entry(*time, session, counts,
                     context == contexts_.end() ? ModelID() : context->second.model,
                     context == contexts_.end() ? ProjectID() : context->second.project);
    if (entry.total() != usage.total)
        entry.setCounts(usage.total, counts.output, counts.cacheRead);  // saturated kinds
    return entry;
}

void CodexSource::noteLimits(std::optional<RateLimit> primary, std::optional<RateLimit> secondary,
                             double time) {
    // Plans with only a weekly window report it as the primary one: it is the long window.
    if (primary && !secondary && primary->windowSeconds > longestShortWindow) {
        secondary = primary;
        primary.reset();
    }
    if (!primary && !secondary)
        return;
    if (time >= 0)
        limits_.note(RateLimits{primary, secondary, time});
}

}  // namespace kelvara
