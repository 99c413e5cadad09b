#pragma once

#include <optional>
#include <string_view>

namespace kelvara {

namespace Timestamp {

// An ISO-8601 instant such as 2025-06-01T12:00:00.250Z or 2025-06-01T14:00:00+02:00, as
// epoch seconds with the fraction kept. The zone is Z (or z) or an offset written +hh:mm,
// +hhmm or +hh; it is required and ends the text. Absent for anything else, and for a date
// or time that does not exist (month 13, February 30th, 25 o'clock).
std::optional<double> parse(std::string_view text);

}  // namespace Timestamp

}  // namespace kelvara
