// The greeting parsers on what a device may send, taken the way the link takes it: the
// drained bytes repaired to UTF-8, then searched for the meter's answer.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "MeterProtocol.hpp"
#include "Utf8.hpp"

namespace {

void check(const std::string& text) {
    auto version = kelvara::MeterProtocol::version(text);
    auto build = kelvara::MeterProtocol::build(text);
    // A build exists exactly when a version does; both are plain non-negative numbers.
    if (version.has_value() != build.has_value())
        std::abort();
    if ((version && *version < 0) || (build && *build < 0))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    std::string repaired = kelvara::Utf8::repaired(bytes);
    // Repairing leaves valid text as it is.
    if (kelvara::Utf8::repaired(std::string_view(repaired)) != repaired)
        std::abort();
    check(repaired);
    check(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
