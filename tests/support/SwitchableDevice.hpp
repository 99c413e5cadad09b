#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "MeterLink.hpp"

namespace kelvara::test {

// The device a link finds; a test changes it to plug a meter in or out.
class SwitchableDevice {
public:
    explicit SwitchableDevice(std::optional<std::string> path = std::nullopt)
        : path_(std::move(path)) {}
    void plug(std::optional<std::string> path) {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
    }
    MeterLink::DeviceFinder finder() {
        return [this] {
            std::lock_guard lock(mutex_);
            return path_;
        };
    }

private:
    std::mutex mutex_;
    std::optional<std::string> path_;
};

}  // namespace kelvara::test
