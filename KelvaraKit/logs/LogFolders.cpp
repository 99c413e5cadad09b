#include "LogFolders.hpp"

#include "LongPaths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>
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

using Identity = std::pair<dev_t, ino_t>;
using Identities = std::unordered_set<Identity, IdentityHash>;

// The folder at `path`, a root followed if it is a link (below the roots links are not
// followed). False when it is not a folder.
bool folderAt(const std::string& path, bool root, struct stat& info) {
    const int status = root ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (status != 0 && errno == ENAMETOOLONG)
        sayPathTooLong(path);
    return status == 0 && S_ISDIR(info.st_mode);
}

// Threads at most for a walk. A large tree is walked a subtree per thread at a time, and
// subtrees differ much in size: with fewer than `subtreesPerThread` for each, one thread
// is left with most of the work, and a tree with so few folders is walked faster on this
// thread than threads are started.
constexpr std::size_t maxThreads = 4;
constexpr std::size_t subtreesPerThread = 8;
// Levels at most listed on this thread in search of enough subtrees to share out.
constexpr std::size_t sharedBelow = 6;

constexpr std::uint32_t none = UINT32_MAX;

}  // namespace

LogFolders::LogFolders(std::vector<std::filesystem::path> roots, Selects selects)
    : roots_(std::move(roots)),
      selects_(std::move(selects)),
      walkThreads_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, maxThreads)) {}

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

bool LogFolders::Files::operator==(const Files& other) const {
    if (size() != other.size())
        return false;
    for (std::size_t i = 0; i < size(); ++i) {
        if (name(i) != other.name(i) || folder(i) != other.folder(i))
            return false;
    }
    return true;
}

struct LogFolders::Found {
    std::unique_ptr<Listing> read;             // read again for this walk
    std::unique_ptr<Listing>* kept = nullptr;  // else the previous walk's, still in listings_
    const Listing& listing() const { return read ? *read : **kept; }
};

// What one thread finds. The previous walk's listings are only looked up, never moved,
// while threads walk: they are taken over once all are done.
struct LogFolders::Walker {
    const Listings& previous;
    const Selects& selects;
    std::vector<Found> found;          // in walk order
    std::vector<Identity> unreadable;  // folders that could not be listed
    bool unchanged = true;             // every folder found as it was
    const StopFlag* stop = nullptr;    // checked before each folder

    // The folder's listing of the previous walk while it holds, else the folder read now.
    // False when the folder cannot be read.
    bool list(std::string&& path, const struct stat& info, Found& into) {
        if (stop != nullptr)
            stop->check();
        auto cached = previous.find(path);
        if (cached != previous.end() && cached->second && cached->second->settled &&
            cached->second->device == info.st_dev && cached->second->inode == info.st_ino &&
            cached->second->modified == nanoseconds(info.st_mtim) &&
            cached->second->changed == nanoseconds(info.st_ctim)) {
            // The map is not changed while walking: the pointer stays where it is.
            into.kept = const_cast<std::unique_ptr<Listing>*>(&cached->second);
            return true;
        }
        Folder folder(path);
        if (folder.get() == nullptr) {
            unreadable.emplace_back(info.st_dev, info.st_ino);
            return false;
        }
        unchanged = false;
        auto listing = std::make_unique<Listing>();
        listing->names = std::move(path);
        listing->pathLength = static_cast<std::uint32_t>(listing->names.size());
        listing->device = info.st_dev;
        listing->inode = info.st_ino;
        listing->modified = nanoseconds(info.st_mtim);
        listing->changed = nanoseconds(info.st_ctim);
        std::int64_t listedAt = wallClock();
        listing->settled = listedAt - std::max(listing->modified, listing->changed) >= settleTime;
        while (const dirent* entry = ::readdir(folder.get())) {
            std::string_view name(entry->d_name);
            if (name == "." || name == ".." || name.size() > 255)
                continue;
            Kind kind = kindOf(folder.get(), *entry);
            const bool isFile = kind == Kind::file || kind == Kind::link;
            if (kind != Kind::folder && !(isFile && selects(name)))
                continue;
            Name named{static_cast<std::uint32_t>(listing->names.size()),
                       static_cast<std::uint8_t>(name.size()), kind == Kind::link, entry->d_ino};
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
        into.read = std::move(listing);
        return true;
    }

    // The folder at `path` and all below it, depth first, subfolders in name order, each
    // real folder once: those in `walked` are passed over, and those walked are added.
    void walk(std::string path, bool root, Identities& walked) {
        std::vector<std::pair<std::string, bool>> pending{{std::move(path), root}};
        while (!pending.empty()) {
            auto [next, isRoot] = std::move(pending.back());
            pending.pop_back();
            struct stat info {};
            if (!folderAt(next, isRoot, info) || !walked.emplace(info.st_dev, info.st_ino).second)
                continue;
            Found listed;
            if (!list(std::move(next), info, listed))
                continue;
            const Listing& listing = listed.listing();
            for (auto it = listing.folders.rbegin(); it != listing.folders.rend(); ++it)
                pending.emplace_back(join(listing.path(), listing.nameOf(*it)), false);
            found.push_back(std::move(listed));
        }
    }
};

void LogFolders::walkInOrder(std::vector<Found>& order, bool& unchanged) const {
    // Folders walked, by device and inode, over all roots: a tree mounted inside itself
    // cannot make the walk go round for ever, and a root that leads to a folder walked
    // already (a link to another root) adds nothing.
    Walker walker{listings_, selects_, {}, {}, true, stop_};
    Identities walked;
    for (const auto& root : roots_)
        walker.walk(root.native(), true, walked);
    order = std::move(walker.found);
    unchanged = walker.unchanged;
}

std::size_t LogFolders::walkShared(std::vector<Found>& order, bool& unchanged) const {
    // Roots that overlap as text ("r" and "r/sub") lead to the same folders by the same
    // paths: walked each on its own, they would be found twice and walked again in order.
    auto within = [](const std::filesystem::path& root) {
        std::string prefix = root.native();
        if (prefix.empty() || prefix.back() != '/')
            prefix += '/';
        return prefix;
    };
    for (std::size_t a = 0; a < roots_.size(); ++a) {
        for (std::size_t b = a + 1; b < roots_.size(); ++b) {
            const std::string first = within(roots_[a]), second = within(roots_[b]);
            if (first.starts_with(second) || second.starts_with(first))
                return 0;
        }
    }

    // The top of the tree is listed here, level by level, until a level has enough folders
    // to share out; each thread then walks those subtrees, one at a time, depth first. Up
    // here, and in each subtree, a folder is passed over when it is one of those above it
    // (so no walk goes round), or one walked before it in its subtree; the order over all
    // is put together afterwards.
    struct Item {
        std::uint32_t parent = none;  // in items; none for a root
        std::uint32_t entry = 0;      // in the parent's subfolders, else in roots_
        std::uint32_t children = 0;   // the first of its subfolders, in the next level
        bool listed = false;
        Identity identity{};
        Found found;
    };
    std::vector<Item> items(roots_.size());
    for (std::uint32_t r = 0; r < items.size(); ++r)
        items[r].entry = r;
    auto pathOf = [&](const Item& item) {
        if (item.parent == none)
            return roots_[item.entry].native();
        const Listing& above = items[item.parent].found.listing();
        return join(above.path(), above.nameOf(above.folders[item.entry]));
    };
    std::vector<Walker> walkers;
    walkers.reserve(walkThreads_);
    for (std::size_t w = 0; w < walkThreads_; ++w)
        walkers.push_back(Walker{listings_, selects_, {}, {}, true, stop_});
    Walker& here = walkers.front();
    std::size_t level = 0;  // the first item of the level
    for (std::size_t depth = 0;; ++depth) {
        const std::size_t end = items.size();
        if (end - level >= subtreesPerThread * walkThreads_ || depth == sharedBelow)
            break;
        for (std::size_t i = level; i < end; ++i) {
            const bool root = items[i].parent == none;
            std::string path = pathOf(items[i]);
            struct stat info {};
            if (!folderAt(path, root, info))
                continue;
            const Identity identity(info.st_dev, info.st_ino);
            // A root that leads to a root before it adds nothing, as in order (no folder
            // has inode 0, the identity of an item that is none).
            bool seen = false;
            if (root) {
                for (std::size_t r = 0; r < i && !seen; ++r)
                    seen = items[r].identity == identity;
            } else {
                for (std::uint32_t p = items[i].parent; p != none && !seen; p = items[p].parent)
                    seen = items[p].identity == identity;
            }
            if (seen)
                continue;
            items[i].identity = identity;
            if (!here.list(std::move(path), info, items[i].found))
                continue;
            const auto children = static_cast<std::uint32_t>(items.size());
            const std::size_t count = items[i].found.listing().folders.size();
            items[i].listed = true;
            items[i].children = children;
            for (std::uint32_t c = 0; c < count; ++c)
                items.push_back(Item{static_cast<std::uint32_t>(i), c, 0, false, {}, {}});
        }
        level = end;
    }

    const std::size_t subtrees = items.size() - level;
    struct Walked {
        std::uint32_t walker = 0;
        std::uint32_t first = 0, last = 0;  // in its found
    };
    std::vector<Walked> walked(subtrees);
    const std::size_t threads =
        std::clamp<std::size_t>(subtrees / subtreesPerThread, 1, walkThreads_);
    std::atomic<std::size_t> next = 0;
    std::mutex failing;
    std::exception_ptr failure;
    auto work = [&](std::uint32_t w) {
        Walker& walker = walkers[w];
        try {
            for (std::size_t s = next.fetch_add(1); s < subtrees; s = next.fetch_add(1)) {
                const Item& item = items[level + s];
                Identities above;
                for (std::uint32_t p = item.parent; p != none; p = items[p].parent)
                    above.insert(items[p].identity);
                const auto first = static_cast<std::uint32_t>(walker.found.size());
                walker.walk(pathOf(item), item.parent == none, above);
                walked[s] = Walked{w, first, static_cast<std::uint32_t>(walker.found.size())};
            }
        } catch (...) {
            std::lock_guard lock(failing);
            if (!failure)
                failure = std::current_exception();
            next = subtrees;
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::uint32_t w = 1; w < threads; ++w)
            helpers.emplace_back(work, w);
        work(0);
    }
    if (failure)
        std::rethrow_exception(failure);

    // A folder found twice (a folder mounted in two places, a root within another) is
    // walked once in order, where the first way to it wins: then the walk is done again so.
    std::vector<Identity> identities;
    for (const Walker& walker : walkers) {
        for (const Found& found : walker.found)
            identities.emplace_back(found.listing().device, found.listing().inode);
        identities.insert(identities.end(), walker.unreadable.begin(), walker.unreadable.end());
    }
    for (std::size_t i = 0; i < level; ++i) {
        if (items[i].listed)
            identities.push_back(items[i].identity);
    }
    std::sort(identities.begin(), identities.end());
    if (std::adjacent_find(identities.begin(), identities.end()) != identities.end())
        return 0;
    identities = {};

    // Depth first over the top, each subtree's folders in the place of its first.
    std::size_t total = 0;
    for (const Walker& walker : walkers)
        total += walker.found.size();
    order.clear();
    order.reserve(total + level);
    std::vector<std::uint32_t> pending;
    for (std::uint32_t r = static_cast<std::uint32_t>(roots_.size()); r-- > 0;)
        pending.push_back(r);
    while (!pending.empty()) {
        const std::uint32_t i = pending.back();
        pending.pop_back();
        Item& item = items[i];
        if (i >= level) {
            const Walked& subtree = walked[i - level];
            auto& found = walkers[subtree.walker].found;
            for (std::uint32_t f = subtree.first; f < subtree.last; ++f)
                order.push_back(std::move(found[f]));
        } else if (item.listed) {
            const auto count = static_cast<std::uint32_t>(item.found.listing().folders.size());
            order.push_back(std::move(item.found));
            for (std::uint32_t c = count; c-- > 0;)
                pending.push_back(item.children + c);
        }
    }
    unchanged = true;
    for (const Walker& walker : walkers)
        unchanged = unchanged && walker.unchanged;
    return threads;
}

const LogFolders::Files& LogFolders::files() {
    std::vector<Found> found;
    bool unchanged = true;
    walkedOn_ = walkThreads_ < 2 ? 0 : walkShared(found, unchanged);
    if (walkedOn_ == 0) {
        found.clear();
        walkInOrder(found, unchanged);
        walkedOn_ = 1;
    }

    // The previous walk's listings that still hold are taken over; none is taken twice,
    // even were a folder found twice by one path as it changed in between.
    Listings kept;
    std::vector<const Listing*> order;  // walk order; the listings stay where they are
    order.reserve(found.size());
    std::size_t taken = 0;
    for (Found& listed : found) {
        std::unique_ptr<Listing> listing;
        if (listed.read) {
            listing = std::move(listed.read);
        } else if (*listed.kept) {
            listing = std::move(*listed.kept);
            ++taken;
        } else {
            continue;
        }
        const std::string_view key = listing->path();
        auto [place, added] = kept.try_emplace(key);
        if (!added)
            continue;
        order.push_back(listing.get());
        place->second = std::move(listing);
    }
    std::vector<Found>().swap(found);
    // Folders that are gone are forgotten; with none gone and none read again, the files
    // are those of the previous walk, unless links among them may lead elsewhere now. The
    // listings not kept live until the files are collected: the previous list is of them.
    unchanged = unchanged && taken == listings_.size();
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
