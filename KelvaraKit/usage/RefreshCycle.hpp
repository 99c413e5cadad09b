#pragma once

#include <set>
#include <vector>

#include "Calendar.hpp"
#include "HomeScreen.hpp"
#include "Readout.hpp"
#include "Severity.hpp"
#include "Usage.hpp"

namespace kelvara {

// One refresh cycle, the same in the app and in `kelvara-cli watch`: read the shown tools
// (UsageEngine::snapshots at the cycle's `now`), order them for the meter's home screen and
// make their readout (publish(), here), show the readout, and send the ordered snapshots to
// the meter (MeterLink::send). Each caller runs the reading and the sending its own way (the
// app through queued completions, `watch` waiting on futures); what comes between is this
// one function, so both choose the home screen and compute every figure alike. Any thread.
namespace RefreshCycle {

struct Published {
    std::vector<UsageSnapshot> ordered;  // the meter's home screen first: what is sent
    Readout readout;                     // of `ordered`: what is shown
};

// `read` are the snapshots of the tools in `shown`, read at `now`.
Published publish(std::vector<UsageSnapshot> read, const std::set<ToolID>& shown,
                  const HomeScreen::Choice& homeScreen, Thresholds thresholds, double now,
                  const Calendar& calendar);

}  // namespace RefreshCycle

}  // namespace kelvara
