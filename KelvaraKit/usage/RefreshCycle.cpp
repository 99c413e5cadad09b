/*
 * Orders the snapshots around the pinned tool, then derives the readout from that ordered list, so
 * the display and the sent snapshots agree in order.
 */
#include "RefreshCycle.hpp"

namespace kelvara::RefreshCycle {

Published publish(std::vector<UsageSnapshot> read, const std::set<ToolID>& shown,
                  const HomeScreen::Choice& homeScreen, Thresholds thresholds, double now,
                  const Calendar& calendar) {
    Published published;
    published.ordered = HomeScreen::order(read, HomeScreen::pinnedTool(homeScreen, shown));
    // Needs `ordered` filled already; the parameter `read` keeps its own order.
    published.readout = Readout::make(published.ordered, thresholds, now, calendar);
    return published;
}

}  // namespace kelvara::RefreshCycle
