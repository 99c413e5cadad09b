/*
 * Builds the lines sent to the meter and parses its greeting answer; nothing is kept between
 * calls. Both version and build read their number through numberAfter, which gives absent for a
 * missing, malformed or oversized number. In the other direction addField appends one key and
 * value at a time, and usageFields makes the part common to both line forms, which lines and
 * legacyLine then wrap.
 */
#include "MeterProtocol.hpp"

#include "Utf8.hpp"

namespace kelvara {

namespace {

constexpr std::string_view versionMarker = "KV-METER v=";
constexpr std::string_view buildMarker = " fw=";

// The decimal number right after the first `marker` in `text`. The run taken is every
// numeric character, not only ASCII digits, so "v=2٣" is a malformed number rather
// than version 2 followed by noise.
std::optional<std::int64_t> numberAfter(std::string_view text, std::string_view marker) {
    // A later marker is never tried, so a broken answer followed by a good one still gives absent.
    const std::size_t found = text.find(marker);
    if (found == std::string_view::npos)
        return std::nullopt;
    std::size_t position = found + marker.size();
    bool isEmpty = true;
    bool fits = true;
    std::int64_t value = 0;
    while (position < text.size()) {
        const char32_t c = Utf8::next(text, position);
        if (!Utf8::isNumeric(c))
            break;
        isEmpty = false;
        if (c < '0' || c > '9') {
            fits = false;
            continue;
        }
        const int digit = static_cast<int>(c - '0');
        // Tests for overflow before multiplying. With value 922337203685477580, digit 7 still
        // fits, while for 8 the bound drops to 922337203685477579 and the number is refused. Once
        // cleared, fits stays false and value is no longer touched.
        if (value > (INT64_MAX - digit) / 10)
            fits = false;
        if (fits)
            value = value * 10 + digit;
    }
    if (isEmpty || !fits)
        return std::nullopt;
    return value;
}

void addField(std::string& line, std::string_view key, std::string_view value) {
    // The blank goes before every field except the first, so a line has neither a leading nor a
    // trailing one.
    if (!line.empty())
        line += ' ';
    line += key;
    line += value;
}

void addField(std::string& line, std::string_view key, std::int64_t value) {
    addField(line, key, std::to_string(value));
}

std::string displayNameField(ToolID tool) {
    std::string name(tool.displayName());
    // Blanks separate fields, so one inside a name would split it: "A B" is sent as "A_B".
    for (char& c : name) {
        if (c == ' ')
            c = '_';
    }
    return name;
}

}  // namespace

std::optional<std::int64_t> MeterProtocol::version(std::string_view text) {
    return numberAfter(text, versionMarker);
}

std::optional<std::int64_t> MeterProtocol::build(std::string_view text) {
    // Text with only " fw=17" is no answer and gives absent, while "KV-METER v=2" alone gives 0.
    if (!version(text))
        return std::nullopt;
    return numberAfter(text, buildMarker).value_or(0);
}

std::string MeterProtocol::usageFields(const UsageSnapshot& s) {
    // Joined by commas without blanks, so that the whole list stays one field.
    std::string days;
    for (std::size_t i = 0; i < s.days.size(); ++i) {
        if (i > 0)
            days += ',';
        days += std::to_string(s.days[i]);
    }
    std::string fields;
    addField(fields, "blk=", s.windowTokens);
    addField(fields, "rst=", s.windowResetsIn);
    addField(fields, "ses=", s.sessionTokens);
    addField(fields, "sout=", s.sessionOutput);
    addField(fields, "scr=", s.sessionCacheRead);
    addField(fields, "tdy=", s.todayTokens);
    addField(fields, "tses=", s.todaySessions);
    addField(fields, "tout=", s.todayOutput);
    addField(fields, "wk=", s.weekTokens);
    addField(fields, "d=", days);
    addField(fields, "bday=", s.busiestDay);
    addField(fields, "avg=", s.dailyAverage);
    addField(fields, "life=", s.lifetimeTokens);
    addField(fields, "since=", s.since);
    addField(fields, "lses=", s.lifetimeSessions);
    return fields;
}

std::vector<std::string> MeterProtocol::lines(const std::vector<UsageSnapshot>& snapshots) {
    std::vector<std::string> result;
    result.reserve(snapshots.size());
    const auto count = static_cast<std::int64_t>(snapshots.size());
    for (std::int64_t i = 0; i < count; ++i) {
        const UsageSnapshot& s = snapshots[static_cast<std::size_t>(i)];
        std::string line = "KV v=2";
        addField(line, "i=", i);
        addField(line, "n=", count);
        addField(line, "src=", s.tool.rawValue());
        addField(line, "name=", displayNameField(s.tool));
        addField(line, "col=", s.tool.meterColor());
        // -1 tells the meter that the tool reports no such limit, which differs from a reported
        // 0%.
        addField(line, "pct=", s.windowUsedPercent.value_or(-1));
        addField(line, "wpct=", s.weekUsedPercent.value_or(-1));
        addField(line, "wrst=", s.weekResetsIn);
        // The empty key appends the already joined fields unchanged after one blank.
        addField(line, "", usageFields(s));
        line += '\n';
        result.push_back(std::move(line));
    }
    return result;
}

std::string MeterProtocol::legacyLine(const UsageSnapshot& snapshot) {
    return "KV " + usageFields(snapshot) + "\n";
}

}  // namespace kelvara
