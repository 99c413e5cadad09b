/*
 * Turns one line of a session file into the token counts of one reply. The base class finds the
 * files, passes lines to decode and stores the result; decode gathers the fields it needs into a
 * Record, with decodeTokens for the nested figures, and derives the counts once the whole line has
 * been walked. Since a reply may be written several times, the id goes out as the key by which the
 * base class replaces the earlier entry.
 */
#include "GeminiCliSource.hpp"

#include "JsonLine.hpp"
#include "Saturating.hpp"

namespace kelvara {

namespace {

namespace json = JsonLine::json;

// What a record holds of the keys this source reads.
struct Record {
    // These texts point into the parser, so they hold only until the base class is done with the
    // line.
    std::optional<std::string_view> id;
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> type;
    std::optional<std::string_view> model;
    bool hasTokens = false;
    // Optional, so that a missing figure differs from a zero: without input or output the line is
    // unknown, without a total one is computed.
    std::optional<std::int64_t> input, output, total;
    std::int64_t cached = 0, thoughts = 0, tool = 0;
};

// A negative count becomes 0.
std::optional<std::int64_t> tokens(json::value count) {
    auto value = JsonLine::integer(count);
    if (value)
        return std::max<std::int64_t>(0, *value);
    return std::nullopt;
}

bool decodeTokens(json::value value, Record& record) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, json::value field) {
        if (key == "input") {
            record.input = tokens(field);
        } else if (key == "output") {
            record.output = tokens(field);
        } else if (key == "total") {
            record.total = tokens(field);
        } else if (key == "cached") {
            record.cached = tokens(field).value_or(0);
        } else if (key == "thoughts") {
            record.thoughts = tokens(field).value_or(0);
        } else if (key == "tool") {
            record.tool = tokens(field).value_or(0);
        }
        return true;
    });
}

// Asked about files and links only, never folders, and possibly by several walking threads at
// once, so it must keep no state.
bool selects(std::string_view name) {
    return name.starts_with("session-") && name.ends_with(".jsonl");
}

}  // namespace

GeminiCliSource::GeminiCliSource(std::vector<std::filesystem::path> roots, ReadMode mode)
    : JsonLinesSource(ToolID::geminiCli, std::move(roots), selects, "\"gemini\"", mode,
                      Repeats::keepLast) {}

std::string GeminiCliSource::sessionName(std::string_view path) {
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0: the whole path is the name.
    std::string_view name = path.substr(path.rfind('/') + 1);
    if (name.ends_with(".jsonl"))
        name.remove_suffix(6);
    return std::string(name);
}

std::string GeminiCliSource::projectOf(const std::string& path) const {
    // `<project>/chats/<file>`: the project's folder keeps its root in .project_root.
    const std::filesystem::path root =
        std::filesystem::path(path).parent_path().parent_path() / ".project_root";
    std::string text = firstLine(root.string());
    while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

JsonLinesSource::Line GeminiCliSource::decode(JsonLine::Parser& parser, std::string_view text,
                                              Usage& usage) const {
    json::document document;
    json::object top;
    if (parser.iterate(text).get(document) || document.get_object().get(top))
        return Line::other;
    Record record;
    bool wellFormed = JsonLine::forEachField(top, [&](JsonLine::Key key, json::value value) {
        if (key == "id") {
            record.id = JsonLine::string(value);
        } else if (key == "timestamp") {
            record.timestamp = JsonLine::string(value);
        } else if (key == "type") {
            record.type = JsonLine::string(value);
        } else if (key == "model") {
            record.model = JsonLine::string(value);
        } else if (key == "tokens") {
            record.hasTokens = JsonLine::isObject(value);
            // Decoded here because the parser moves forward only: the value cannot be read after
            // the walk.
            if (record.hasTokens)
                return decodeTokens(value, record);
        }
        return true;
    });
    // Parsing is lazy, so text left after the object shows only here, as a location that is not
    // yet out of bounds.
    if (!wellFormed || document.current_location().error() != simdjson::OUT_OF_BOUNDS)
        return Line::other;
    if (record.type != "gemini")
        return Line::other;
    // A reply cut short before its figures came has none; one that has them has all three.
    if (!record.hasTokens)
        return Line::other;
    if (!record.input || !record.output || !record.id || !record.timestamp)
        return Line::unknown;
    const std::int64_t output = Saturating::add(*record.output, record.thoughts);
    // At least the output, so that the input below cannot fall under zero. With input 100, output
    // 20, thoughts 5, tool 10 and no total, output is 25, total 135 and input 110.
    const std::int64_t total = std::max(
        record.total.value_or(Saturating::add(Saturating::add(*record.input, output), record.tool)),
        output);
    // The input includes the cached tokens; what the total holds beyond the output is input
    // (the tool-use prompt with it).
    const std::int64_t input = Saturating::subtract(total, output);
    // Capped so that the uncached rest is not negative: 40 cached of 110 leaves 70.
    const std::int64_t cacheRead = std::min(record.cached, input);
    usage.counts =
        TokenCounts{.input = input - cacheRead, .cacheRead = cacheRead, .output = output};
    usage.model = record.model.value_or(std::string_view());
    usage.key = *record.id;
    usage.timestamp = *record.timestamp;
    return Line::usage;
}

}  // namespace kelvara
