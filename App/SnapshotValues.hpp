#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

#include "Severity.hpp"
#include "Usage.hpp"

namespace kelvara {

// The tool's raw value ("cc", "cx"), as QML compares it.
QString toolName(ToolID tool);

// A snapshot as the views read it: its public figures under their own names (absent
// values are null, the days a list of seven numbers), plus the tool's display name, the
// busiest five-hour block (busiestWindowTokens), when the limits were observed and when the
// windows reset (limitsObservedAt, windowResetsAt, weekResetsAt), and the levels of its
// limits under the thresholds: "severity" (the limit nearest to running out; "normal"
// without limits), "windowSeverity" and "weekSeverity" ("normal", "warning" or "critical").
QVariantMap snapshotValues(const UsageSnapshot& snapshot, Thresholds thresholds = {});

// The snapshot such a map describes; absent when its tool is not one. Missing or
// mistyped figures keep their initial values.
std::optional<UsageSnapshot> snapshotFromValues(const QVariantMap& values);

}  // namespace kelvara
