#pragma once

// Decoding of single log lines in place with simdjson's On-Demand API, shared by the
// usage sources. Internal to KelvaraKit: only the sources' .cpp files include it.

#include <simdjson.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <optional>
#include <string_view>

#include "LogReader.hpp"
#include "Saturating.hpp"

namespace kelvara::JsonLine {

namespace json = simdjson::ondemand;

static_assert(LogReader::padding >= simdjson::SIMDJSON_PADDING,
              "lines must be parseable where the reader hands them on");

// One reusable parser. Its buffers grow to the longest line parsed; after a line much
// longer than usual they are given back instead of being kept for the rest of the run.
class Parser {
public:
    static constexpr std::size_t keptCapacity = 1 << 20;

    // `line` must be followed by LogReader::padding readable bytes (as every line a
    // LogReader hands on is).
    simdjson::simdjson_result<json::document> iterate(std::string_view line) {
        return parser_.iterate(line.data(), line.size(), line.size() + LogReader::padding);
    }

    // Call when nothing taken from the last document is needed any more.
    void done() {
        if (parser_.capacity() > keptCapacity)
            parser_ = json::parser();
    }

private:
    json::parser parser_;
};

// A JSON number as a signed 64-bit count (fractions truncated towards zero, out-of-range
// values saturated); absent when the value is not a number.
inline std::optional<std::int64_t> integer(json::value value) {
    // Nearly always a plain integer; a failed attempt leaves the value unread.
    std::int64_t plain = 0;
    if (!value.get_int64().get(plain))
        return plain;
    json::json_type type;
    if (value.type().get(type) || type != json::json_type::number)
        return std::nullopt;
    json::number number;
    if (value.get_number().get(number)) {
        // Too many digits even for a double's exponent range parsing: saturate by sign.
        std::string_view raw = value.raw_json_token();
        return !raw.empty() && raw.front() == '-' ? Saturating::minimum : Saturating::maximum;
    }
    switch (number.get_number_type()) {
        case json::number_type::signed_integer:
            return number.get_int64();
        case json::number_type::unsigned_integer:
            return Saturating::maximum;
        case json::number_type::floating_point_number:
            return Saturating::truncate(number.get_double());
    }
    return std::nullopt;
}

// The count rule of both tools' usage objects: a number as above, 0 for anything else.
inline std::int64_t count(json::value value) {
    return integer(value).value_or(0);
}

// A JSON number as a double; absent when the value is not a number.
inline std::optional<double> real(json::value value) {
    json::json_type type;
    if (value.type().get(type) || type != json::json_type::number)
        return std::nullopt;
    double result = 0;
    if (value.get_double().get(result))
        return std::nullopt;
    return result;
}

// A JSON string; absent for any other type. Valid until the parser's next document.
inline std::optional<std::string_view> string(json::value value) {
    json::json_type type;
    if (value.type().get(type) || type != json::json_type::string)
        return std::nullopt;
    std::string_view text;
    if (value.get_string().get(text))
        return std::nullopt;
    return text;
}

inline bool isObject(json::value value) {
    json::json_type type;
    return !value.type().get(type) && type == json::json_type::object;
}

// A field's key as written, compared byte for byte (as simdjson's own field lookup does),
// without unescaping it first.
struct Key {
    json::raw_json_string raw;
    // `name` must not contain quotes or backslashes.
    bool operator==(std::string_view name) const { return raw.unsafe_is_equal(name); }
};

// Visits each field of an object value as (key, value); false when the object is
// malformed. The visitor may leave a value unread: the iteration skips it.
template <typename Visit>
bool forEachField(json::object object, Visit&& visit) {
    for (auto field : object) {
        if (field.error())
            return false;
        Key key{field.value_unsafe().key()};
        json::value value;
        if (field.value().get(value))
            return false;
        if (!visit(key, value))
            return false;
    }
    return true;
}

template <typename Visit>
bool forEachField(json::value value, Visit&& visit) {
    json::object object;
    if (value.get_object().get(object))
        return false;
    return forEachField(object, std::forward<Visit>(visit));
}

// The string at `path` (keys, outermost first) in the JSON object `text`, such as a log's
// header line; empty when it is not there or `text` is not such an object.
inline std::string stringAt(std::string_view text, std::initializer_list<std::string_view> path) {
    simdjson::padded_string padded(text);
    json::parser parser;
    json::document document;
    if (parser.iterate(padded).get(document))
        return {};
    json::value value;
    bool first = true;
    for (std::string_view key : path) {
        auto found = first ? document.find_field_unordered(key) : value.find_field_unordered(key);
        first = false;
        if (found.get(value))
            return {};
    }
    if (first)
        return {};
    std::string_view result;
    if (value.get_string().get(result))
        return {};
    return std::string(result);
}

}  // namespace kelvara::JsonLine
