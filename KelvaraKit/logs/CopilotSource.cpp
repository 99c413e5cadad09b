/*
 * Turns Copilot's logged usage records into token counts for the shared JSON-lines source. The
 * constructor tells the base class which file name to pick and which text marks a line of
 * interest; decode then parses such a line, passing its nested objects down through decodeData to
 * decodeUsage, which collect what they find in one Event. The session's name comes from the file's
 * path and the project from the file's first line, since decode takes neither from a usage record.
 */
#include "CopilotSource.hpp"

#include "JsonLine.hpp"
#include "Saturating.hpp"

namespace kelvara {

namespace {

namespace json = JsonLine::json;

// What an event holds of the keys this source reads.
struct Event {
    std::optional<std::string_view> type;
    std::optional<std::string_view> id;
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> apiCallId;
    std::optional<std::string_view> model;
    bool hasUsage = false;
    bool hasInput = false, hasOutput = false;
    std::int64_t input = 0, output = 0, cacheRead = 0, cacheWrite = 0;
};

std::int64_t tokens(json::value count) {
    // A negative count becomes 0, so the minimums and subtractions in decode can't yield negative
    // figures.
    return std::max<std::int64_t>(0, JsonLine::count(count));
}

bool decodeUsage(json::value value, Event& event) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, json::value field) {
        if (key == "inputTokens") {
            event.input = tokens(field);
            // Notes that the key was there, whatever its value: a reported 0 is a valid count,
            // while a record without the key is refused by decode.
            event.hasInput = true;
        } else if (key == "outputTokens") {
            event.output = tokens(field);
            event.hasOutput = true;
        } else if (key == "cacheReadTokens") {
            event.cacheRead = tokens(field);
        } else if (key == "cacheWriteTokens") {
            event.cacheWrite = tokens(field);
        } else if (key == "model") {
            event.model = JsonLine::string(field);
        } else if (key == "apiCallId") {
            event.apiCallId = JsonLine::string(field);
        }
        return true;
    });
}

bool decodeData(json::value value, Event& event) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, json::value field) {
        if (key == "usage") {
            event.hasUsage = JsonLine::isObject(field);
            if (event.hasUsage)
                return decodeUsage(field, event);
        }
        return true;
    });
}

}  // namespace

CopilotSource::CopilotSource(std::vector<std::filesystem::path> roots, ReadMode mode)
    : JsonLinesSource(
          ToolID::copilot, std::move(roots),
          [](std::string_view name) { return name == "events.jsonl"; }, "\"session.usage_record\"",
          mode) {}

// The name of the folder that holds the file: "a/b/events.jsonl" gives "b". A path without a slash
// gives an empty name.
std::string CopilotSource::sessionName(std::string_view path) {
    std::string_view folder =
        path.substr(0, path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/'));
    return std::string(folder.substr(folder.rfind('/') + 1));
}

std::string CopilotSource::projectOf(const std::string& path) const {
    // The session's first event, its start, says where it was started.
    return JsonLine::stringAt(firstLine(path), {"data", "context", "cwd"});
}

JsonLinesSource::Line CopilotSource::decode(JsonLine::Parser& parser, std::string_view text,
                                            Usage& usage) const {
    json::document document;
    json::object top;
    if (parser.iterate(text).get(document) || document.get_object().get(top))
        return Line::other;
    Event event;
    bool wellFormed = JsonLine::forEachField(top, [&](JsonLine::Key key, json::value value) {
        if (key == "type") {
            event.type = JsonLine::string(value);
        } else if (key == "id") {
            event.id = JsonLine::string(value);
        } else if (key == "timestamp") {
            event.timestamp = JsonLine::string(value);
        } else if (key == "data") {
            if (JsonLine::isObject(value))
                return decodeData(value, event);
        }
        return true;
    });
    // The parser works lazily, so errors inside the object show only once it has been walked, and
    // text after its end only by asking where the parser stopped.
    if (!wellFormed || document.current_location().error() != simdjson::OUT_OF_BOUNDS)
        return Line::other;
    // The marker text may also occur elsewhere in a line, so the event's own type decides.
    if (event.type != "session.usage_record")
        return Line::other;
    // Missing cache counts are accepted and stay 0.
    if (!event.hasUsage || !event.hasInput || !event.hasOutput || !event.timestamp)
        return Line::unknown;
    usage.timestamp = *event.timestamp;
    // An absent or empty call id gives way to the event's own id.
    usage.key =
        event.apiCallId && !event.apiCallId->empty() ? *event.apiCallId : event.id.value_or("");
    // The input count holds the cache's reads and writes: what is left is read afresh.
    const std::int64_t cached =
        std::min(event.input, Saturating::add(event.cacheRead, event.cacheWrite));
    // Reads are served first when the cache figures exceed the input: input 500, reads 400 and
    // writes 300 give cached 500, so 400 read, 100 written and 0 afresh. The three parts thus add
    // up to the input.
    const std::int64_t cacheRead = std::min(event.cacheRead, cached);
    usage.counts = TokenCounts{.input = event.input - cached,
                               .cacheWrite5m = cached - cacheRead,
                               .cacheRead = cacheRead,
                               .output = event.output};
    usage.model = event.model.value_or(std::string_view());
    return Line::usage;
}

}  // namespace kelvara
