#include "HistoryFile.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace kelvara {

namespace {

// Renames without replacing: an earlier copy set aside stays intact.
bool renameAside(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return !HistoryFile::occupied(to) && std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

bool HistoryFile::occupied(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() !=
           std::filesystem::file_type::not_found;
}

std::optional<std::filesystem::path> HistoryFile::setAside(const std::filesystem::path& path) {
    std::filesystem::path wal = path.native() + "-wal";
    std::error_code error;
    std::filesystem::remove(path.native() + "-shm", error);
    if (!occupied(path)) {
        std::filesystem::remove(wal, error);
        return std::filesystem::path();
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string target = path.native() + ".corrupt";
        if (attempt > 0)
            target += "." + std::to_string(attempt);
        if (occupied(target) || occupied(target + "-wal"))
            continue;
        if (!renameAside(path, target)) {
            if (occupied(target))
                continue;
            return std::nullopt;
        }
        if (occupied(wal))
            renameAside(wal, target + "-wal");
        return std::filesystem::path(target);
    }
    return std::nullopt;
}

}  // namespace kelvara
