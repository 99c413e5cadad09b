#pragma once

#include <optional>

namespace kelvara {

// When a limit would be used up if it went on being used as fast as it has been in its
// window so far (used percentage over the elapsed part of the window), provided that comes
// before the window resets. Absent in the first tenth of the window (too little to go by),
// when nothing or everything is used, and when the pace lasts to the reset.
std::optional<double> limitAtCurrentPace(double usedPercent, double windowSeconds, double resetsIn,
                                         double now);

}  // namespace kelvara
