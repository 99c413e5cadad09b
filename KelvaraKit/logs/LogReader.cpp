#include "LogReader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "MarkerSearch.hpp"

namespace kelvara {

namespace {

// Closes the descriptor on every way out; a failing close changes nothing for a reader.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() noexcept {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads up to `count` bytes at `offset`; -1 on an error other than an interruption.
ssize_t readAt(int fd, char* into, std::size_t count, std::uint64_t offset) {
    for (;;) {
        ssize_t got = ::pread(fd, into, count, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

}  // namespace

LogReader::LogReader(std::string_view marker) : marker_(marker) {}

void LogReader::Buffer::reserve(std::size_t wanted, std::size_t keep) {
    if (wanted <= capacity)
        return;
    std::size_t grown = capacity * 2 > wanted ? capacity * 2 : wanted;
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (keep > 0)
        std::memcpy(bigger.get(), data.get(), keep);
    wipe(capacity);
    data = std::move(bigger);
    capacity = grown;
}

void LogReader::Buffer::wipe(std::size_t used) {
    if (used == 0)
        return;
#ifdef __APPLE__
    ::memset_s(data.get(), capacity, 0, used);
#else
    ::explicit_bzero(data.get(), used);  // a plain memset before a free may be left out
#endif
}

void LogReader::read(const std::string& file, std::string_view key, const Restarted& restarted,
                     const Each& each) {
    // Only regular files have a size; anything else (a folder, a pipe) is not read, and a
    // symbolic link counts as the file it leads to.
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    const auto size = static_cast<std::uint64_t>(info.st_size);

    std::uint64_t start = 0;
    auto found = offsets_.find(key);
    if (found != offsets_.end()) {
        Position& position = found->second;
        if (size < position.offset) {
            position = Position();  // truncated or replaced by a shorter file
            if (restarted)
                restarted();
        } else {
            start = position.offset;
            // Only a partial line is left, and nothing was appended to it since.
            if (size == position.partialAt)
                return;
        }
    }
    if (start >= size)
        return;

    // Read-only, and never blocking: if a pipe took the file's place since the size query,
    // the read finds nothing instead of waiting for a writer.
    FileHandle handle(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (handle.get() < 0)
        return;

    std::uint64_t running = start;
    std::uint64_t position = start;  // of the next read
    std::size_t held = 0;            // bytes of a line whose newline has not been read yet
    std::size_t used = 0;            // how far into the buffer the file's bytes have reached
    bool reachedEnd = false;
    for (;;) {
        buffer_.reserve(held + chunkSize + padding, held);
        ssize_t got = readAt(handle.get(), buffer_.data.get() + held, chunkSize, position);
        if (got <= 0) {
            reachedEnd = got == 0;
            break;
        }
        position += static_cast<std::uint64_t>(got);
        const char* newBytes = buffer_.data.get() + held;
        const auto count = static_cast<std::size_t>(got);
        used = std::max(used, held + count);
        // The held bytes contain no newline, so the last one can only be among the new bytes.
        const auto* last = static_cast<const char*>(::memrchr(newBytes, '\n', count));
        if (last == nullptr) {
            held += count;
            continue;
        }
        const char* begin = buffer_.data.get();
        const std::size_t complete = static_cast<std::size_t>(last - begin) + 1;
        running += complete;
        handOn(begin, begin + complete, each);
        held = held + count - complete;
        if (held > 0)
            std::memmove(buffer_.data.get(), buffer_.data.get() + complete, held);
    }

    Position reached{running, reachedEnd && held > 0 && position == size ? size : 0};
    if (found = offsets_.find(key); found != offsets_.end()) {
        found->second = reached;
    } else {
        offsets_.emplace(std::string(key), reached);
    }
    // The lines have been handed on: what is kept of the buffer keeps nothing of them. A
    // buffer grown for one very long line is not kept at all.
    buffer_.wipe(std::min(used, buffer_.capacity));
    if (buffer_.capacity > chunkSize + padding)
        buffer_.release();
}

// [begin, end) holds whole lines, the last ending with its newline.
void LogReader::handOn(const char* begin, const char* end, const Each& each) const {
    if (marker_.empty()) {  // every line holds the empty marker; blank lines are still dropped
        for (const char* line = begin; line < end;) {
            const auto* newline = static_cast<const char*>(std::memchr(line, '\n', end - line));
            if (newline > line)
                each(std::string_view(line, newline - line));
            line = newline + 1;
        }
        return;
    }
    if (marker_.find('\n') != std::string::npos)
        return;  // no line can contain it

    // Search the marker across the whole block, then widen each hit to its line: lines
    // without the marker are passed over without even looking for their ends.
    MarkerSearch search(marker_);
    for (const char* from = begin; from < end;) {
        const char* hit = search.find(from, end);
        if (hit == nullptr)
            return;
        const auto* before = static_cast<const char*>(::memrchr(from, '\n', hit - from));
        const char* line = before == nullptr ? from : before + 1;
        const auto* newline = static_cast<const char*>(std::memchr(hit, '\n', end - hit));
        each(std::string_view(line, newline - line));
        from = newline + 1;
    }
}

}  // namespace kelvara
