#include "ClaudeCodeLine.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "JsonLine.hpp"
#include "Saturating.hpp"
#include "Timestamp.hpp"

namespace kelvara {

namespace {

// What a line holds of the keys this source reads; its texts live in the parser.
struct Fields {
    bool hasMessage = false;
    bool hasUsage = false;
    std::optional<std::string_view> id;
    std::optional<std::string_view> requestId;
    std::optional<std::string_view> timestamp;
    std::optional<std::string_view> sessionId;
    std::optional<std::string_view> requestSessionId;
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cacheCreation = 0;
    std::int64_t cacheRead = 0;
    // A cost-state line's.
    std::optional<std::string_view> type;
    bool hasModelUsage = false;
    ResponseFigures totals;  // over its models
    std::optional<double> startTime;
    std::optional<double> totalDuration;
};

// A count below 0 is no usage at all: it counts as 0.
std::int64_t tokens(JsonLine::json::value count) {
    return std::max<std::int64_t>(0, JsonLine::count(count));
}

bool decodeUsage(JsonLine::json::value value, Fields& line) {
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

// A cost-state line's "modelUsage": per model its running counts, in camelCase.
bool decodeModelUsage(JsonLine::json::value value, Fields& line) {
    line.totals = {};
    return JsonLine::forEachField(value, [&](JsonLine::Key, JsonLine::json::value model) {
        if (!JsonLine::isObject(model))
            return true;
        return JsonLine::forEachField(model, [&](JsonLine::Key key, JsonLine::json::value count) {
            ResponseFigures& totals = line.totals;
            if (key == "inputTokens" || key == "cacheCreationInputTokens") {
                totals.total = Saturating::add(totals.total, tokens(count));
            } else if (key == "outputTokens") {
                const std::int64_t output = tokens(count);
                totals.total = Saturating::add(totals.total, output);
                totals.output = Saturating::add(totals.output, output);
            } else if (key == "cacheReadInputTokens") {
                const std::int64_t read = tokens(count);
                totals.total = Saturating::add(totals.total, read);
                totals.cacheRead = Saturating::add(totals.cacheRead, read);
            }
            return true;
        });
    });
}

bool decodeMessage(JsonLine::json::value value, Fields& line) {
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
bool decodeFields(JsonLine::Parser& parser, std::string_view text, Fields& line) {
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
            } else if (key == "requestSessionId") {
                line.requestSessionId = JsonLine::string(value);
            } else if (key == "type") {
                line.type = JsonLine::string(value);
            } else if (key == "modelUsage") {
                line.hasModelUsage = JsonLine::isObject(value);
                if (line.hasModelUsage)
                    return decodeModelUsage(value, line);
            } else if (key == "startTime") {
                line.startTime = JsonLine::real(value);
            } else if (key == "totalDuration") {
                line.totalDuration = JsonLine::real(value);
            }
            return true;
        });
    // Nothing may follow the object.
    return wellFormed && document.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

std::uint64_t keyHash(std::string& scratch, const Fields& line) {
    scratch.assign(line.id.value_or(std::string_view()));
    scratch += '|';
    scratch += line.requestId.value_or(std::string_view());
    return std::hash<std::string_view>{}(scratch);
}

}  // namespace

ClaudeCodeDecoder::ClaudeCodeDecoder() : json_(std::make_unique<JsonLine::Parser>()) {}
ClaudeCodeDecoder::~ClaudeCodeDecoder() = default;
ClaudeCodeDecoder::ClaudeCodeDecoder(ClaudeCodeDecoder&&) noexcept = default;
ClaudeCodeDecoder& ClaudeCodeDecoder::operator=(ClaudeCodeDecoder&&) noexcept = default;

std::optional<ClaudeCodeLine> ClaudeCodeDecoder::decode(std::string_view text) {
    Fields fields;
    std::optional<ClaudeCodeLine> line;
    const bool decoded = decodeFields(*json_, text, fields);
    if (decoded && fields.type == "cost-state" && fields.hasModelUsage) {
        line.emplace();
        line->costState = true;
        line->figures = fields.totals;
        line->session = intern(lastSession_, fields.sessionId.value_or("?"));
        line->owner = line->session;
        // In milliseconds; a start that is no time at all is left out.
        const double started = fields.startTime.value_or(0) / 1000;
        line->started = std::isfinite(started) && started > 0 ? started : 0;
        const double duration = fields.totalDuration.value_or(0) / 1000;
        line->duration = std::isfinite(duration) && duration > 0 ? duration : 0;
    } else if (decoded && fields.hasMessage && fields.hasUsage) {
        line.emplace();
        line->keyed = fields.id || fields.requestId;
        line->hash = line->keyed ? keyHash(key_, fields) : 0;
        line->figures = ResponseFigures{
            Saturating::add(Saturating::add(fields.input, fields.output),
                            Saturating::add(fields.cacheCreation, fields.cacheRead)),
            fields.output, fields.cacheRead};
        line->time = fields.timestamp ? Timestamp::parse(*fields.timestamp) : std::nullopt;
        line->session = intern(lastSession_, fields.sessionId.value_or("?"));
        line->owner = fields.requestSessionId && !fields.requestSessionId->empty()
                          ? intern(lastOwner_, *fields.requestSessionId)
                          : line->session;
    }
    // The fields' texts live in the parser, which done() may replace.
    json_->done();
    return line;
}

SessionID ClaudeCodeDecoder::intern(Interned& last, std::string_view text) {
    if (text != last.text) {
        last.text.assign(text);
        last.session = SessionID(text);
    }
    return last.session;
}

}  // namespace kelvara
