#pragma once

#include <chrono>

namespace kelvara {

// The wall clock as epoch seconds with the fraction kept: the one "now" of Kelvara (the
// snapshots and what the faces show of them, the meter link's greeting window), unless a
// test gives its own.
inline double wallClockNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kelvara
