#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "MeterLink.hpp"

namespace kelvara::cli {

// --device PATH: the meter's device instead of the first candidate.
inline void addDeviceOption(CLI::App& command, std::optional<std::string>& device) {
    command.add_option("--device", device,
                       "Serial device of the meter (default: the first /dev/ttyACM* device)");
}

inline MeterLink::DeviceFinder deviceFinder(const std::optional<std::string>& device) {
    if (!device)
        return &MeterLink::firstCandidate;
    return [path = *device]() -> std::optional<std::string> { return path; };
}

}  // namespace kelvara::cli
