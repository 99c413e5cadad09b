#pragma once

#include <QString>
#include <vector>

#include "MenuBarIcon.hpp"
#include "Severity.hpp"
#include "Usage.hpp"

namespace kelvara::TrayStatus {

// What the tray's gauge shows for the shown tools' snapshots (home tool first): the used
// share of the limit nearest to running out among them, with its severity; when no tool
// reports a limit, the home tool's current five-hour tokens as a share of its busiest
// five-hour block. No level before there are snapshots.
MenuBarIcon::Look look(const std::vector<UsageSnapshot>& snapshots, Thresholds thresholds = {});

// One tool's line of the tooltip: "Codex: 9% of the 5-hour limit left, resets 18:40 · week
// 62% left", "Codex: 38% of the weekly limit left, resets Tue 09:12", "Claude Code: 12.7M
// tokens today".
QString line(const UsageSnapshot& snapshot, double now);

// The whole tooltip: "Kelvara" (or "Kelvara, update available"), then a line per tool.
QString tooltip(const std::vector<UsageSnapshot>& snapshots, bool badged, double now);

}  // namespace kelvara::TrayStatus
