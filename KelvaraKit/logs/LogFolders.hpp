#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvara {

// The log files below a source's root folders. Every file at any depth (hidden ones
// included) whose name the source selects, root by root, each folder's files and then its
// subfolders in name order (byte order), depth first: the order never depends on the order
// in which the file system happens to list a folder. Folders that cannot be read are passed
// over; links to folders are not followed, so links cannot make the walk loop, while a link
// with a selected name is listed like a file.
//
// Each real file and folder is taken once, by device and inode, however many ways lead to
// it: a root that is a link to another root (~/.config/claude/projects to
// ~/.claude/projects), a hard link, or a link to a log beside it. Of several names for one
// file the first one that is not a link is kept, else the first link.
//
// A folder's listing is kept between walks and reused while the folder is unchanged (same
// identity and modification times, and settled for a second before it was listed, so
// that a change within the file system's time-stamp granularity cannot hide). A walk over
// an unchanged tree then costs one status query per folder instead of reading them all.
class LogFolders {
public:
    using Selects = std::function<bool(std::string_view name)>;

    LogFolders(std::vector<std::filesystem::path> roots, Selects selects);

    const std::vector<std::filesystem::path>& roots() const { return roots_; }

    // The files' paths as they are now, valid until the next call. Never fails.
    const std::vector<std::string>& files();
    // Changes whenever files() gives a list different from the previous one.
    std::uint64_t generation() const { return generation_; }

    // The file at this position of files() is a link.
    bool isLink(std::size_t index) const { return index < isLink_.size() && isLink_[index]; }
    // The folders the last walk went through, roots included.
    std::vector<std::string> folders() const;

    // At least one of the roots exists and is a folder (a link to a folder counts).
    bool anyFolder() const;

private:
    struct File {
        std::string path;
        ino_t inode = 0;  // on the folder's device, unless it is a link
        bool link = false;
    };
    struct Listing {
        dev_t device = 0;
        ino_t inode = 0;
        std::int64_t modified = 0;         // ns
        std::int64_t changed = 0;          // ns
        bool settled = false;              // unchanged for a while before it was listed
        std::vector<File> files;           // the selected files in it
        std::vector<std::string> folders;  // paths of its subfolders
    };

    void collect(const std::vector<const Listing*>& order);

    std::vector<std::filesystem::path> roots_;
    Selects selects_;
    std::unordered_map<std::string, Listing> listings_;
    std::vector<std::string> files_;
    std::vector<bool> isLink_;  // by position in files_
    std::uint64_t generation_ = 0;
    bool links_ = false;  // some file is a link, whose target may change unseen
};

}  // namespace kelvara
