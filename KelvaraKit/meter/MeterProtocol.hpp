#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Usage.hpp"

namespace kelvara {

// The text lines spoken with the meter, both directions, byte for byte.
namespace MeterProtocol {

// The host's greeting: asks the meter to identify itself.
inline constexpr std::string_view hello = "KV?\n";
// Asks a version 2 meter to show its test pattern.
inline constexpr std::string_view testPattern = "KV! test=1\n";
// The speed of the meter's serial line, for usage lines and firmware updates alike.
inline constexpr int baudRate = 115200;

// The protocol version announced by a greeting answer ("KV-METER v=2 fw=17") anywhere
// in `text`, or absent.
std::optional<std::int64_t> version(std::string_view text);
// The firmware build of that answer: absent when `text` holds no valid answer, 0 when
// the answer carries no usable build.
std::optional<std::int64_t> build(std::string_view text);

// One version 2 usage line per snapshot, in order, each ending in "\n".
std::vector<std::string> lines(const std::vector<UsageSnapshot>& snapshots);
// The one line an old meter understands, for the home snapshot, ending in "\n".
std::string legacyLine(const UsageSnapshot& snapshot);
// The fifteen usage fields shared by both line forms, joined by blanks.
std::string usageFields(const UsageSnapshot& snapshot);

}  // namespace MeterProtocol

}  // namespace kelvara
