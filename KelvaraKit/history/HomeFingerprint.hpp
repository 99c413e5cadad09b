#pragma once

#include <filesystem>
#include <string>

namespace kelvara {

// The name the history file gives the home folder whose logs it counts: a hash of the
// folder's absolute, normalised path (16 hex digits), so that no path is written to it.
// A file kept for another home folder is left alone.
std::string homeFingerprint(const std::filesystem::path& home);

}  // namespace kelvara
