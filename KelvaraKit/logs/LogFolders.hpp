#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "StopFlag.hpp"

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
//
// A large tree is walked on a few threads at once, with the same outcome in every way
// as on one: the selection may then be asked about names on several threads at a time.
//
// Homes hold up to a million logs: each folder's path is kept once, in its listing, ahead
// of the names of its files and subfolders in the same string, and each file as its name
// there, with its place in the list of files in 8 bytes.
class LogFolders {
    struct Listing;

public:
    using Selects = std::function<bool(std::string_view name)>;

    // The files of a walk, in walk order. Paths are made when asked for.
    class Files {
    public:
        std::size_t size() const { return kept_.size(); }
        bool empty() const { return kept_.empty(); }
        // The path of the file at this position.
        std::string operator[](std::size_t index) const;
        std::string_view folder(std::size_t index) const;  // as folders() gives it
        std::string_view name(std::size_t index) const;
        bool isLink(std::size_t index) const;
        // The same paths in the same order.
        bool operator==(const Files& other) const;

    private:
        friend class LogFolders;
        struct Kept {
            std::uint32_t listing;  // in listings_
            std::uint32_t entry;    // in its files
        };
        std::vector<const Listing*> listings_;  // walk order
        std::vector<Kept> kept_;
    };

    LogFolders(std::vector<std::filesystem::path> roots, Selects selects);
    ~LogFolders();
    LogFolders(LogFolders&&) noexcept;
    LogFolders& operator=(LogFolders&&) noexcept;

    const std::vector<std::filesystem::path>& roots() const { return roots_; }

    // The files as they are now, valid until the next call. Never fails, but for Stopped
    // (see setStop).
    const Files& files();
    // Changes whenever files() gives a list different from the previous one.
    std::uint64_t generation() const { return generation_; }

    // The file at this position of files() is a link.
    bool isLink(std::size_t index) const { return index < files_.size() && files_.isLink(index); }
    // The folders the last walk went through, roots included, those with the most logs
    // first: where the watches run out, the folders left over are the emptiest ones.
    std::vector<std::string> folders() const;
    // The last walk went through this folder.
    bool listed(std::string_view folder) const { return listings_.contains(folder); }

    // At least one of the roots exists and is a folder (a link to a folder counts).
    bool anyFolder() const;

    // Once `stop` is requested, a walk under way throws Stopped before its next folder, and
    // the folders stay as the last whole walk found them. Null: never.
    void setStop(const StopFlag* stop) { stop_ = stop; }

    // A file's path from its folder's and its name, as files() makes them.
    static std::string join(std::string_view folder, std::string_view name);

private:
    struct Name {
        std::uint32_t offset = 0;  // in the listing's names
        std::uint8_t length = 0;   // names are at most 255 bytes
        bool link = false;
        ino_t inode = 0;  // on the folder's device, unless it is a link
    };
    struct Listing {
        // The folder's own path and then the names of the files and subfolders below, one
        // after the other: one allocation per folder for all its text.
        std::string names;
        std::vector<Name> files;    // the selected files in it, by name
        std::vector<Name> folders;  // its subfolders, by name
        dev_t device = 0;
        ino_t inode = 0;
        std::int64_t modified = 0;  // ns
        std::int64_t changed = 0;   // ns
        std::uint32_t pathLength = 0;
        bool settled = false;  // unchanged for a while before it was listed
        std::string_view path() const { return std::string_view(names).substr(0, pathLength); }
        std::string_view nameOf(const Name& name) const {
            return std::string_view(names).substr(name.offset, name.length);
        }
    };
    using Listings = std::unordered_map<std::string_view, std::unique_ptr<Listing>>;
    struct Found;   // a folder's listing as a walk found it
    struct Walker;  // one thread's walking

    // Both give every folder found, in walk order, and whether all were found as they were;
    // a shared walk gives the threads it took, or 0 when the tree is to be walked in order.
    std::size_t walkShared(std::vector<Found>& order, bool& unchanged) const;
    void walkInOrder(std::vector<Found>& order, bool& unchanged) const;
    void collect(const std::vector<const Listing*>& order);

    std::vector<std::filesystem::path> roots_;
    Selects selects_;
    Listings listings_;  // keyed by their own paths
    Files files_;
    std::uint64_t generation_ = 0;
    bool links_ = false;  // some file is a link, whose target may change unseen
    // Threads a walk may share out to, and those the last walk took; tests set the first
    // to compare a walk shared out with one in order.
    std::size_t walkThreads_ = 1;
    std::size_t walkedOn_ = 0;
    const StopFlag* stop_ = nullptr;
    friend struct LogFoldersTesting;
};

}  // namespace kelvara
