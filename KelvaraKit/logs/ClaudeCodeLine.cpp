/*
 * Decodes one JSON log line into a ClaudeCodeLine, and turns such a line into a usage entry.
 * Decoding first walks the object into a scratch record, then picks by what it found: a session's
 * running totals per model, or one reply's token counts. The record's texts point into the parser,
 * so they are hashed, interned or parsed before the parser is released. A decoder remembers the
 * last session, owner, model and project between lines. Making an entry needs none of that state,
 * just the line and the figures left to it.
 */
#include "ClaudeCodeLine.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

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
    std::optional<std::string_view> model;
    std::optional<std::string_view> cwd;
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cacheCreation = 0;
    std::int64_t cacheRead = 0;
    std::optional<std::int64_t> cacheCreation1h;  // the 1-hour part, when given
    // A cost-state line's.
    std::optional<std::string_view> type;
    bool hasModelUsage = false;
    std::vector<ModelTotals> models;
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
        } else if (key == "cache_creation" && JsonLine::isObject(count)) {
            // The 5-minute part is not read: it is worked out later as the whole less the 1-hour
            // part. The nested walk's result is passed on, so that a malformed part fails the
            // whole line.
            return JsonLine::forEachField(count,
                                          [&](JsonLine::Key part, JsonLine::json::value partCount) {
                                              if (part == "ephemeral_1h_input_tokens")
                                                  line.cacheCreation1h = tokens(partCount);
                                              return true;
                                          });
        }
        return true;
    });
}

// A cost-state line's "modelUsage": per model its running counts, in camelCase, split as a
// usage line's are (the 1-hour cache writes of the whole at most, the rest 5-minute ones).
bool decodeModelUsage(JsonLine::json::value value, Fields& line) {
    // A repeated "modelUsage" replaces the earlier one instead of adding to it.
    line.models.clear();
    JsonLine::json::object object;
    if (value.get_object().get(object))
        return false;
    for (auto field : object) {
        std::string_view name;
        JsonLine::json::value model;
        // simdjson parses on demand, so broken JSON may show up only here, after good fields were
        // already taken.
        if (field.error() || field.unescaped_key().get(name) || field.value().get(model))
            return false;
        // An odd value for one model drops that model, not the line.
        if (!JsonLine::isObject(model))
            continue;
        ModelTotals totals{ModelID(name), {}};
        std::int64_t writes = 0;
        std::int64_t hour = 0;
        TokenCounts& counts = totals.counts;
        const bool wellFormed =
            JsonLine::forEachField(model, [&](JsonLine::Key key, JsonLine::json::value count) {
                if (key == "inputTokens") {
                    counts.input = tokens(count);
                } else if (key == "outputTokens") {
                    counts.output = tokens(count);
                } else if (key == "cacheReadInputTokens") {
                    counts.cacheRead = tokens(count);
                } else if (key == "cacheCreationInputTokens") {
                    writes = tokens(count);
                } else if (key == "cacheCreationEphemeral1hInputTokens") {
                    hour = tokens(count);
                }
                return true;
            });
        if (!wellFormed)
            return false;
        // Split after the walk, since the two keys may come in either order. Writes of 100 with an
        // hour part of 30 give 30 and 70; with an hour part of 130 they give 100 and 0, never a
        // negative count.
        counts.cacheWrite1h = std::min(writes, hour);
        counts.cacheWrite5m = writes - counts.cacheWrite1h;
        line.models.push_back(totals);
    }
    return true;
}

bool decodeMessage(JsonLine::json::value value, Fields& line) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, JsonLine::json::value field) {
        if (key == "id") {
            line.id = JsonLine::string(field);
        } else if (key == "model") {
            line.model = JsonLine::string(field);
        } else if (key == "usage") {
            // A repeated "usage" replaces the earlier one whole. Without this, a count that only
            // the first one held would be mixed into the second.
            line.input = line.output = line.cacheCreation = line.cacheRead = 0;
            line.cacheCreation1h.reset();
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
                // A repeated "message" starts afresh too. The counts can stay: they are ignored
                // while hasUsage is false, and a new usage block clears them.
                line.hasUsage = false;
                line.id.reset();
                line.model.reset();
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
            } else if (key == "cwd") {
                line.cwd = JsonLine::string(value);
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

// The separator keeps id pairs apart: "a" with "bc" gives "a|bc", "ab" with "c" gives "ab|c". An
// absent id leaves its side empty. The scratch string is passed in to reuse its memory. std::hash
// promises equal results only within one run of the program, so the hash is not one to store.
std::uint64_t keyHash(std::string& scratch, const Fields& line) {
    scratch.assign(line.id.value_or(std::string_view()));
    scratch += '|';
    scratch += line.requestId.value_or(std::string_view());
    return std::hash<std::string_view>{}(scratch);
}

}  // namespace

ClaudeCodeDecoder::ClaudeCodeDecoder() : json_(std::make_unique<JsonLine::Parser>()) {}
// Defined here, where the parser's type is complete; the header only declares it, and unique_ptr
// must know it to delete it. A moved-from decoder has no parser left and must not decode until it
// is assigned a new one.
ClaudeCodeDecoder::~ClaudeCodeDecoder() = default;
ClaudeCodeDecoder::ClaudeCodeDecoder(ClaudeCodeDecoder&&) noexcept = default;
ClaudeCodeDecoder& ClaudeCodeDecoder::operator=(ClaudeCodeDecoder&&) noexcept = default;

std::optional<ClaudeCodeLine> ClaudeCodeDecoder::decode(std::string_view text) {
    Fields fields;
    std::optional<ClaudeCodeLine> line;
    // A line that fails midway may have filled some fields already, so both branches below test
    // this first.
    const bool decoded = decodeFields(*json_, text, fields);
    if (decoded && fields.type == "cost-state" && fields.hasModelUsage) {
        line.emplace();
        line->costState = true;
        // Shared and constant, so that copying the line does not copy the totals.
        line->models = std::make_shared<const std::vector<ModelTotals>>(std::move(fields.models));
        line->session = intern(lastSession_, fields.sessionId.value_or("?"));
        line->owner = line->session;
        // In milliseconds; what is no time at all is left out.
        auto seconds = [](std::optional<double> ms) {
            const double value = ms.value_or(0) / 1000;
            return std::isfinite(value) && value > 0 ? value : 0;
        };
        // A start of 1700000000000 and a duration of 90000 give 1700000000 + 90 = 1700000090.
        // Without a duration the run ends at its start.
        line->time = seconds(fields.startTime) + seconds(fields.totalDuration);
    } else if (decoded && fields.hasMessage && fields.hasUsage) {
        line.emplace();
        line->keyed = fields.id || fields.requestId;
        // The 0 of an unkeyed line is no key: `keyed` must be looked at before the hash.
        line->hash = line->keyed ? keyHash(key_, fields) : 0;
        // Input 10, output 5, cache writes 100 and cache reads 50 give a total of 165, with 5 and
        // 50 beside it.
        line->figures = ResponseFigures{
            Saturating::add(Saturating::add(fields.input, fields.output),
                            Saturating::add(fields.cacheCreation, fields.cacheRead)),
            fields.output, fields.cacheRead};
        // The parts may not add up to the whole: the whole counts, and the 1-hour part of it
        // at most.
        const std::int64_t hour =
            std::min(fields.cacheCreation, fields.cacheCreation1h.value_or(0));
        // Five counts of one type, filled by position, so a swap would still compile. Of 100 cache
        // writes with a 1-hour part of 30, 70 are 5-minute ones; with no such part, all 100 are.
        line->counts = TokenCounts{fields.input, fields.cacheCreation - hour, hour,
                                   fields.cacheRead, fields.output};
        line->model = model(fields.model);
        line->project = project(fields.cwd);
        // A line without a usable time is still returned: the source weighs it against the copies
        // of its response, but makes no entry of it.
        line->time = fields.timestamp ? Timestamp::parse(*fields.timestamp) : std::nullopt;
        line->session = intern(lastSession_, fields.sessionId.value_or("?"));
        // The owner has a slot of its own. In a forked session's file the two ids differ, and
        // sharing one slot would make them push each other out on line after line.
        line->owner = fields.requestSessionId && !fields.requestSessionId->empty()
                          ? intern(lastOwner_, *fields.requestSessionId)
                          : line->session;
    }
    // The fields' texts live in the parser, which done() may replace.
    json_->done();
    return line;
}

ModelID ClaudeCodeDecoder::model(std::optional<std::string_view> text) {
    std::string_view name = text.value_or("");
    // One name is remembered, so a run of lines with the same model builds its ModelID once. The
    // text is copied because the view ends with the parser's hold on the line.
    if (name != lastModelText_) {
        lastModelText_.assign(name);
        lastModel_ = ModelID(name);
    }
    return lastModel_;
}

ProjectID ClaudeCodeDecoder::project(std::optional<std::string_view> text) {
    std::string_view name = text.value_or("");
    // The same one-name memory as for models, kept apart so that a change of model does not lose
    // the folder.
    if (name != lastProjectText_) {
        lastProjectText_.assign(name);
        lastProject_ = ProjectID(name);
    }
    return lastProject_;
}

UsageEntry claudeCodeEntry(const ClaudeCodeLine& line, const ResponseFigures& raised, double time) {
    // The line's own counts serve as they stand only when nothing was taken off the figures and
    // the counts add up to the total.
    if (raised == line.figures && line.counts.total() == raised.total)
        return UsageEntry(time, line.owner, line.counts, line.model, line.project);
    // What the copy raised beyond output and cache reads is input and cache writes, split
    // as the copy's own are; the rounding goes to plain input.
    const std::int64_t rest =
        Saturating::subtract(Saturating::subtract(raised.total, raised.output), raised.cacheRead);
    const std::int64_t own = Saturating::add(line.counts.input, line.counts.cacheWrite());
    // Nothing can be split when output and cache reads exceed the total, or when the copy has no
    // input or cache writes to take proportions from. The second test also keeps share() from
    // dividing by 0.
    if (rest < 0 || (rest > 0 && own <= 0)) {
        // Figures that never add up in real logs: the legacy shape keeps the total exact.
        UsageEntry entry(time, line.owner, raised.total, raised.output, raised.cacheRead);
        entry.setContext(line.model, line.project);
        return entry;
    }
    // The product is taken in long double, as it could overflow 64 bits. The cast cuts downwards,
    // so the two write shares together stay within `rest`, apart from floating-point rounding.
    auto share = [&](std::int64_t part) {
        return static_cast<std::int64_t>(static_cast<long double>(rest) * part / own);
    };
    TokenCounts counts;
    // A rest of 0 may come with an `own` of 0, and casting 0 / 0 to an integer is undefined.
    counts.cacheWrite5m = rest == 0 ? 0 : share(line.counts.cacheWrite5m);
    counts.cacheWrite1h = rest == 0 ? 0 : share(line.counts.cacheWrite1h);
    // With a rest of 7 and own counts of 20 input, 50 5-minute and 30 1-hour writes, the shares
    // are 3 (of 3.5) and 2 (of 2.1), and input takes the remaining 2: the sum is still 7.
    counts.input = rest - counts.cacheWrite5m - counts.cacheWrite1h;
    counts.cacheRead = raised.cacheRead;
    counts.output = raised.output;
    UsageEntry entry(time, line.owner, counts, line.model, line.project);
    // Taken from the copy's full counts, because the entry's hold only the raise: when output
    // alone was raised, their input is 0.
    entry.setRequestPrompt(line.counts.prompt());
    return entry;
}

SessionID ClaudeCodeDecoder::intern(Interned& last, std::string_view text) {
    // Only the last text is compared, so going back to an earlier session builds its SessionID
    // again.
    if (text != last.text) {
        last.text.assign(text);
        last.session = SessionID(text);
    }
    return last.session;
}

}  // namespace kelvara
