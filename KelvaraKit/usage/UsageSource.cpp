#include "UsageSource.hpp"

#include "SnapshotBuilder.hpp"
#include "UsageHistory.hpp"

namespace kelvara {

UsageSnapshot UsageSource::snapshot(double now, const Calendar& calendar) const {
    ToolID which = tool();
    const auto& history = entries();
    return SnapshotBuilder::make(which, history, limits(now), now, calendar);
}

void merge(std::vector<UsageEntry>& history, std::vector<UsageEntry> batch) {
    mergeAt(history, std::move(batch));
}

}  // namespace kelvara
