#pragma once

#include <QString>
#include <filesystem>
#include <optional>

#include "FirmwareImage.hpp"

namespace kelvara::BundledFirmware {

// "meter-firmware.bin" in `programFolder` (a build tree), else in the data folder installed
// with the program, found relative to it (share/kelvara beside bin/): a package may be
// installed under another prefix than the build was configured for.
std::optional<std::filesystem::path> path(const QString& programFolder);
// The same for the running executable's folder.
std::optional<std::filesystem::path> path();
// Absent when the file cannot be read whole or is not a valid image.
std::optional<FirmwareImage> load(const std::filesystem::path& path);

}  // namespace kelvara::BundledFirmware
