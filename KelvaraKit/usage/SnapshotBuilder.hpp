#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "Calendar.hpp"
#include "Usage.hpp"

namespace kelvara::SnapshotBuilder {

// Length of an estimated short window, in seconds (five hours).
inline constexpr std::int64_t window = 18000;

struct EstimatedWindow {
    std::int64_t tokens = 0;
    std::int64_t resetsIn = -1;
    friend bool operator==(const EstimatedWindow&, const EstimatedWindow&) = default;
};

// One tool's entries (sorted by time, oldest first) and latest limits, as of `now`.
UsageSnapshot make(ToolID tool, std::span<const UsageEntry> entries,
                   const std::optional<RateLimits>& limits, double now, const Calendar& calendar);

// The five-hour block rule used when a tool reports no short window.
EstimatedWindow estimatedWindow(std::span<const UsageEntry> entries, double now);

}  // namespace kelvara::SnapshotBuilder
