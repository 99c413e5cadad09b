#pragma once

#include <filesystem>
#include <optional>

namespace kelvara {

// The history file as a file: whether something is at its name, and setting a damaged
// one aside so that a new one can be started without losing the old one's bytes.
namespace HistoryFile {

// Something (a file, a folder, a link) is at `path`.
bool occupied(const std::filesystem::path& path);
// Moves the file at `path` (and its write-ahead log) to NAME.corrupt, NAME.corrupt.1,
// ..., never replacing an earlier copy; the shared-memory index is removed. The name
// used; empty when there was nothing to move; absent when it could not be moved.
std::optional<std::filesystem::path> setAside(const std::filesystem::path& path);

}  // namespace HistoryFile

}  // namespace kelvara
