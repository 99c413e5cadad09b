#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvara::UsageRules {

// The rules about usage that more than one figure or face depends on, each stated once.

// A short (five-hour) limit window, and the block an estimated window is counted in, in
// seconds.
inline constexpr std::int64_t fiveHourWindowSeconds = 5 * 3600;
// A weekly limit window, in seconds.
inline constexpr std::int64_t weeklyWindowSeconds = 7 * 86400;

// Reported limits older than this (seconds) say when they were observed: Claude Code runs
// its status line on every change of a session, so figures this old mean no session has
// been busy since, and the limits may have moved on elsewhere.
inline constexpr double limitsStaleAfterSeconds = 10 * 60;

// A session counts as current while its last activity is at most this long ago (seconds):
// the length of a five-hour window.
inline constexpr double currentSessionSeconds = static_cast<double>(fiveHourWindowSeconds);

// A reported used percentage as the figures show it: rounded half away from zero, then
// clamped to 0...100; not a number reads 0.
std::int64_t percent(double used);

// The last seven days' figures, from their token counts (oldest first, today last): the
// total, the busiest day (the oldest of equal days; 0 when all are empty) and the average
// over the days with any tokens (0 when none has).
struct SevenDays {
    std::int64_t total = 0;
    std::size_t busiest = 0;
    std::int64_t average = 0;

    friend bool operator==(const SevenDays&, const SevenDays&) = default;
};
SevenDays sevenDays(const std::array<std::int64_t, 7>& days);

}  // namespace kelvara::UsageRules
