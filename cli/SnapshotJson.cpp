/*
 * Builds JSON text for usage snapshots by appending to strings. array() calls object() for each
 * snapshot, object() walks the fields through forEachField, and the text() overload that fits a
 * field's type writes its value. A field type that no overload accepts does not compile.
 */
#include "SnapshotJson.hpp"

#include "JsonText.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "SnapshotFields.hpp"

namespace kelvara::cli::Json {

namespace {

// The shortest text that reads back as the same double; JSON has no NaN or infinity.
std::string number(double value) {
    if (!std::isfinite(value))
        return "null";
    // The longest result for a double, such as -2.2250738585072014e-308, has 24 characters, so
    // to_chars always has room and its error code needs no check.
    char digits[32];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}

std::string number(std::int64_t value) {
    return std::to_string(value);
}

template <typename T>
std::string text(const std::optional<T>& value) {
    return value ? number(*value) : "null";
}

std::string text(std::int64_t value) {
    return number(value);
}

std::string text(ToolID tool) {
    return quoted(tool.rawValue());
}

std::string text(const std::string& value) {
    return quoted(value);
}

std::string text(const std::array<std::int64_t, 7>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += ',';
        out += number(values[i]);
    }
    out += ']';
    return out;
}

}  // namespace

std::string quoted(std::string_view text) {
    return jsonQuoted(text);
}

std::string object(const UsageSnapshot& snapshot) {
    std::string out = "{";
    forEachField(snapshot, [&out](const char* name, const auto& value) {
        // Anything beyond the opening brace means a field was already written, so the first field
        // gets no comma.
        if (out.size() > 1)
            out += ',';
        out += quoted(name);
        out += ':';
        out += text(value);
    });
    out += '}';
    return out;
}

std::string array(const std::vector<UsageSnapshot>& snapshots) {
    if (snapshots.empty())
        return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        out += "  ";
        out += object(snapshots[i]);
        // JSON allows no comma after the last element: of two snapshots, only the first gets one.
        out += i + 1 < snapshots.size() ? ",\n" : "\n";
    }
    out += ']';
    return out;
}

}  // namespace kelvara::cli::Json
