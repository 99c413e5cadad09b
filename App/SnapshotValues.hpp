#pragma once

#include <QString>
#include <QVariantMap>

#include "Usage.hpp"

namespace kelvara {

// The tool's raw value ("cc", "cx"), as QML compares it.
QString toolName(ToolID tool);

// A snapshot as the views read it: its public figures under their own names (absent
// values are null, the days a list of seven numbers), plus the tool's display name.
QVariantMap snapshotValues(const UsageSnapshot& snapshot);

}  // namespace kelvara
