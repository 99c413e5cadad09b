#pragma once

#include <optional>
#include <string_view>

namespace kelvara {

namespace Timestamp {

// An ISO-8601 instant such as 2025-06-01T12:00:00.250Z or 2025-06-01T14:00:00+02:00, as
// epoch seconds with the fraction kept. A zone designator is required; absent otherwise.
std::optional<double> parse(std::string_view text);

}  // namespace Timestamp

}  // namespace kelvara
