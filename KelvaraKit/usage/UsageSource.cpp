#include "UsageSource.hpp"

#include <algorithm>

#include "SnapshotBuilder.hpp"

namespace kelvara {

UsageSnapshot UsageSource::snapshot(double now, const Calendar& calendar) const {
    ToolID which = tool();
    const auto& history = entries();
    return SnapshotBuilder::make(which, history, limits(now), now, calendar);
}

void merge(std::vector<UsageEntry>& history, std::vector<UsageEntry> batch) {
    if (batch.empty())
        return;
    bool continues = history.empty() || !(batch.front().time < history.back().time);
    bool inOrder = continues && std::is_sorted(batch.begin(), batch.end(),
                                               [](const UsageEntry& a, const UsageEntry& b) {
                                                   return a.time < b.time;
                                               });
    history.insert(history.end(), std::make_move_iterator(batch.begin()),
                   std::make_move_iterator(batch.end()));
    if (!inOrder) {
        std::stable_sort(history.begin(), history.end(),
                         [](const UsageEntry& a, const UsageEntry& b) { return a.time < b.time; });
    }
}

}  // namespace kelvara
