#pragma once

#include <QString>
#include <optional>

#include "LoginItem.hpp"

namespace kelvara::test {

// Stands in for the platform: records calls and does what it is told.
class FakeLoginItem : public LoginItem {
public:
    std::optional<QString> registerApp() override {
        ++registerCalls;
        if (failure)
            return failure;
        status_ = Status::enabled;
        return std::nullopt;
    }
    std::optional<QString> unregisterApp() override {
        ++unregisterCalls;
        if (failure)
            return failure;
        status_ = Status::notRegistered;
        return std::nullopt;
    }
    Status status() const override { return status_; }

    Status status_ = Status::notRegistered;
    // When set, the next calls fail with this text and leave the status alone.
    std::optional<QString> failure;
    int registerCalls = 0;
    int unregisterCalls = 0;
};

}  // namespace kelvara::test
