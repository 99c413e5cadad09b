#pragma once

#include "Usage.hpp"

namespace kelvara {

// The figures of a snapshot that the JSON report prints and the views show, under their
// public names and in declaration order: the one list both outputs are written from.
// `visit(name, value)` is called with a `const char*` name and one of these value types:
// ToolID, std::int64_t, std::optional<std::int64_t>, std::optional<double>,
// std::array<std::int64_t, 7> and std::string (references to the snapshot's own fields, so
// a visitor given a non-const snapshot can also fill it). busiestWindowTokens is not a
// public figure.
template <typename Snapshot, typename Visitor>
void forEachField(Snapshot&& s, Visitor&& visit) {
    visit("tool", s.tool);
    visit("lastActivity", s.lastActivity);
    visit("windowTokens", s.windowTokens);
    visit("windowResetsIn", s.windowResetsIn);
    visit("windowUsedPercent", s.windowUsedPercent);
    visit("weekUsedPercent", s.weekUsedPercent);
    visit("weekResetsIn", s.weekResetsIn);
    visit("sessionTokens", s.sessionTokens);
    visit("sessionOutput", s.sessionOutput);
    visit("sessionCacheRead", s.sessionCacheRead);
    visit("todayTokens", s.todayTokens);
    visit("todaySessions", s.todaySessions);
    visit("todayOutput", s.todayOutput);
    visit("weekTokens", s.weekTokens);
    visit("days", s.days);
    visit("busiestDay", s.busiestDay);
    visit("dailyAverage", s.dailyAverage);
    visit("lifetimeTokens", s.lifetimeTokens);
    visit("since", s.since);
    visit("lifetimeSessions", s.lifetimeSessions);
}

}  // namespace kelvara
