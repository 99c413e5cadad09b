#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvara {

// Reads append-only JSON-lines logs incrementally: per file it remembers the offset just
// past the last complete line dealt with, reads only what was appended since, holds a
// partial last line back until its newline arrives, and hands on only the lines that
// contain a fixed marker (a byte search, so lines without it are never decoded).
// A plain value; not safe for concurrent use.
class LogReader {
public:
    // Bytes asked for per read. Small enough that they are still in the processor's cache
    // when the marker search and the JSON parser go over them right after: a cold read of
    // a large home is 10-20% faster than with 4 MiB reads.
    static constexpr std::size_t chunkSize = 256 << 10;
    // Every line handed on is followed in memory by at least this many readable bytes,
    // so a JSON parser that reads ahead (simdjson) can parse the line where it lies.
    static constexpr std::size_t padding = 64;

    using Restarted = std::function<void()>;
    // `line` excludes its newline and points into the reader's buffer: it is valid only
    // during the call.
    using Each = std::function<void(std::string_view line)>;

    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept {
            return std::hash<std::string_view>{}(key);
        }
    };
    // Where reading a file stopped.
    struct Position {
        std::uint64_t offset = 0;  // just past the last complete line dealt with
        // The file's size when a read reached its end with only a partial line left after
        // `offset` (0: none): while the size stays so, nothing was appended to complete it.
        std::uint64_t partialAt = 0;
    };
    using Offsets = std::unordered_map<std::string, Position, KeyHash, std::equal_to<>>;

    explicit LogReader(std::string_view marker);

    const std::string& marker() const { return marker_; }
    const Offsets& offsets() const { return offsets_; }

    // Hands on the complete, marked lines appended to `file` since the previous call with
    // the same `key`, in file order. When the file has become shorter than the stored
    // offset, `restarted` is called first (once) and the file is read from its start.
    // Never fails: a file that cannot be examined, opened or read is left for next time.
    void read(const std::string& file, std::string_view key, const Restarted& restarted,
              const Each& each);
    void read(const std::string& file, std::string_view key, const Each& each) {
        read(file, key, Restarted(), each);
    }

    // Takes over the positions `other` reached in files this reader has no position for,
    // as if it had read them itself (readers that shared out one source's files).
    void adopt(LogReader&& other) { offsets_.merge(other.offsets_); }

private:
    // Scratch memory reused across reads; a copied reader starts with none of its own.
    struct Buffer {
        Buffer() = default;
        Buffer(const Buffer&) {}
        Buffer& operator=(const Buffer&) { return *this; }
        Buffer(Buffer&&) noexcept = default;
        Buffer& operator=(Buffer&&) noexcept = default;

        void reserve(std::size_t capacity, std::size_t keep);
        // Overwrites the first `used` bytes: the logs hold the users' conversations, and no
        // copy of them may stay in memory after their lines have been handed on.
        void wipe(std::size_t used);
        void release() {
            data.reset();
            capacity = 0;
        }

        std::unique_ptr<char[]> data;
        std::size_t capacity = 0;
    };

    void handOn(const char* begin, const char* end, const Each& each) const;

    std::string marker_;
    Offsets offsets_;
    Buffer buffer_;
};

}  // namespace kelvara
