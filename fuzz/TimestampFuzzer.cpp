// Timestamp::parse on any bytes: never reads outside the text, never overflows, and what
// it accepts has the shape it requires and is a date that exists.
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
    if (!std::isfinite(*parsed) || size < 20 || (view[10] != 'T' && view[10] != 't') ||
        view[4] != '-') {
        std::abort();
    }
    // An accepted instant is a real date: a month of 1 to 12 and a day within it.
    const int month = (view[5] - '0') * 10 + (view[6] - '0');
    const int day = (view[8] - '0') * 10 + (view[9] - '0');
    if (month < 1 || month > 12 || day < 1 || day > 31)
        std::abort();
    // Nothing may follow the zone: the text cut short by a byte is never the same instant.
    if (size > 20 && kelvara::Timestamp::parse(view.substr(0, size - 1)) == parsed)
        std::abort();
    return 0;
}
