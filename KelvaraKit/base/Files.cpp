/*
 * Opens, reads, writes and replaces files through descriptors, so that what was checked is what
 * gets used. Opening for reading and for update both pass through one check that admits regular
 * files only, and reading a whole file builds on the first of them. Replacing writes a freshly
 * named temporary file in the target's folder and renames it over the name, while setting aside
 * renames without overwriting. Both hold a descriptor of the folder, so they stay in it even if
 * its path comes to name another.
 */
#include "Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>

namespace kelvara::Files {

namespace {

// Gives the Error values a category of their own, so that 1 here is not taken for errno 1: two
// codes are equal only when value and category both match.
class FilesCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "kelvara.files"; }
    std::string message(int value) const override {
        switch (static_cast<Error>(value)) {
            case Error::notRegularFile:
                return "not a regular file";
            case Error::tooLarge:
                return "larger than any file of ours";
        }
        // Reached for a number outside the enum, 0 included, since an error code can carry any
        // int.
        return "unknown error";
    }
};

// Has to run before any other call that may set errno, a close in a destructor included.
std::error_code lastError() {
    return {errno, std::generic_category()};
}

// Never blocks in open(2) (a FIFO without a writer, a terminal's carrier), never makes a
// terminal ours, never follows a link at the name.
constexpr int safeFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Keeps `fd` only if it is a regular file; its reads and writes then block as usual (a
// regular file's never wait long).
FileDescriptor regularOnly(int fd, std::error_code& error) {
    if (fd < 0) {
        error = lastError();
        return {};
    }
    // Owns the descriptor from here on, so the early returns below close it.
    FileDescriptor file(fd);
    struct stat info {};
    // Asks the open descriptor, not the path, so that a name swapped after the open cannot change
    // the answer.
    if (::fstat(fd, &info) != 0) {
        error = lastError();
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        error = Error::notRegularFile;
        return {};
    }
    // O_NONBLOCK was wanted for the open alone. The current flags are read first so that the
    // others survive the change.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    error.clear();
    return file;
}

std::filesystem::path folderOf(const std::filesystem::path& file) {
    // A bare "notes.txt" has no parent path, and an empty path cannot be opened as a folder.
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// A name no other writer picks: the process, a count and a random part.
std::string temporaryName(const std::string& name) {
    static std::atomic<unsigned> count{0};
    static const unsigned long long seed = [] {
        std::random_device device;
        return (static_cast<unsigned long long>(device()) << 32) ^ device();
    }();
    // The count sets calls within one process apart, across threads too; the process id sets apart
    // a forked child, which inherits the same seed.
    std::mt19937_64 mix(seed ^ (static_cast<unsigned long long>(::getpid()) << 20) ^ count++);
    char suffix[32];
    // Keeps 48 bits as 12 hex digits; with the dot and ".tmp" that is 17 characters, which fit the
    // 32.
    std::snprintf(suffix, sizeof suffix, ".%012llx.tmp", mix() & 0xffffffffffffULL);
    return name + suffix;
}

bool exists(int folder, const std::string& name) {
    struct stat info {};
    // Any failure but ENOENT counts as existing, so a name that could not be looked up is not
    // taken for a free one. A dangling link counts too, as the link itself is looked at.
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Renames without replacing what is at `to`.
bool renameNoReplace(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Other errors, EEXIST among them, are real answers and stay in errno for the caller.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without RENAME_NOREPLACE: a link(2) never replaces either; without links
    // too, a look just before the rename is the best there is.
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0) {
        ::unlinkat(folder, from.c_str(), 0);
        return true;
    }
    if (errno == EEXIST)
        return false;
    if (exists(folder, to)) {
        // Set by hand, so that the caller sees the same errno whichever way the name was found
        // taken.
        errno = EEXIST;
        return false;
    }
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0;
}

}  // namespace

const std::error_category& category() {
    // Error codes compare their categories by address, so there must be just this one instance.
    static const FilesCategory instance;
    return instance;
}

std::error_code writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        // Interrupted before any byte went out, so the same range is tried again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return lastError();
        // A write of 0 bytes sets no errno; calling it an error keeps the loop from spinning.
        if (written == 0)
            return std::make_error_code(std::errc::io_error);
        // After a short write, say 4096 of 10000 bytes, the other 5904 are left for the next
        // round.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

FileDescriptor openForReading(const std::filesystem::path& file, std::error_code& error,
                              Links links) {
    // Following a link lifts O_NOFOLLOW alone; the non-blocking open and the regular-file check
    // still apply.
    const int flags = O_RDONLY | (links == Links::follow ? safeFlags & ~O_NOFOLLOW : safeFlags);
    return regularOnly(::open(file.c_str(), flags), error);
}

FileDescriptor openForUpdate(const std::filesystem::path& file, std::error_code& error,
                             mode_t mode) {
    // Without O_TRUNC an existing file keeps its contents. `mode` counts only when the file is
    // created, less the umask.
    return regularOnly(::open(file.c_str(), O_RDWR | O_CREAT | safeFlags, mode), error);
}

std::optional<std::string> read(const std::filesystem::path& file, std::size_t limit,
                                std::error_code& error, Links links) {
    FileDescriptor fd = openForReading(file, error, links);
    if (!fd)
        return std::nullopt;
    std::string text;
    char buffer[16384];
    // Counts the bytes really read, so a file that grows meanwhile is still bounded. With a limit
    // of 20000, a file of 20000 bytes gets one more read, which returns 0 and ends it well; one of
    // 20001 leaves the loop as too large. The text overruns the limit by at most one buffer.
    while (text.size() <= limit) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = lastError();
            return std::nullopt;
        }
        if (got == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    error = Error::tooLarge;
    return std::nullopt;
}

std::error_code replace(const std::filesystem::path& given, std::string_view contents,
                        const ReplaceOptions& options) {
    std::filesystem::path file = given;
    if (options.links == Links::follow) {
        // As the kernel would: a relative target is relative to the link's folder.
        std::error_code error;
        for (int hops = 0; std::filesystem::is_symlink(file, error); ++hops) {
            // Forty links are followed and the next is refused, which also ends a cycle.
            if (hops == 40)
                return std::make_error_code(std::errc::too_many_symbolic_link_levels);
            const std::filesystem::path target = std::filesystem::read_symlink(file, error);
            if (error)
                return error;
            // If /home/u/a.conf points to dots/a.conf, this gives /home/u/dots/a.conf.
            file = target.is_absolute() ? target : folderOf(file) / target;
        }
    }
    const std::string name = file.filename();
    // A path that ends in a slash has an empty filename, so there is no name to rename onto.
    if (name.empty() || name == "." || name == "..")
        return std::make_error_code(std::errc::is_a_directory);
    // The temporary file and the rename both go through this descriptor, which keeps them on one
    // file system, as a rename needs.
    const FileDescriptor folder(::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return lastError();

    std::string temporary;
    FileDescriptor out;
    for (int attempt = 0; attempt < 100 && !out; ++attempt) {
        temporary = temporaryName(name);
        // O_EXCL makes a taken name fail with EEXIST, and only that failure leads to a try with
        // another name.
        out.reset(::openat(folder.get(), temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
        if (!out && errno != EEXIST)
            return lastError();
    }
    if (!out)
        return std::make_error_code(std::errc::file_exists);

    // Each step runs only if the ones before it succeeded, so a failed write, flush or close never
    // reaches the rename, and the first error is the one returned.
    std::error_code error = writeAll(out.get(), contents);
    if (!error && options.sync && ::fsync(out.get()) != 0)
        error = lastError();
    // Closed by hand because the destructor drops the result, and some file systems report a
    // failed write only here. release() gives up ownership first, so it is not closed twice.
    if (!error && ::close(out.release()) != 0)
        error = lastError();
    if (!error && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0)
        error = lastError();
    if (error) {
        // `error` already holds the reason, so these calls may change errno freely.
        out.reset();
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return error;
    }
    if (options.sync)
        ::fsync(folder.get());  // the rename itself; a file system that can't is no failure
    return {};
}

std::optional<std::filesystem::path> setAside(const std::filesystem::path& file,
                                              std::error_code& error,
                                              std::initializer_list<std::string_view> companions) {
    error.clear();
    const std::string name = file.filename();
    const FileDescriptor folder(::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        error = lastError();
        // A missing folder holds no file, so this is the empty path and not a failure.
        return errno == ENOENT ? std::optional(std::filesystem::path()) : std::nullopt;
    }
    if (!exists(folder.get(), name))
        return std::filesystem::path();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string target = name + ".corrupt";
        if (attempt > 0)
            target += "." + std::to_string(attempt);
        // A name is free only if it is free with every suffix too, so that the file and its
        // companions keep matching names. With "-wal" as a companion, an existing NAME.corrupt-wal
        // rules out NAME.corrupt, and NAME.corrupt.1 is tried next.
        bool taken = exists(folder.get(), target);
        for (std::string_view companion : companions)
            taken = taken || exists(folder.get(), target + std::string(companion));
        if (taken)
            continue;
        if (!renameNoReplace(folder.get(), name, target)) {
            if (errno == EEXIST)
                continue;  // taken between the look and the rename
            error = lastError();
            return errno == ENOENT ? std::optional(std::filesystem::path()) : std::nullopt;
        }
        // The main file went first: had it failed to move, its companions would have stayed beside
        // it.
        for (std::string_view companion : companions) {
            const std::string from = name + std::string(companion);
            if (exists(folder.get(), from))
                renameNoReplace(folder.get(), from, target + std::string(companion));
        }
        return folderOf(file) / target;
    }
    error = std::make_error_code(std::errc::file_exists);
    return std::nullopt;
}

std::error_code makePrivateFolder(const std::filesystem::path& folder) {
    if (folder.empty())
        return {};
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return lastError();
        // Builds the path part by part: "/a/b" gives "/", "/a" and "/a/b". EEXIST is the usual
        // answer for parents already there; whether the last part is a folder is settled by the
        // O_DIRECTORY open below.
        for (std::filesystem::path made; const auto& part : folder) {
            made /= part;
            if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
                return lastError();
        }
    }
    // What is there now, through a descriptor, so that a folder swapped in meanwhile is the
    // one looked at and changed.
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &info) != 0)
        return lastError();
    // Someone else's folder (made there first, where others can write the parent) would
    // let its owner replace what we keep in it.
    if (info.st_uid != ::geteuid())
        return std::make_error_code(std::errc::permission_denied);
    // Only takes permissions away: 0755 has 055 for others and becomes 0700, 0550 becomes 0500,
    // and 0500 is left alone.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), info.st_mode & 0700) != 0)
        return lastError();
    return {};
}

}  // namespace kelvara::Files
