#pragma once

#include <cstdint>
#include <string>

namespace kelvara::TokenFormat {

// Token counts as the panel shows them: 999, 1.2K, 12K, 1.4M, 120M, 1.23B.
// Always "." as the decimal separator, whatever the user's locale.
std::string shortForm(std::int64_t tokens);

// Remaining time: 59m, 2h 15m, 3d 4h. Negative durations give "0m".
std::string duration(std::int64_t seconds);

}  // namespace kelvara::TokenFormat
