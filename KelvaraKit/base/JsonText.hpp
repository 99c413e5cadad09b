#pragma once

#include <string>
#include <string_view>

namespace kelvara {

// A JSON string literal of `text`, quotes included: what every JSON Kelvara writes (the
// CLI's outputs, its own state files) uses for texts. Bytes from 0x80 up pass unchanged.
std::string jsonQuoted(std::string_view text);

}  // namespace kelvara
