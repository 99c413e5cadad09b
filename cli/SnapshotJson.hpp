#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Usage.hpp"

namespace kelvara::cli {

// JSON texts for what the commands print with --json.
namespace Json {

// A JSON string literal of `text`, quotes included.
std::string quoted(std::string_view text);

// One snapshot as an object with its 20 fields under their own names, in declaration
// order; absent optionals are null and `tool` is its raw value.
std::string object(const UsageSnapshot& snapshot);

// The snapshots as a JSON array, one object per line.
std::string array(const std::vector<UsageSnapshot>& snapshots);

}  // namespace Json

}  // namespace kelvara::cli
