#include "LogFolders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <tuple>
#include <unordered_set>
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

struct IdentityHash {
    std::size_t operator()(const std::pair<dev_t, ino_t>& identity) const noexcept {
        return std::hash<ino_t>{}(identity.second) * 31 + std::hash<dev_t>{}(identity.first);
    }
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

LogFolders::~LogFolders() = default;
LogFolders::LogFolders(LogFolders&&) noexcept = default;
LogFolders& LogFolders::operator=(LogFolders&&) noexcept = default;

std::string LogFolders::join(std::string_view folder, std::string_view name) {
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path += folder;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

std::string LogFolders::Files::operator[](std::size_t index) const {
    return join(folder(index), name(index));
}

std::string_view LogFolders::Files::folder(std::size_t index) const {
    return listings_[kept_[index].listing]->path();
}

std::string_view LogFolders::Files::name(std::size_t index) const {
    const Listing& listing = *listings_[kept_[index].listing];
    return listing.nameOf(listing.files[kept_[index].entry]);
}

bool LogFolders::Files::isLink(std::size_t index) const {
    return listings_[kept_[index].listing]->files[kept_[index].entry].link;
}

std::vector<std::string> LogFolders::Files::paths() const {
    std::vector<std::string> all;
    all.reserve(size());
    for (std::size_t i = 0; i < size(); ++i)
        all.push_back((*this)[i]);
    return all;
}

bool LogFolders::Files::operator==(const Files& other) const {
    if (size() != other.size())
        return false;
    for (std::size_t i = 0; i < size(); ++i) {
        if (name(i) != other.name(i) || folder(i) != other.folder(i))
            return false;
    }
    return true;
}

const LogFolders::Files& LogFolders::files() {
    Listings kept;
    std::vector<const Listing*> order;  // walk order; the listings stay where they are
    bool unchanged = true;
    // Folders walked, by device and inode, over all roots: a tree mounted inside itself
    // cannot make the walk go round for ever, and a root that leads to a folder walked
    // already (a link to another root) adds nothing.
    std::unordered_set<std::pair<dev_t, ino_t>, IdentityHash> walked;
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

            std::unique_ptr<Listing> listing;
            auto cached = listings_.find(path);
            if (cached != listings_.end() && cached->second->settled &&
                cached->second->device == info.st_dev && cached->second->inode == info.st_ino &&
                cached->second->modified == nanoseconds(info.st_mtim) &&
                cached->second->changed == nanoseconds(info.st_ctim)) {
                listing = std::move(cached->second);
                listings_.erase(cached);
            } else {
                Folder folder(path);
                if (folder.get() == nullptr)
                    continue;
                unchanged = false;
                listing = std::make_unique<Listing>();
                listing->names = std::move(path);
                listing->pathLength = static_cast<std::uint32_t>(listing->names.size());
                listing->device = info.st_dev;
                listing->inode = info.st_ino;
                listing->modified = nanoseconds(info.st_mtim);
                listing->changed = nanoseconds(info.st_ctim);
                std::int64_t listedAt = wallClock();
                listing->settled =
                    listedAt - std::max(listing->modified, listing->changed) >= settleTime;
                while (const dirent* entry = ::readdir(folder.get())) {
                    std::string_view name(entry->d_name);
                    if (name == "." || name == ".." || name.size() > 255)
                        continue;
                    Kind kind = kindOf(folder.get(), *entry);
                    const bool isFile = kind == Kind::file || kind == Kind::link;
                    if (kind != Kind::folder && !(isFile && selects_(name)))
                        continue;
                    Name named{static_cast<std::uint32_t>(listing->names.size()),
                               static_cast<std::uint8_t>(name.size()), kind == Kind::link,
                               entry->d_ino};
                    listing->names += name;
                    (kind == Kind::folder ? listing->folders : listing->files).push_back(named);
                }
                listing->names.shrink_to_fit();
                listing->files.shrink_to_fit();
                listing->folders.shrink_to_fit();
                auto byName = [&listing](const Name& a, const Name& b) {
                    return listing->nameOf(a) < listing->nameOf(b);
                };
                std::sort(listing->files.begin(), listing->files.end(), byName);
                std::sort(listing->folders.begin(), listing->folders.end(), byName);
            }
            // Depth first, subfolders in name order.
            for (auto it = listing->folders.rbegin(); it != listing->folders.rend(); ++it)
                pending.emplace_back(join(listing->path(), listing->nameOf(*it)), false);
            order.push_back(listing.get());
            const std::string_view key = listing->path();
            kept.insert_or_assign(key, std::move(listing));
        }
    }
    // Folders that are gone are forgotten; with none gone and none read again, the files
    // are those of the previous walk, unless links among them may lead elsewhere now. The
    // listings not kept live until the files are collected: the previous list is of them.
    unchanged = unchanged && listings_.empty();
    Listings dropped = std::move(listings_);
    listings_ = std::move(kept);
    if (!unchanged || links_)
        collect(order);
    return files_;
}

std::vector<std::string> LogFolders::folders() const {
    std::vector<const Listing*> listings;
    listings.reserve(listings_.size());
    for (const auto& [path, listing] : listings_)
        listings.push_back(listing.get());
    std::stable_sort(listings.begin(), listings.end(), [](const Listing* a, const Listing* b) {
        return a->files.size() > b->files.size();
    });
    std::vector<std::string> paths;
    paths.reserve(listings.size());
    for (const Listing* listing : listings)
        paths.emplace_back(listing->path());
    return paths;
}

void LogFolders::collect(const std::vector<const Listing*>& order) {
    // Every file once by its identity: the folder's device and the entry's inode, or for a
    // link what it leads to (a link that leads nowhere is kept: reading it finds nothing).
    struct Identity {
        dev_t device;
        ino_t inode;
        std::uint32_t index;  // in walk order
        bool link;
    };
    Files files;
    files.listings_ = order;
    std::size_t count = 0;
    for (const Listing* listing : order)
        count += listing->files.size();
    files.kept_.reserve(count);
    std::vector<Identity> identities;
    identities.reserve(count);
    bool links = false;
    std::string path;
    for (std::uint32_t l = 0; l < order.size(); ++l) {
        const Listing& listing = *order[l];
        for (std::uint32_t f = 0; f < listing.files.size(); ++f) {
            const Name& file = listing.files[f];
            Identity identity{listing.device, file.inode,
                              static_cast<std::uint32_t>(files.kept_.size()), file.link};
            if (file.link) {
                links = true;
                struct stat target {};
                path = join(listing.path(), listing.nameOf(file));
                if (::stat(path.c_str(), &target) == 0) {
                    identity.device = target.st_dev;
                    identity.inode = target.st_ino;
                } else {
                    identity.device = 0;
                    identity.inode = 0;
                }
            }
            files.kept_.push_back(Files::Kept{l, f});
            identities.push_back(identity);
        }
    }
    links_ = links;
    // Of the names of one file the first that is not a link is kept, else the first. The
    // identities are sorted where they are, and what is dropped is marked by walk order.
    std::sort(identities.begin(), identities.end(), [](const Identity& a, const Identity& b) {
        return std::tie(a.device, a.inode, a.link, a.index) <
               std::tie(b.device, b.inode, b.link, b.index);
    });
    std::vector<bool> dropped(identities.size(), false);
    for (std::size_t i = 1; i < identities.size(); ++i) {
        const Identity& first = identities[i - 1];
        const Identity& next = identities[i];
        bool dangling = next.link && next.device == 0 && next.inode == 0;
        if (!dangling && next.device == first.device && next.inode == first.inode)
            dropped[next.index] = true;
    }
    identities = {};
    std::size_t kept = 0;
    for (std::size_t i = 0; i < files.kept_.size(); ++i) {
        if (!dropped[i])
            files.kept_[kept++] = files.kept_[i];
    }
    files.kept_.resize(kept);
    files.kept_.shrink_to_fit();
    if (!(files == files_))
        ++generation_;
    files_ = std::move(files);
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
