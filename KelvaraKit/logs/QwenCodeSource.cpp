/*
 * Turns the API response records of Qwen Code's chat files into usage. `decode` walks the top
 * level of a line, `decodePayload` steps into its event and `decodeEvent` picks out the counts,
 * all filling one `Record`. Since keys may come in any order, the record is judged only after the
 * whole line has been walked.
 */
#include "QwenCodeSource.hpp"

#include "JsonLine.hpp"
#include "Saturating.hpp"

namespace kelvara {

namespace {

namespace json = JsonLine::json;

// What a record holds of the keys this source reads.
struct Record {
    std::optional<std::string_view> uuid;
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> type;
    std::optional<std::string_view> subtype;
    std::optional<std::string_view> eventName;
    std::optional<std::string_view> responseId;
    std::optional<std::string_view> model;
    std::optional<std::string_view> cwd;
    // Left empty when missing, so that `decode` can tell a count that is absent from one that is
    // zero. A missing cache count simply means no cache reads.
    std::optional<std::int64_t> input, output, thoughts, total;
    std::int64_t cached = 0;
};

// A negative count becomes 0, while a value that gives no integer stays empty and so counts as
// missing.
std::optional<std::int64_t> tokens(json::value count) {
    auto value = JsonLine::integer(count);
    if (value)
        return std::max<std::int64_t>(0, *value);
    return std::nullopt;
}

bool decodeEvent(json::value value, Record& record) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, json::value field) {
        if (key == "event.name") {
            record.eventName = JsonLine::string(field);
        } else if (key == "response_id") {
            record.responseId = JsonLine::string(field);
        } else if (key == "model") {
            record.model = JsonLine::string(field);
        } else if (key == "input_token_count") {
            record.input = tokens(field);
        } else if (key == "output_token_count") {
            record.output = tokens(field);
        } else if (key == "thoughts_token_count") {
            record.thoughts = tokens(field);
        } else if (key == "total_token_count") {
            record.total = tokens(field);
        } else if (key == "cached_content_token_count") {
            record.cached = tokens(field).value_or(0);
        }
        return true;
    });
}

bool decodePayload(json::value value, Record& record) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, json::value field) {
        // An event that is not an object is passed over; the event name then stays empty and
        // `decode` takes the line for another kind.
        if (key == "uiEvent" && JsonLine::isObject(field))
            return decodeEvent(field, record);
        return true;
    });
}

}  // namespace

QwenCodeSource::QwenCodeSource(std::vector<std::filesystem::path> roots, ReadMode mode)
    : JsonLinesSource(
          ToolID::qwenCode, std::move(roots),
          [](std::string_view name) { return name.ends_with(".jsonl"); },
          "\"qwen-code.api_response\"", mode) {}

// Gives "abc" for "/p/chats/abc.jsonl". Without a slash, `rfind` gives `npos`, which plus 1 wraps
// to 0, so the whole path is taken as the name.
std::string QwenCodeSource::sessionName(std::string_view path) {
    std::string_view name = path.substr(path.rfind('/') + 1);
    if (name.ends_with(".jsonl"))
        name.remove_suffix(6);
    return std::string(name);
}

JsonLinesSource::Line QwenCodeSource::decode(JsonLine::Parser& parser, std::string_view text,
                                             Usage& usage) const {
    json::document document;
    json::object top;
    if (parser.iterate(text).get(document) || document.get_object().get(top))
        return Line::other;
    Record record;
    bool wellFormed = JsonLine::forEachField(top, [&](JsonLine::Key key, json::value value) {
        if (key == "uuid") {
            record.uuid = JsonLine::string(value);
        } else if (key == "timestamp") {
            record.timestamp = JsonLine::string(value);
        } else if (key == "type") {
            record.type = JsonLine::string(value);
        } else if (key == "subtype") {
            record.subtype = JsonLine::string(value);
        } else if (key == "cwd") {
            record.cwd = JsonLine::string(value);
        } else if (key == "systemPayload" && JsonLine::isObject(value)) {
            return decodePayload(value, record);
        }
        return true;
    });
    // simdjson parses on demand, so errors can surface as late as the end of the walk. Only a
    // location out of bounds shows that the text was used up, with nothing left after the object.
    if (!wellFormed || document.current_location().error() != simdjson::OUT_OF_BOUNDS)
        return Line::other;
    if (record.type != "system" || record.subtype != "ui_telemetry" ||
        record.eventName != "qwen-code.api_response") {
        return Line::other;
    }
    // The record is of the right kind here, so a missing figure is reported as `unknown` rather
    // than passed over as `other`. Either the output or the total is enough, as each can stand in
    // for the other below.
    if (!record.input || !(record.output || record.total) || !record.timestamp)
        return Line::unknown;
    // The total where recorded; else input, output and thoughts (which then were apart).
    std::int64_t total = record.total.value_or(Saturating::add(
        Saturating::add(*record.input, record.output.value_or(0)), record.thoughts.value_or(0)));
    // Keeps the output from going below zero: an input of 100 with a total of 90 gives an output
    // of 0.
    total = std::max(total, *record.input);
    usage.timestamp = *record.timestamp;
    // An empty response id counts as none, or all such records would share one key.
    usage.key = record.responseId && !record.responseId->empty() ? *record.responseId
                                                                 : record.uuid.value_or("");
    // The input count includes the cache reads; cache writes are not recorded.
    const std::int64_t cacheRead = std::min(record.cached, *record.input);
    // The three counts add up to the total: an input of 1000 with 300 cached and a total of 1250
    // gives 700 uncached, 300 cache reads and 250 output. Capping the cache reads at the input
    // keeps the uncached part from going negative.
    usage.counts = TokenCounts{.input = *record.input - cacheRead,
                               .cacheRead = cacheRead,
                               .output = Saturating::subtract(total, *record.input)};
    usage.model = record.model.value_or(std::string_view());
    usage.project = record.cwd.value_or(std::string_view());
    return Line::usage;
}

}  // namespace kelvara
