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
    std::optional<double> time;
    SessionID session;  // "sessionId"; "?" when it has none
};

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

    std::unique_ptr<JsonLine::Parser> json_;
    std::string key_;  // scratch for the key text
    // Consecutive lines nearly always share a session: it is interned once for all of them.
    std::string lastSessionText_;
    SessionID lastSession_;
};

}  // namespace kelvara
