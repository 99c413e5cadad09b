/*
 * Works on the history's path by name and metadata alone, never reading the file's contents.
 * Failures come back as return values, in a different form for each function. No state is kept
 * between calls, so an answer describes the path only at the moment it was looked at.
 */
#include "HistoryFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Files.hpp"

namespace kelvara {

bool HistoryFile::occupied(const std::filesystem::path& path) {
    std::error_code error;
    // A failed look, such as a denied one, yields a type other than not_found and so counts as
    // occupied.
    return std::filesystem::symlink_status(path, error).type() !=
           std::filesystem::file_type::not_found;
}

HistoryFile::Kind HistoryFile::kindOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return errno == ENOENT ? Kind::none : Kind::other;
    if (S_ISREG(status.st_mode))
        return Kind::regular;
    return S_ISLNK(status.st_mode) ? Kind::link : Kind::other;
}

std::string HistoryFile::prepareFolder(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.parent_path();
    // A bare file name has no parent part, so no folder is checked.
    if (folder.empty())
        return {};
    if (std::error_code error = Files::makePrivateFolder(folder))
        return "its folder cannot be made private: " + error.message();
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0)
        return std::string("its folder cannot be read: ") + std::strerror(errno);
    if (S_ISLNK(status.st_mode)) {
        // A link the user made to keep the state elsewhere is followed only when what it
        // leads to is theirs alone.
        if (::stat(folder.c_str(), &status) != 0)
            return std::string("its folder cannot be read: ") + std::strerror(errno);
    }
    // After a link, `status` describes its target, so these checks judge that.
    if (!S_ISDIR(status.st_mode))
        return "its folder is not a folder";
    if (status.st_uid != ::geteuid())
        return "its folder belongs to another user";
    // Mode 0755 passes (0755 & 0022 is 0); 0775 leaves 0020 and is refused.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "others may write its folder";
    return {};
}

bool HistoryFile::createPrivate(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    // An existing entry of whatever kind also gives true; kindOf tells them apart.
    if (fd < 0)
        return errno == EEXIST;
    ::close(fd);
    return true;
}

std::optional<std::filesystem::path> HistoryFile::setAside(const std::filesystem::path& path) {
    std::filesystem::path wal = path.native() + "-wal";
    std::error_code error;
    std::filesystem::remove(path.native() + "-shm", error);
    if (!occupied(path)) {
        // Without its database the log is useless, and a new database of that name must not meet
        // it.
        std::filesystem::remove(wal, error);
        return std::filesystem::path();
    }
    return Files::setAside(path, error, {"-wal"});
}

}  // namespace kelvara
