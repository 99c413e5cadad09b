#include "LogFolders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <tuple>
#include <utility>

namespace kelvara {

namespace {

// Changes within this time of a listing could share its time stamp, so such a listing is
// read again on the next walk.
constexpr std::int64_t settleTime = 1'000'000'000;  // ns

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t wallClock() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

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

enum class Kind { folder, file, link, other };

// From the entry's type when the file system gives it, else from the entry itself (links
// are not followed).
Kind kindOf(DIR* dir, const dirent& entry) {
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return Kind::other;
        if (S_ISDIR(info.st_mode))
            return Kind::folder;
        if (S_ISLNK(info.st_mode))
            return Kind::link;
        return S_ISREG(info.st_mode) ? Kind::file : Kind::other;
    }
    if (type == DT_DIR)
        return Kind::folder;
    if (type == DT_LNK)
        return Kind::link;
    return type == DT_REG ? Kind::file : Kind::other;
}

}  // namespace

LogFolders::LogFolders(std::vector<std::filesystem::path> roots, Selects selects)
    : roots_(std::move(roots)), selects_(std::move(selects)) {}

const std::vector<std::string>& LogFolders::files() {
    std::unordered_map<std::string, Listing> kept;
    std::vector<const Listing*> order;  // nodes of `kept`, which stay where they are
    bool unchanged = true;
    // Folders walked, by device and inode, over all roots: a tree mounted inside itself
    // cannot make the walk go round for ever, and a root that leads to a folder walked
    // already (a link to another root) adds nothing.
    std::set<std::pair<dev_t, ino_t>> walked;
    for (const auto& root : roots_) {
        std::vector<std::pair<std::string, bool>> pending{{root.native(), true}};
        while (!pending.empty()) {
            auto [path, isRoot] = std::move(pending.back());
            pending.pop_back();
            // A root may be a link to a folder; below it, links are not followed.
            struct stat info {};
            int status = isRoot ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
            if (status != 0 || !S_ISDIR(info.st_mode))
                continue;
            if (!walked.emplace(info.st_dev, info.st_ino).second)
                continue;

            Listing listing;
            auto cached = listings_.find(path);
            if (cached != listings_.end() && cached->second.settled &&
                cached->second.device == info.st_dev && cached->second.inode == info.st_ino &&
                cached->second.modified == nanoseconds(info.st_mtim) &&
                cached->second.changed == nanoseconds(info.st_ctim)) {
                listing = std::move(cached->second);
                listings_.erase(cached);
            } else {
                Folder folder(path);
                if (folder.get() == nullptr)
                    continue;
                unchanged = false;
                listing.device = info.st_dev;
                listing.inode = info.st_ino;
                listing.modified = nanoseconds(info.st_mtim);
                listing.changed = nanoseconds(info.st_ctim);
                std::int64_t listedAt = wallClock();
                listing.settled =
                    listedAt - std::max(listing.modified, listing.changed) >= settleTime;
                std::string prefix = path.back() == '/' ? path : path + '/';
                while (const dirent* entry = ::readdir(folder.get())) {
                    std::string_view name(entry->d_name);
                    if (name == "." || name == "..")
                        continue;
                    Kind kind = kindOf(folder.get(), *entry);
                    if (kind == Kind::folder) {
                        listing.folders.push_back(prefix + entry->d_name);
                    } else if ((kind == Kind::file || kind == Kind::link) && selects_(name)) {
                        listing.files.push_back(
                            File{prefix + entry->d_name, entry->d_ino, kind == Kind::link});
                    }
                }
                // All names in one folder share its prefix: ordering the paths orders the names.
                std::sort(listing.files.begin(), listing.files.end(),
                          [](const File& a, const File& b) { return a.path < b.path; });
                std::sort(listing.folders.begin(), listing.folders.end());
            }
            // Depth first, subfolders in listing order.
            for (auto it = listing.folders.rbegin(); it != listing.folders.rend(); ++it)
                pending.emplace_back(*it, false);
            auto placed = kept.insert_or_assign(std::move(path), std::move(listing)).first;
            order.push_back(&placed->second);
        }
    }
    // Folders that are gone are forgotten; with none gone and none read again, the files
    // are those of the previous walk, unless links among them may lead elsewhere now.
    unchanged = unchanged && listings_.empty();
    listings_ = std::move(kept);
    if (!unchanged || links_)
        collect(order);
    return files_;
}

std::vector<std::string> LogFolders::folders() const {
    std::vector<std::string> paths;
    paths.reserve(listings_.size());
    for (const auto& [path, listing] : listings_)
        paths.push_back(path);
    return paths;
}

void LogFolders::collect(const std::vector<const Listing*>& order) {
    // Every file once by its identity: the folder's device and the entry's inode, or for a
    // link what it leads to (a link that leads nowhere is kept: reading it finds nothing).
    struct Name {
        dev_t device;
        ino_t inode;
        std::uint32_t index;  // in walk order
        bool link;
        bool kept = true;
    };
    std::vector<const std::string*> paths;
    std::vector<Name> names;
    bool links = false;
    for (const Listing* listing : order) {
        for (const File& file : listing->files) {
            Name name{listing->device, file.inode, static_cast<std::uint32_t>(paths.size()),
                      file.link};
            if (file.link) {
                links = true;
                struct stat target {};
                if (::stat(file.path.c_str(), &target) == 0) {
                    name.device = target.st_dev;
                    name.inode = target.st_ino;
                } else {
                    name.device = 0;
                    name.inode = 0;
                }
            }
            paths.push_back(&file.path);
            names.push_back(name);
        }
    }
    links_ = links;
    // Of the names of one file the first that is not a link is kept, else the first.
    std::vector<Name*> byFile(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        byFile[i] = &names[i];
    std::sort(byFile.begin(), byFile.end(), [](const Name* a, const Name* b) {
        return std::tie(a->device, a->inode, a->link, a->index) <
               std::tie(b->device, b->inode, b->link, b->index);
    });
    for (std::size_t i = 1; i < byFile.size(); ++i) {
        const Name& first = *byFile[i - 1];
        Name& next = *byFile[i];
        bool dangling = next.link && next.device == 0 && next.inode == 0;
        if (!dangling && next.device == first.device && next.inode == first.inode)
            next.kept = false;
    }
    std::vector<std::string> files;
    std::vector<bool> isLink;
    files.reserve(names.size());
    for (const Name& name : names) {
        if (name.kept) {
            files.push_back(*paths[name.index]);
            isLink.push_back(name.link);
        }
    }
    if (files != files_) {
        files_ = std::move(files);
        ++generation_;
    }
    isLink_ = std::move(isLink);
}

bool LogFolders::anyFolder() const {
    for (const auto& root : roots_) {
        struct stat info {};
        if (::stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return true;
    }
    return false;
}

}  // namespace kelvara
