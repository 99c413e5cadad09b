#include "SnapshotJson.hpp"

#include <charconv>
#include <cmath>
#include <optional>

namespace kelvara::cli::Json {

namespace {

// The shortest text that reads back as the same double; JSON has no NaN or infinity.
std::string number(double value) {
    if (!std::isfinite(value))
        return "null";
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string number(std::int64_t value) {
    return std::to_string(value);
}

template <typename T>
std::string optional(const std::optional<T>& value) {
    return value ? number(*value) : "null";
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[(c >> 4) & 0xF];
                    out += hex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string object(const UsageSnapshot& s) {
    std::string days = "[";
    for (std::size_t i = 0; i < s.days.size(); ++i) {
        if (i > 0)
            days += ',';
        days += number(s.days[i]);
    }
    days += ']';

    const std::pair<const char*, std::string> fields[] = {
        {"tool", quoted(s.tool.rawValue())},
        {"lastActivity", optional(s.lastActivity)},
        {"windowTokens", number(s.windowTokens)},
        {"windowResetsIn", number(s.windowResetsIn)},
        {"windowUsedPercent", optional(s.windowUsedPercent)},
        {"weekUsedPercent", optional(s.weekUsedPercent)},
        {"weekResetsIn", number(s.weekResetsIn)},
        {"sessionTokens", number(s.sessionTokens)},
        {"sessionOutput", number(s.sessionOutput)},
        {"sessionCacheRead", number(s.sessionCacheRead)},
        {"todayTokens", number(s.todayTokens)},
        {"todaySessions", number(s.todaySessions)},
        {"todayOutput", number(s.todayOutput)},
        {"weekTokens", number(s.weekTokens)},
        {"days", days},
        {"busiestDay", quoted(s.busiestDay)},
        {"dailyAverage", number(s.dailyAverage)},
        {"lifetimeTokens", number(s.lifetimeTokens)},
        {"since", quoted(s.since)},
        {"lifetimeSessions", number(s.lifetimeSessions)},
    };
    std::string out = "{";
    for (const auto& [name, value] : fields) {
        if (out.size() > 1)
            out += ',';
        out += quoted(name);
        out += ':';
        out += value;
    }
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
        out += i + 1 < snapshots.size() ? ",\n" : "\n";
    }
    out += ']';
    return out;
}

}  // namespace kelvara::cli::Json
