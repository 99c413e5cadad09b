#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ClaudeCodeLine.hpp"
#include "Usage.hpp"

namespace kelvara {

// What Claude Code served and paid for but wrote no usage line of (a compaction's summary,
// an interactive session's title requests, a stream cut after it began), counted from the
// session's `cost-state` lines: each holds the session's running totals per model. Where
// those totals exceed what the session's entries of that model add up to as of the
// cost-state's time, the difference is counted in that session, for that model, at that
// time. A fork's running totals start from its parent's: that part is the parent's and is
// not counted again. docs/COUNTING.md gives the rule with the lines it reads. A plain value;
// used on the source's thread.
class ClaudeCostState {
public:
    using Totals = std::vector<ModelTotals>;

    // One cost-state line.
    struct Checkpoint {
        SessionID session;
        // The time of the usage line just before it in its file, if that was read with it;
        // else `fallback` stands, and the session's latest entry is taken when there is one.
        std::optional<double> time;
        double fallback = 0;  // its session's start and duration, in epoch seconds
        Totals totals;
    };

    // Notes a checkpoint read. Weighed by the next weigh() when `settled`, else by the one
    // after: read as logs grow, a line written before it may still be on its way into
    // another file (a subagent's) when the checkpoint is read.
    void note(Checkpoint checkpoint, bool settled);
    // Notes that `fork`'s file holds a copy of `parent`'s reply made at `time`: a forked
    // session's totals start from its parent's at the time of the last reply it copied.
    void noteCopy(SessionID fork, SessionID parent, double time);

    // Weighs the checkpoints due against `entries` (all the source's entries: what is
    // already counted, and `batch`, what is about to be) and appends to `batch` what the
    // entries lack. Once weighed, a checkpoint is done: what it counted never goes back.
    void weigh(const std::vector<UsageEntry>& entries, std::vector<UsageEntry>& batch);
    bool anyPending() const { return pending_ > 0; }
    void clear() { *this = ClaudeCostState(); }

private:
    struct Noted {
        Checkpoint checkpoint;
        bool settled = false;
        bool weighed = false;
    };
    struct Session {
        std::vector<Noted> checkpoints;  // in the order read
        std::optional<SessionID> parent;
        double lastCopy = 0;
        // What its running totals started from, once known.
        std::optional<Totals> base;
    };
    // What `session`'s totals started from: nothing, or for a fork its parent's totals when
    // it was made; unknown when those are not in the logs.
    std::optional<Totals> baseOf(const Session& session) const;

    std::unordered_map<std::uint32_t, Session> sessions_;
    std::size_t pending_ = 0;
};

}  // namespace kelvara
