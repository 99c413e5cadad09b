#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Tools.hpp"

namespace kelvara {

// The text of a session identifier, stored once per distinct text for the life of the
// process: the same session appears in thousands of entries, which then share it by a
// 32-bit number (and a home of a million small logs holds a million sessions: a text
// costs its characters and about 30 bytes more). Equal texts always give the same number, so
// comparing two values compares the texts. The default value is the empty text.
class SessionID {
public:
    SessionID() = default;             // the empty text
    SessionID(std::string_view text);  // NOLINT: implicit, so entries read like their fields
    SessionID(const std::string& text) : SessionID(std::string_view(text)) {}  // NOLINT
    SessionID(const char* text) : SessionID(std::string_view(text)) {}         // NOLINT

    // The session of `text` if some SessionID of it was made before; nothing is added (a
    // text seen only in a stored history costs no memory). Any thread.
    static std::optional<SessionID> find(std::string_view text);

    // Stays valid, at the same address, for the life of the process. Any thread.
    std::string_view text() const;
    operator std::string_view() const { return text(); }  // NOLINT
    // Distinct for each distinct text, dense from 0 (the empty text) in the order the
    // texts were first seen.
    std::uint32_t number() const { return number_; }

    friend bool operator==(SessionID a, SessionID b) { return a.number_ == b.number_; }
    friend bool operator==(SessionID a, std::string_view b) { return a.text() == b; }
    friend bool operator==(SessionID a, const char* b) { return a.text() == b; }
    friend bool operator==(SessionID a, const std::string& b) { return a.text() == b; }
    std::size_t hash() const { return std::hash<std::uint32_t>{}(number_); }

private:
    friend class SessionSet;
    std::uint32_t number_ = 0;
};

// A set of sessions as one bit per session number: sessions are numbered densely in the
// order they were first seen, so a set of many of them costs an eighth of a byte each.
class SessionSet {
public:
    // True when `session` was not in the set before.
    bool insert(SessionID session) {
        const std::size_t word = session.number_ / 64;
        if (word >= bits_.size())
            bits_.resize(word + 1 + word / 4, 0);
        const std::uint64_t bit = std::uint64_t{1} << (session.number_ % 64);
        if ((bits_[word] & bit) != 0)
            return false;
        bits_[word] |= bit;
        ++count_;
        return true;
    }
    void erase(SessionID session) {
        const std::size_t word = session.number_ / 64;
        const std::uint64_t bit = std::uint64_t{1} << (session.number_ % 64);
        if (word < bits_.size() && (bits_[word] & bit) != 0) {
            bits_[word] &= ~bit;
            --count_;
        }
    }
    bool contains(SessionID session) const {
        const std::size_t word = session.number_ / 64;
        return word < bits_.size() && (bits_[word] >> (session.number_ % 64) & 1) != 0;
    }
    std::size_t size() const { return count_; }
    void clear() {
        bits_ = {};
        count_ = 0;
    }
    // By number.
    std::vector<SessionID> sessions() const;

private:
    std::vector<std::uint64_t> bits_;
    std::size_t count_ = 0;
};

// One usage record read from a tool's log. Histories hold millions of them, so an entry
// takes 24 bytes: the time, the session's number and three 32-bit counts. Counts that do
// not fit (beyond 4,294,967,294 tokens in one record, or below 0: never seen in real logs,
// but a log may say anything) are kept exactly all the same, once per distinct set of
// counts in a table shared by the process, which the entry then refers to.
class UsageEntry {
public:
    UsageEntry() = default;
    UsageEntry(double time, SessionID session, std::int64_t total, std::int64_t output,
               std::int64_t cacheRead)
        : time(time), session(session) {
        setCounts(total, output, cacheRead);
    }

    double time = 0;  // epoch seconds
    SessionID session;

    std::int64_t total() const { return isWide() ? wide(0) : total_; }
    std::int64_t output() const { return isWide() ? wide(1) : output_; }
    std::int64_t cacheRead() const { return isWide() ? wide(2) : cacheRead_; }
    void setCounts(std::int64_t total, std::int64_t output, std::int64_t cacheRead);

    friend bool operator==(const UsageEntry& a, const UsageEntry& b) {
        return a.time == b.time && a.session == b.session && a.total() == b.total() &&
               a.output() == b.output() && a.cacheRead() == b.cacheRead();
    }

private:
    // `total_` holds this mark when the counts are in the shared table, at `output_`.
    static constexpr std::uint32_t wideMark = ~std::uint32_t{0};
    bool isWide() const { return total_ == wideMark; }
    std::int64_t wide(int which) const;

    std::uint32_t total_ = 0;
    std::uint32_t output_ = 0;
    std::uint32_t cacheRead_ = 0;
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
    // Not sent or printed either: the moments (epoch seconds) the short window and the week
    // reset, which windowResetsIn and weekResetsIn count down to; none where those are -1.
    // Faces that show a reset time show these, so that it reads the same whenever and
    // wherever it is shown, exact to the minute.
    std::optional<double> windowResetsAt;
    std::optional<double> weekResetsAt;

    friend bool operator==(const UsageSnapshot&, const UsageSnapshot&) = default;
};

}  // namespace kelvara

template <>
struct std::hash<kelvara::SessionID> {
    std::size_t operator()(kelvara::SessionID session) const noexcept { return session.hash(); }
};
