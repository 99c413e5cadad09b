#pragma once

#include <string>

namespace kelvara {

// This computer's label in published figures: the first 12 hex digits of the SHA-256 of
// /etc/machine-id (the identity itself is not to be published), or "unknown" when there is
// none.
std::string machineLabel(const std::string& machineIdFile = "/etc/machine-id");

}  // namespace kelvara
