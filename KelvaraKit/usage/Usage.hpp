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

// A model's name or a project's folder as a log line records it, stored once per distinct
// text for the life of the process like a session's (see SessionID): a history holds a
// handful of models and a few hundred projects, each shared by many entries. The default
// value is the empty text: the model or the project is not known (a line that names none, or
// a stored row written before Kelvara kept them).
template <int Kind>
class InternedText {
public:
    InternedText() = default;             // the empty text: not known
    InternedText(std::string_view text);  // NOLINT: implicit, like SessionID
    InternedText(const std::string& text) : InternedText(std::string_view(text)) {}  // NOLINT
    InternedText(const char* text) : InternedText(std::string_view(text)) {}         // NOLINT

    // Stays valid for the life of the process. Any thread.
    std::string_view text() const;
    bool isKnown() const { return number_ != 0; }
    // Distinct for each distinct text, dense from 0 (the empty text).
    std::uint32_t number() const { return number_; }
    static InternedText fromNumber(std::uint32_t number) {
        InternedText made;
        made.number_ = number;
        return made;
    }

    friend bool operator==(InternedText a, InternedText b) { return a.number_ == b.number_; }
    friend bool operator==(InternedText a, std::string_view b) { return a.text() == b; }
    friend bool operator==(InternedText a, const char* b) { return a.text() == b; }

private:
    std::uint32_t number_ = 0;
};

using ModelID = InternedText<0>;    // "claude-sonnet-4-5-20250929", "gpt-5.1-codex-max"
using ProjectID = InternedText<1>;  // the working folder, "/home/me/src/app"

// The tokens of one usage record by kind, as the tools bill them. Every source fills what
// its log tells apart and leaves the rest at 0; a count the log gives only as part of a
// larger one stays in that one (a tool that does not tell cache writes from input puts them
// all in `input`).
struct TokenCounts {
    std::int64_t input = 0;         // input read afresh: neither from nor into the cache
    std::int64_t cacheWrite5m = 0;  // input written to the cache for 5 minutes
    std::int64_t cacheWrite1h = 0;  // input written to the cache for an hour
    std::int64_t cacheRead = 0;     // input read from the cache
    std::int64_t output = 0;        // output, reasoning included

    std::int64_t cacheWrite() const;
    // All input, cached or not: what a long-context price tier is measured against.
    std::int64_t prompt() const;
    std::int64_t total() const;                         // every kind; saturating
    TokenCounts& operator+=(const TokenCounts& other);  // saturating
    friend bool operator==(const TokenCounts&, const TokenCounts&) = default;
};

// One usage record read from a tool's log. Histories hold millions of them, so an entry
// takes 32 bytes: the time, the session's number, one number for its model and project
// together (a table shared by the process holds each distinct pair once), and its five
// counts packed in 25 bits each. Counts that do not fit (33,554,432 tokens or more of one
// kind in one record, or below 0: never seen in real logs, but a log may say anything) are
// kept exactly all the same, once per distinct set of counts in a table shared by the
// process, which the entry then refers to.
//
// Sources make entries with the first constructor: the time, the session, the counts by
// kind, the model and the project. The second is the shape of the figures Kelvara kept
// before it told the kinds apart (a stored history's): a total, its output and its cache
// reads, the rest counted as input.
class UsageEntry {
public:
    UsageEntry() = default;
    UsageEntry(double time, SessionID session, const TokenCounts& counts, ModelID model = {},
               ProjectID project = {})
        : time(time), session(session) {
        setCounts(counts);
        setContext(model, project);
    }
    UsageEntry(double time, SessionID session, std::int64_t total, std::int64_t output,
               std::int64_t cacheRead)
        : time(time), session(session) {
        setCounts(total, output, cacheRead);
    }

    double time = 0;  // epoch seconds
    SessionID session;

    ModelID model() const;
    ProjectID project() const;
    void setContext(ModelID model, ProjectID project);

    TokenCounts counts() const;
    std::int64_t total() const;
    std::int64_t input() const { return counts().input; }
    std::int64_t cacheWrite() const { return counts().cacheWrite(); }
    std::int64_t cacheRead() const { return counts().cacheRead; }
    std::int64_t output() const { return counts().output; }
    void setCounts(const TokenCounts& counts);
    // The legacy shape: the input is what the total holds beyond output and cache reads.
    void setCounts(std::int64_t total, std::int64_t output, std::int64_t cacheRead);

    // All input of the request the record is of, for its price tier. Usually the record's
    // own (`counts().prompt()`); a record that adds only output to an earlier record of the
    // same request (a later copy of a streamed reply) carries the request's here.
    std::int64_t requestPrompt() const;
    // Only for an entry whose input counts are all 0; ignored otherwise.
    void setRequestPrompt(std::int64_t prompt);

    friend bool operator==(const UsageEntry& a, const UsageEntry& b) {
        return a.time == b.time && a.session == b.session && a.context_ == b.context_ &&
               a.total() == b.total() && a.counts() == b.counts() &&
               a.requestPrompt() == b.requestPrompt();
    }

private:
    static constexpr int countBits = 25;
    static constexpr std::uint64_t countMask = (std::uint64_t{1} << countBits) - 1;
    // Bits of `high_` above the five counts (which end at bit 125 of the pair).
    static constexpr std::uint64_t continuedBit = std::uint64_t{1} << 61;
    static constexpr std::uint64_t wideBit = std::uint64_t{1} << 63;
    bool isWide() const { return (high_ & wideBit) != 0; }
    std::uint64_t field(int which) const;
    void setField(int which, std::uint64_t value);

    std::uint32_t context_ = 0;  // the (model, project) pair's number; 0: neither known
    std::uint64_t low_ = 0;      // counts 0, 1 and the low bits of 2
    std::uint64_t high_ = 0;     // the rest of count 2, counts 3 and 4, flags; or, wide, the
                                 // flag and the number of the counts in the shared table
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

// The API-equivalent cost of some usage (Prices.hpp): what the same tokens would cost at the
// API's list prices, not a bill. Models without a price add no dollars: the figure is then a
// lower bound, and the models are named.
struct CostSum {
    double dollars = 0;
    std::vector<ModelID> unpriced;  // each once, by number; the unknown model included

    bool isLowerBound() const { return !unpriced.empty(); }
    void add(const CostSum& other);
    void addUnpriced(ModelID model);
    friend bool operator==(const CostSum&, const CostSum&) = default;
};

// A part of one tool's usage over a period: one model or project, or the rest together.
struct UsageShare {
    std::string name;  // the model or project; "" for what is not known
    bool isOther = false;
    std::int64_t tokens = 0;
    CostSum cost;
    friend bool operator==(const UsageShare&, const UsageShare&) = default;
};

// What a tool's card shows of where its tokens went and what they would cost at API
// prices (Spending.hpp): today's and the last seven days' largest models and projects (the
// rest as "other"), and the API-equivalent cost of today and of this month, from the logs.
struct ToolSpending {
    std::vector<UsageShare> todayByModel;
    std::vector<UsageShare> weekByModel;  // the seven days of `UsageSnapshot::days`
    std::vector<UsageShare> todayByProject;
    std::vector<UsageShare> weekByProject;
    CostSum today;
    CostSum month;  // since the first moment of this local month

    friend bool operator==(const ToolSpending&, const ToolSpending&) = default;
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
    // Not sent or printed either: where the tokens went and their API-equivalent cost, when
    // the engine was given prices (UsageEngine::setPrices).
    std::optional<ToolSpending> spending;

    friend bool operator==(const UsageSnapshot&, const UsageSnapshot&) = default;
};

}  // namespace kelvara

template <>
struct std::hash<kelvara::SessionID> {
    std::size_t operator()(kelvara::SessionID session) const noexcept { return session.hash(); }
};
