#pragma once

#include <filesystem>
#include <optional>

#include "FirmwareImage.hpp"

namespace kelvara::BundledFirmware {

// "meter-firmware.bin" next to the executable, else in the installed data folder.
std::optional<std::filesystem::path> path();
// Absent when the file cannot be read whole or is not a valid image.
std::optional<FirmwareImage> load(const std::filesystem::path& path);

}  // namespace kelvara::BundledFirmware
