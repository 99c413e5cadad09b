#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PackedMaxima.hpp"
#include "Usage.hpp"

namespace kelvara {

namespace JsonLine {
class Parser;
}

// One model's running counts in a cost-state line.
struct ModelTotals {
    ModelID model;
    TokenCounts counts;
};

// What Claude Code's source takes from one usage line (a message line with a usage
// block), before the copies of its response are weighed, or from one cost-state line (the
// session's running totals).
struct ClaudeCodeLine {
    std::uint64_t hash = 0;   // of the two ids, when keyed
    ResponseFigures figures;  // all tokens (input, output, cache writes and reads), output,
                              // cache reads; a count below 0 is taken as 0
    // A usage line's tokens by kind: "input_tokens", "cache_creation_input_tokens" split by
    // its "cache_creation" parts (all 5-minute writes when the parts are absent), cache
    // reads and output. They add up to `figures.total`.
    TokenCounts counts;
    // A cost-state line has no time stamp: here it has the end of its run, its session's
    // start and duration (in epoch seconds; 0 without either).
    std::optional<double> time;
    SessionID session;  // "sessionId" (the file's session); "?" when it has none
    // The session the reply belongs to: "requestSessionId" where the line has it (a forked
    // session's copy of its parent's reply names the parent there), else `session`.
    SessionID owner;
    ModelID model;       // a usage line's "message.model"; not known when absent
    ProjectID project;   // its "cwd", the folder Claude Code ran in; not known when absent
    bool keyed = false;  // it has a message id or a request id
    bool costState = false;
    // A cost-state line's running totals, per model.
    std::shared_ptr<const std::vector<ModelTotals>> models;
};

// The entry a usage line that counts makes, given what the copies rule left of its figures
// (`raised`: all of them for the first copy of its response, what it raised for a later
// one), in its owner's session. A later copy's raised input and cache writes are split as
// its own are (a copy nearly always raises its output alone), and one that raised only
// output keeps its request's input for the price tier.
UsageEntry claudeCodeEntry(const ClaudeCodeLine& line, const ResponseFigures& raised, double time);

// Decodes Claude Code's log lines: the one decoding of the source, used by its sequential
// reads and by every thread of a shared-out first read. A plain value; one per thread.
class ClaudeCodeDecoder {
public:
    ClaudeCodeDecoder();
    ~ClaudeCodeDecoder();
    ClaudeCodeDecoder(ClaudeCodeDecoder&&) noexcept;
    ClaudeCodeDecoder& operator=(ClaudeCodeDecoder&&) noexcept;

    // The usage line `text` holds, if it is one: a well-formed JSON object with a message
    // object holding a usage object, or with "type" "cost-state" and a "modelUsage" object. `text`
    // must be followed by LogReader::padding readable bytes, as the reader's lines are.
    std::optional<ClaudeCodeLine> decode(std::string_view text);

private:
    struct Interned {
        std::string text;
        SessionID session;
    };
    static SessionID intern(Interned& last, std::string_view text);
    ModelID model(std::optional<std::string_view> text);
    ProjectID project(std::optional<std::string_view> text);

    std::unique_ptr<JsonLine::Parser> json_;
    std::string key_;  // scratch for the key text
    // Consecutive lines nearly always share a session: it is interned once for all of them.
    Interned lastSession_;
    Interned lastOwner_;
    std::string lastModelText_;
    ModelID lastModel_;
    std::string lastProjectText_;
    ProjectID lastProject_;
};

}  // namespace kelvara
