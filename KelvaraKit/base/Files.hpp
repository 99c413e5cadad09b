#pragma once

#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "FileDescriptor.hpp"

namespace kelvara {

// The one way Kelvara opens, writes and replaces its own files (its state and settings, a
// file a status bar reads). Those folders may be writable by someone else (a shared
// $XDG_STATE_HOME, a bar's file in /tmp), so nothing here follows a link at a file's own
// name (unless told: settings may be kept in a dotfiles folder), waits on a FIFO or a
// terminal, or writes into anything but a regular file; files are created private (0600)
// unless said otherwise. The folders on the way to a file are followed as given: they are
// the user's choice.
//
// Failures come back as a std::error_code whose message says why ("Permission denied",
// "not a regular file"); nothing throws. Any thread.
namespace Files {

// Errors of this namespace's own, beside the system's errno values.
enum class Error {
    notRegularFile = 1,  // a FIFO, a device, a folder, a socket
    tooLarge,            // larger than the reader's limit
};
const std::error_category& category();
inline std::error_code make_error_code(Error error) {
    return {static_cast<int>(error), category()};
}

// Whether a link at a file's own name is followed. Only for files in folders that are the
// user's alone (settings): in a state folder or beside a bar's file, never.
enum class Links { refuse, follow };

// Writes all of `data` to `fd`, going on after interruptions and short writes.
std::error_code writeAll(int fd, std::string_view data);

// Opens `file` for reading: a link at its name (ELOOP, unless `links` says follow), or
// anything but a regular file (Error::notRegularFile) gives an empty descriptor and the
// reason in `error`. Never blocks on the opening itself, so a FIFO or a terminal planted
// under the name cannot hang the reader.
FileDescriptor openForReading(const std::filesystem::path& file, std::error_code& error,
                              Links links = Links::refuse);

// Opens `file` for reading and writing, creating it (private, `mode`) when missing, with the
// same guarantees: for lock files and other files kept open and changed in place.
FileDescriptor openForUpdate(const std::filesystem::path& file, std::error_code& error,
                             mode_t mode = 0600);

// The whole of a regular file of at most `limit` bytes; none, with the reason in `error`,
// when it cannot be opened as openForReading says, cannot be read, or is larger
// (Error::tooLarge). A missing file gives ENOENT.
std::optional<std::string> read(const std::filesystem::path& file, std::size_t limit,
                                std::error_code& error, Links links = Links::refuse);

struct ReplaceOptions {
    mode_t mode = 0600;  // of the new file, less the umask
    // Flushes the new contents (and the rename) to the disk before returning: for files
    // whose loss after a power cut would cost the user something (settings).
    bool sync = false;
    // With Links::follow, a link at `file` (and a link it leads to, and so on) is followed
    // and the file it ends at is replaced, in that file's folder; a dangling link gets its
    // file created.
    Links links = Links::refuse;
};

// Replaces `file` with `contents` in one step: readers see the old contents or the new,
// and a writer killed at any moment leaves the old file (and at worst a temporary file
// beside it). The temporary file has a fresh name of its own, made with O_CREAT | O_EXCL
// | O_NOFOLLOW, so a planted file or link under any name cannot be written through; a
// link at `file` itself is replaced, not followed, unless the options say otherwise. The
// folder must exist.
std::error_code replace(const std::filesystem::path& file, std::string_view contents,
                        const ReplaceOptions& options = {});

// Moves an unusable `file` out of the way, never over another file: to NAME.corrupt, or
// NAME.corrupt.1, NAME.corrupt.2, ... if taken. Each name of `companions` (suffixes such as
// "-wal") that exists beside the file moves with it, to the new name plus the suffix.
// Gives the name used; an empty path when there was no file; none (and `error`) when it
// could not be moved.
std::optional<std::filesystem::path> setAside(
    const std::filesystem::path& file, std::error_code& error,
    std::initializer_list<std::string_view> companions = {});

// Creates `folder` and its missing parents as folders only the user may enter (0700).
// An existing `folder` that others may enter is made private too (an earlier version
// created it 0755); its parents are left as they are. A `folder` that belongs to another
// user is refused (permission denied), as is anything but a folder (not a directory).
std::error_code makePrivateFolder(const std::filesystem::path& folder);

}  // namespace Files

}  // namespace kelvara

template <>
struct std::is_error_code_enum<kelvara::Files::Error> : std::true_type {};
