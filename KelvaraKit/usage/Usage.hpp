#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvara {

// One of the coding tools whose usage Kelvara reads. Use it like an enumeration
// (`ToolID::claudeCode`); the raw values are what settings and the meter wire carry.
class ToolID {
public:
    enum Value : std::uint8_t { claudeCode, codex };

    constexpr ToolID(Value value) : value_(value) {}  // NOLINT: implicit on purpose

    // Accepts exactly "cc" and "cx": case-sensitive, no trimming.
    static constexpr std::optional<ToolID> fromRawValue(std::string_view raw) {
        if (raw == "cc")
            return ToolID(claudeCode);
        if (raw == "cx")
            return ToolID(codex);
        return std::nullopt;
    }

    static constexpr std::array<ToolID, 2> allCases() {
        return {ToolID(claudeCode), ToolID(codex)};
    }

    constexpr Value value() const { return value_; }  // for switch statements

    constexpr std::string_view rawValue() const { return value_ == claudeCode ? "cc" : "cx"; }
    constexpr std::string_view displayName() const {
        return value_ == claudeCode ? "Claude Code" : "Codex";
    }
    constexpr std::string_view meterColor() const {
        return value_ == claudeCode ? "E3A869" : "6FC3D8";
    }

    friend constexpr bool operator==(ToolID a, ToolID b) { return a.value_ == b.value_; }
    // Raw values sort in allCases order ("cc" < "cx"), so ordering by case is ordering by raw
    // value.
    friend constexpr auto operator<=>(ToolID a, ToolID b) { return a.value_ <=> b.value_; }

private:
    Value value_;
};

// The text of a session identifier, stored once per distinct text for the life of the
// process: the same session appears in thousands of entries, which then share it.
// Equal texts always give the same storage, so comparing two values compares the texts.
class SessionID {
public:
    SessionID();                       // the empty text
    SessionID(std::string_view text);  // NOLINT: implicit, so entries read like their fields
    SessionID(const std::string& text) : SessionID(std::string_view(text)) {}  // NOLINT
    SessionID(const char* text) : SessionID(std::string_view(text)) {}         // NOLINT

    const std::string& text() const { return *text_; }
    operator std::string_view() const { return *text_; }  // NOLINT

    friend bool operator==(SessionID a, SessionID b) { return a.text_ == b.text_; }
    friend bool operator==(SessionID a, std::string_view b) { return *a.text_ == b; }
    friend bool operator==(SessionID a, const char* b) { return *a.text_ == b; }
    friend bool operator==(SessionID a, const std::string& b) { return *a.text_ == b; }
    std::size_t hash() const { return std::hash<const void*>{}(text_); }

private:
    const std::string* text_;
};

// One usage record read from a tool's log.
struct UsageEntry {
    double time = 0;  // epoch seconds
    SessionID session;
    std::int64_t total = 0;
    std::int64_t output = 0;
    std::int64_t cacheRead = 0;

    friend bool operator==(const UsageEntry&, const UsageEntry&) = default;
};

// One rate-limit window as a tool reported it.
struct RateLimit {
    double usedPercent = 0;  // 0...100 as reported, not clamped
    std::int64_t windowSeconds = 0;
    double resetsAt = 0;  // epoch seconds

    friend bool operator==(const RateLimit&, const RateLimit&) = default;
};

// The latest rate-limit report of one tool.
struct RateLimits {
    std::optional<RateLimit> primary;    // the short window ("window")
    std::optional<RateLimit> secondary;  // the long window ("week")
    double observedAt = 0;               // epoch seconds of the record it came from

    friend bool operator==(const RateLimits&, const RateLimits&) = default;
};

// The aggregate of one tool at one moment; what the panel and the meter show.
struct UsageSnapshot {
    explicit UsageSnapshot(ToolID tool) : tool(tool) {}

    ToolID tool;
    std::optional<double> lastActivity;
    std::int64_t windowTokens = 0;
    std::int64_t windowResetsIn = -1;
    std::optional<std::int64_t> windowUsedPercent;
    std::optional<std::int64_t> weekUsedPercent;
    std::int64_t weekResetsIn = -1;
    std::int64_t sessionTokens = 0;
    std::int64_t sessionOutput = 0;
    std::int64_t sessionCacheRead = 0;
    std::int64_t todayTokens = 0;
    std::int64_t todaySessions = 0;
    std::int64_t todayOutput = 0;
    std::int64_t weekTokens = 0;
    std::array<std::int64_t, 7> days{};  // oldest first; index 6 is today
    std::string busiestDay;
    std::int64_t dailyAverage = 0;
    std::int64_t lifetimeTokens = 0;
    std::string since;
    std::int64_t lifetimeSessions = 0;

    // Not one of the figures above, and not sent or printed: the most tokens a five-hour
    // block of the history held, when the window is estimated (0 when the tool reports its
    // limits). The tray measures the current window against it.
    std::int64_t busiestWindowTokens = 0;
    // Not sent or printed either: when the reported percentages were observed (epoch
    // seconds), so the panel can say how old they are. None when the tool reports none.
    std::optional<double> limitsObservedAt;

    friend bool operator==(const UsageSnapshot&, const UsageSnapshot&) = default;
};

}  // namespace kelvara

template <>
struct std::hash<kelvara::ToolID> {
    std::size_t operator()(kelvara::ToolID tool) const noexcept {
        return std::hash<std::string_view>{}(tool.rawValue());
    }
};

template <>
struct std::hash<kelvara::SessionID> {
    std::size_t operator()(kelvara::SessionID session) const noexcept { return session.hash(); }
};
