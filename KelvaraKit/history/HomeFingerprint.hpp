#pragma once

#include <filesystem>
#include <string>

namespace kelvara {

// The name the history file gives the home folder whose logs it counts: a hash of the
// folder's path with every link resolved (16 hex digits), so that no path is written to
// it and the same folder reached through a link has the same name. A file kept for
// another home folder is left alone.
std::string homeFingerprint(const std::filesystem::path& home);
// The name an earlier Kelvara gave it: the absolute path as given, links unresolved.
std::string literalHomeFingerprint(const std::filesystem::path& home);

}  // namespace kelvara
