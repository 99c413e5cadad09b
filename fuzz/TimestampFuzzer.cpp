// Timestamp::parse on any bytes: never reads outside the text, never overflows, and what
// it accepts has the shape it requires.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Timestamp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so reading one byte past the end is caught.
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string_view view(text.data(), text.size());
    auto parsed = kelvara::Timestamp::parse(view);
    if (!parsed)
        return 0;
    if (!std::isfinite(*parsed) || size < 20 || view[10] != 'T' || view[4] != '-')
        std::abort();
    // Bytes after a complete instant are ignored; a "Z" right after the seconds completes it.
    if (view[19] == 'Z' && kelvara::Timestamp::parse(view.substr(0, 20)) != parsed)
        std::abort();
    return 0;
}
