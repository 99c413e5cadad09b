#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Usage.hpp"

namespace kelvara {

// Claude Code's own rate limits. Its logs don't hold them, but it pipes them to the user's
// status-line command; `kelvara-cli statusline` records them in a state file of Kelvara's
// own, which the Claude Code source reads. Kelvara never writes Claude Code's files.
namespace ClaudeLimits {

// Lengths of the two windows Claude Code reports.
inline constexpr std::int64_t fiveHourSeconds = 5 * 3600;
inline constexpr std::int64_t sevenDaySeconds = 7 * 24 * 3600;

// The most of a status-line input that is read.
inline constexpr std::size_t inputLimit = 1 << 20;

// One window as it was last seen.
struct Window {
    double usedPercent = 0;  // 0...100, as reported
    double resetsAt = 0;     // epoch seconds
    double observedAt = 0;   // epoch seconds
    std::string session;

    friend bool operator==(const Window&, const Window&) = default;
};

// What is known of both windows; each is the newest observation of that window as of the
// last recording. An observation made while the clock was ahead (then corrected) is not
// the newest for the present: it is kept aside as that window's `later` one, and is in
// force only once its time has come, so it neither hides nor blocks what is seen now.
struct Observation {
    std::optional<Window> fiveHour;
    std::optional<Window> sevenDay;
    std::optional<Window> fiveHourLater;
    std::optional<Window> sevenDayLater;

    // The time of the newer window's observation (0 with neither), the later ones left out.
    double observedAt() const;
    // As the snapshot builder takes a tool's reported limits (the later ones left out).
    std::optional<RateLimits> rateLimits() const;
    // Per window, the newest observation made at or before `now`, the later ones included.
    Observation due(double now) const;

    friend bool operator==(const Observation&, const Observation&) = default;
};

// $XDG_STATE_HOME/kelvara/claude-limits.json, with ~/.local/state when XDG_STATE_HOME is
// unset, empty or relative (as the base-directory rules say).
std::filesystem::path defaultPath();

// The limits in one status-line input (a JSON object), observed at `now`; none when the
// input is not such an object or reports neither window. A window needs both figures as
// numbers.
std::optional<Observation> fromStatusLine(std::string_view input, double now);

// The state file's observation; none when it is missing, is not a regular file (a link, a
// FIFO or a terminal planted under its name is not opened, nor waited on) or is not one
// we wrote.
std::optional<Observation> read(const std::filesystem::path& file);

enum class RecordResult { written, unchanged, failed };

// An observation stored for a time further than this after the one being recorded was made
// while the clock was ahead: it waits for its time instead of refusing the present.
inline constexpr double futureSlack = 60;

// Merges `observation` into the state file: per window, the newer observation wins, but one
// stored for more than `futureSlack` after it is kept aside as the window's later one. The
// file is replaced atomically (a fresh temporary file beside it, renamed over it) while
// holding a lock on "<file>.lock", so concurrent sessions neither lose nor tear each
// other's writes, and a writer killed at any point leaves the old file or the new one. The
// folder is made private (0700) and the files are created 0600; a link or FIFO planted
// under any of their names is never written through (see Files). A lock held for longer
// than a moment (a stuck writer) makes this give up rather than wait: the status line runs
// again soon.
RecordResult record(const std::filesystem::path& file, const Observation& observation);

// The state file's contents for an observation.
std::string encode(const Observation& observation);

}  // namespace ClaudeLimits

}  // namespace kelvara
