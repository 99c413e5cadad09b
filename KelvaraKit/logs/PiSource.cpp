#include "PiSource.hpp"

#include "JsonLine.hpp"
#include "Saturating.hpp"

namespace kelvara {

namespace {

namespace json = JsonLine::json;

// What a line holds of the keys this source reads.
struct Message {
    std::optional<std::string_view> type;
    std::optional<std::string_view> id;
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> role;
    std::optional<std::string_view> responseId;
    std::optional<std::string_view> stopReason;
    std::optional<std::string_view> model;
    bool hasUsage = false;
    bool hasFigures = false;  // the usage block holds at least one of its counts
    std::int64_t input = 0, output = 0, cacheRead = 0, cacheWrite = 0;
};

std::int64_t tokens(json::value count) {
    return std::max<std::int64_t>(0, JsonLine::count(count));
}

bool decodeUsage(json::value value, Message& message) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, json::value count) {
        if (key == "input") {
            message.input = tokens(count);
        } else if (key == "output") {
            message.output = tokens(count);
        } else if (key == "cacheRead") {
            message.cacheRead = tokens(count);
        } else if (key == "cacheWrite") {
            message.cacheWrite = tokens(count);
        } else {
            return true;
        }
        message.hasFigures = true;
        return true;
    });
}

bool decodeMessage(json::value value, Message& message) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, json::value field) {
        if (key == "role") {
            message.role = JsonLine::string(field);
        } else if (key == "responseId") {
            message.responseId = JsonLine::string(field);
        } else if (key == "stopReason") {
            message.stopReason = JsonLine::string(field);
        } else if (key == "model") {
            message.model = JsonLine::string(field);
        } else if (key == "usage") {
            message.hasUsage = JsonLine::isObject(field);
            if (message.hasUsage)
                return decodeUsage(field, message);
        }
        return true;
    });
}

}  // namespace

PiSource::PiSource(std::vector<std::filesystem::path> roots, ReadMode mode)
    : JsonLinesSource(
          ToolID::pi, std::move(roots),
          [](std::string_view name) { return name.ends_with(".jsonl"); }, "\"assistant\"", mode) {}

std::string PiSource::sessionName(std::string_view path) {
    std::string_view name = path.substr(path.rfind('/') + 1);
    if (name.ends_with(".jsonl"))
        name.remove_suffix(6);
    if (auto cut = name.rfind('_'); cut != std::string_view::npos)
        name.remove_prefix(cut + 1);
    return std::string(name);
}

std::string PiSource::projectOf(const std::string& path) const {
    // The session's header, its first line, says where it was started.
    return JsonLine::stringAt(firstLine(path), {"cwd"});
}

JsonLinesSource::Line PiSource::decode(JsonLine::Parser& parser, std::string_view text,
                                       Usage& usage) const {
    json::document document;
    json::object top;
    if (parser.iterate(text).get(document) || document.get_object().get(top))
        return Line::other;
    Message message;
    bool wellFormed = JsonLine::forEachField(top, [&](JsonLine::Key key, json::value value) {
        if (key == "type") {
            message.type = JsonLine::string(value);
        } else if (key == "id") {
            message.id = JsonLine::string(value);
        } else if (key == "timestamp") {
            message.timestamp = JsonLine::string(value);
        } else if (key == "message") {
            if (JsonLine::isObject(value))
                return decodeMessage(value, message);
        }
        return true;
    });
    if (!wellFormed || document.current_location().error() != simdjson::OUT_OF_BOUNDS)
        return Line::other;  // a line cut short, or not JSON: not a line of a known kind
    if (message.type != "message" || message.role != "assistant")
        return Line::other;
    if (!message.hasUsage || !message.hasFigures || !message.timestamp) {
        // An aborted or failed reply may have no figures; any other reply must.
        const bool failed = message.stopReason == "error" || message.stopReason == "aborted";
        return failed ? Line::other : Line::unknown;
    }
    usage.timestamp = *message.timestamp;
    // The response's id where the provider gave one; else the message's own, which a fork's
    // copy keeps, with its time (ids are 8 hex digits: not unique on their own).
    if (message.responseId && !message.responseId->empty()) {
        usage.key = *message.responseId;
    } else {
        usage.key = message.id.value_or(std::string_view());
        usage.keyPart = *message.timestamp;
    }
    // pi does not say how long a cache write lasts: the 5-minute kind, the providers' default.
    usage.counts = TokenCounts{.input = message.input,
                               .cacheWrite5m = message.cacheWrite,
                               .cacheRead = message.cacheRead,
                               .output = message.output};
    usage.model = message.model.value_or(std::string_view());
    return Line::usage;
}

}  // namespace kelvara
