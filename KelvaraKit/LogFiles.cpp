/*
 * Lists the files below some root folders whose names a caller's test accepts, and tells whether
 * one of the roots exists as a folder. collect() walks a tree with its own stack of pending paths
 * instead of recursing, and sorts the entries of a folder with kindOf. Links found on the way are
 * not followed, though a root may itself be a link. Folders that cannot be opened are passed over
 * without an error.
 */
#include "LogFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace kelvara::LogFiles {

namespace {

// Owns one open directory stream, null when opendir failed, and closes it on every way out of the
// scope. Copying is off because two owners would close the same stream twice.
class Folder {
  public:
    explicit Folder(const std::string& path) : dir_(::opendir(path.c_str())) {}
    ~Folder() noexcept {
        if (dir_ != nullptr)
            ::closedir(dir_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

enum class Kind { folder, file, other };

// From the entry's type when the file system gives it, else from the entry itself (links
// are not followed).
Kind kindOf(DIR* dir, const dirent& entry) {
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return Kind::other;
        }
        if (S_ISDIR(info.st_mode))
            return Kind::folder;
        return S_ISREG(info.st_mode) || S_ISLNK(info.st_mode) ? Kind::file : Kind::other;
    }
    if (type == DT_DIR)
        return Kind::folder;
    return type == DT_REG || type == DT_LNK ? Kind::file : Kind::other;
}

}  // namespace

std::vector<std::filesystem::path> collect(const std::vector<std::filesystem::path>& roots,
                                           const std::function<bool(std::string_view)>& selects) {
    std::vector<std::filesystem::path> files;
    for (const auto& root : roots) {
        // Folders already walked, by device and inode: a tree mounted inside itself
        // cannot make the walk go round for ever.
        std::set<std::pair<dev_t, ino_t>> walked;
        std::vector<std::string> pending{root.native()};
        while (!pending.empty()) {
            std::string path = std::move(pending.back());
            pending.pop_back();
            Folder folder(path);
            if (folder.get() == nullptr)
                continue;
            struct stat info {};
            // The open stream is asked, not the path, so the identity is that of the folder read
            // below; a second visit to it fails the insert and is skipped.
            if (::fstat(::dirfd(folder.get()), &info) != 0 ||
                !walked.emplace(info.st_dev, info.st_ino).second) {
                continue;
            }
            if (path.empty() || path.back() != '/')
                path += '/';
            // The stack pops from its end: a listing of a, b pushes b, then a, so a and all below
            // it come before b.
            std::vector<std::string> subfolders;
            while (const dirent* entry = ::readdir(folder.get())) {
                // Points into readdir's entry, which the next readdir may overwrite, so `selects`
                // must not keep it.
                std::string_view name(entry->d_name);
                if (name == "." || name == "..")
                    continue;
                Kind kind = kindOf(folder.get(), *entry);
                if (kind == Kind::folder) {
                    subfolders.push_back(path + entry->d_name);
                } else if (kind == Kind::file && selects(name)) {
                    files.emplace_back(path + entry->d_name);
                }
            }
            // Depth first, subfolders in listing order.
            pending.insert(pending.end(), std::make_move_iterator(subfolders.rbegin()),
                           std::make_move_iterator(subfolders.rend()));
        }
    }
    return files;
}

bool anyFolder(const std::vector<std::filesystem::path>& roots) {
    for (const auto& root : roots) {
        struct stat info {};
        // stat follows links, as opendir does for a root in collect().
        if (::stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return true;
    }
    return false;
}

}  // namespace kelvara::LogFiles
