#pragma once

#include <stdexcept>
#include <string>

namespace kelvara {

// A failure of the meter software update; description() is the complete text the user sees.
class FlashError : public std::runtime_error {
public:
    explicit FlashError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
    friend bool operator==(const FlashError& a, const FlashError& b) {
        return std::string(a.what()) == b.what();
    }
};

}  // namespace kelvara
