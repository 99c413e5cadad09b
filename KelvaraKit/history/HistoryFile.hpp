#pragma once

#include <filesystem>
#include <optional>

namespace kelvara {

// The history file as a file: whether something is at its name, and setting a damaged
// one aside so that a new one can be started without losing the old one's bytes.
namespace HistoryFile {

// Something (a file, a folder, a link) is at `path`.
bool occupied(const std::filesystem::path& path);

// What is at the history's name, looked at without following a link.
enum class Kind { none, regular, link, other };
Kind kindOf(const std::filesystem::path& path);

// Makes the folder of `path` private (Files::makePrivateFolder: 0700) and checks that it
// is one only its owner may change: a folder owned by this user, not writable by others
// (where another user could plant a link or a file in the history's place).
// The reason it cannot be used, or empty.
std::string prepareFolder(const std::filesystem::path& path);
// Creates an empty file at `path`, 0600, unless something is there (never through a link).
// False when it could not, with errno set.
bool createPrivate(const std::filesystem::path& path);
// Moves the file at `path` (and its write-ahead log) to NAME.corrupt, NAME.corrupt.1,
// ..., never replacing an earlier copy; the shared-memory index is removed. The name
// used; empty when there was nothing to move; absent when it could not be moved.
std::optional<std::filesystem::path> setAside(const std::filesystem::path& path);

}  // namespace HistoryFile

}  // namespace kelvara
