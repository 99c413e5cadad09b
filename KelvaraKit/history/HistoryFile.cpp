#include "HistoryFile.hpp"

#include <string>

#include "Files.hpp"

namespace kelvara {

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
    return Files::setAside(path, error, {"-wal"});
}

}  // namespace kelvara
