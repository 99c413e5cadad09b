#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "PackedMaxima.hpp"
#include "Usage.hpp"

namespace kelvara {

namespace JsonLine {
class Parser;
}

// What Claude Code's source takes from one usage line (a message line with a usage
// block), before the copies of its response are weighed.
struct ClaudeCodeLine {
    bool keyed = false;       // it has a message id or a request id
    std::uint64_t hash = 0;   // of the two ids, when keyed
    ResponseFigures figures;  // all tokens (input, output, cache writes and reads), output,
                              // cache reads; a count below 0 is taken as 0
    // The same tokens by kind: "input_tokens", "cache_creation_input_tokens" split by its
    // "cache_creation" parts (all 5-minute writes when the parts are absent), cache reads
    // and output. They add up to `figures.total`.
    TokenCounts counts;
    std::optional<double> time;
    SessionID session;  // "sessionId"; "?" when it has none
    ModelID model;      // "message.model"; not known when absent
    ProjectID project;  // "cwd", the folder Claude Code ran in; not known when absent
};

// The entry a line that counts makes, given what the copies rule left of its figures
// (`raised`: all of them for the first copy of its response, what it raised for a later
// one). A later copy's raised input and cache writes are split as its own are (a copy
// nearly always raises its output alone), and one that raised only output keeps its
// request's input for the price tier.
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
    // object holding a usage object. `text` must be followed by LogReader::padding readable
    // bytes, as the reader's lines are.
    std::optional<ClaudeCodeLine> decode(std::string_view text);

private:
    SessionID session(std::optional<std::string_view> text);
    ModelID model(std::optional<std::string_view> text);
    ProjectID project(std::optional<std::string_view> text);

    std::unique_ptr<JsonLine::Parser> json_;
    std::string key_;  // scratch for the key text
    // Consecutive lines nearly always share a session: it is interned once for all of them.
    std::string lastSessionText_;
    SessionID lastSession_;
    std::string lastModelText_;
    ModelID lastModel_;
    std::string lastProjectText_;
    ProjectID lastProject_;
};

}  // namespace kelvara
