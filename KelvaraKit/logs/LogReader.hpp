#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "StopFlag.hpp"

namespace kelvara {

// How a log reader, and the source around it, is used: read again and again as the logs
// grow (what was read of each file is kept, so that only what is appended is read), or
// once, as `kelvara-cli report` does: then nothing is kept of a file after its read (at a
// million logs the positions alone are tens of MB).
enum class ReadMode { incremental, once };

// Reads append-only JSON-lines logs incrementally: per file it remembers the offset just
// past the last complete line dealt with, reads only what was appended since, holds a
// partial last line back until its newline arrives, and hands on only the lines that
// contain a fixed marker, or a second one (a byte search, so lines without them are never
// decoded).
// A file whose content was replaced (another file renamed over it, or rewritten in place,
// even to the same size or longer) is read again from its start: with its offset it keeps
// its identity, size, modification and status change times and a fingerprint of the bytes
// before the offset, which tells, when only its status changed, whether its bytes did. A UTF-8
// byte-order mark before the first line is not part of it, and a line longer than `longestLine` is
// skipped to its newline. A plain value; not safe for concurrent use.
class LogReader {
public:
    // Bytes asked for per read. Small enough that they are still in the processor's cache
    // when the marker search and the JSON parser go over them right after: a cold read of
    // a large home is 10-20% faster than with 4 MiB reads.
    static constexpr std::size_t chunkSize = 256 << 10;
    // Every line handed on is followed in memory by at least this many readable bytes,
    // so a JSON parser that reads ahead (simdjson) can parse the line where it lies.
    static constexpr std::size_t padding = 64;
    // The longest line held in memory whole. Real lines with pasted images reach several
    // MB; a longer one (or a file of gigabytes without a newline) is passed over up to its
    // newline, so that what a partial line takes stays bounded whatever the file holds.
    static constexpr std::size_t longestLine = 64 << 20;

    using Restarted = std::function<void()>;
    // `line` excludes its newline and points into the reader's buffer: it is valid only
    // during the call.
    using Each = std::function<void(std::string_view line)>;

    // Where reading a file stopped, and the file as it was then.
    struct Position {
        // Just past the last complete line dealt with; while `skipping`, how far the
        // overlong line at the end has been passed over.
        std::uint64_t offset : 62 = 0;
        std::uint64_t skipping : 1 = 0;
        // The file changed so shortly before it was read that a change right after could
        // leave its status as it was: its fingerprint is checked even when it looks the same.
        std::uint64_t racy : 1 = 0;
        std::uint64_t size = 0;         // at the last read, with the modification time and the
        std::int64_t modified = 0;      // status change time in ns (which every write moves, and
        std::int64_t changed = 0;       // no one can set back)
        std::uint32_t identity = 0;     // device and inode, mixed: a change of any means
        std::uint32_t fingerprint = 0;  // new content, as does another fingerprint
    };
    // Homes hold up to a million small logs: what is kept per file stays small.
    static_assert(sizeof(Position) <= 40);
    // The fingerprint is of the bytes before the offset, this many at most: a file whose
    // bytes before where reading stopped are not the ones read was rewritten, even if it
    // is longer now.
    static constexpr std::size_t fingerprinted = 32;

    // The positions by the 64-bit hash of their key, in one flat array (open addressing,
    // filled up to 85%): 48 bytes a file, the key's text is not kept. Two keys with the
    // same hash would share a position; at a million files that is one chance in 10^7.
    class Positions {
    public:
        Position* find(std::string_view key);
        const Position* find(std::string_view key) const;
        // The position of `key`, made (zero) if it has none.
        Position& insert(std::string_view key);
        void erase(std::string_view key);
        std::size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        // Takes over the positions of keys this one has none for. The others hold different
        // keys (readers that shared out the files; of a key in two, one is taken). One
        // rebuild for all of them, and each table is freed as soon as it is taken over:
        // at a million files a table is tens of MB, and a rebuild per table held four.
        void merge(std::vector<Positions*> others);
        void merge(Positions&& other) { merge(std::vector<Positions*>{&other}); }

    private:
        struct Slot {
            std::uint64_t hash = 0;  // 0: free
            Position position;
        };
        static std::uint64_t hashOf(std::string_view key);
        // Mixed first: another table's slots come in the order of their homes, and taking
        // them over in that order would pile them up in one run.
        std::size_t home(std::uint64_t hash) const {
            return static_cast<std::size_t>(
                (static_cast<unsigned __int128>(hash * 0x9E3779B97F4A7C15ULL) * slots_.size()) >>
                64);
        }
        std::size_t next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
        std::size_t slotOf(std::uint64_t hash) const;  // its slot, or the free one it would take
        Position& insertHash(std::uint64_t hash);
        void grow();

        std::vector<Slot> slots_;
        std::size_t count_ = 0;
    };

    explicit LogReader(std::string_view marker, ReadMode mode = ReadMode::incremental)
        : LogReader(marker, {}, mode) {}
    // Hands on the lines that hold `marker` or `orMarker` (not empty; each line once). A
    // second marker costs a second search over every byte.
    LogReader(std::string_view marker, std::string_view orMarker, ReadMode mode);

    const std::string& marker() const { return marker_; }
    const std::string& orMarker() const { return orMarker_; }
    ReadMode mode() const { return mode_; }
    // Once `stop` is requested, read() throws Stopped at its start or before its next chunk
    // (as a failure of `each` is passed on: no line is handed on twice). Null: never.
    void setStop(const StopFlag* stop) { stop_ = stop; }
    const StopFlag* stop() const { return stop_; }
    // How many files it has a position for.
    std::size_t files() const { return offsets_.size(); }
    std::optional<std::uint64_t> offset(std::string_view key) const;

    // Hands on the complete, marked lines appended to `file` since the previous call with
    // the same `key`, in file order (read once: every line of the file, and no position is
    // kept). When the file has become shorter than what was read,
    // or is another file, or was modified without growing, or its bytes before the offset
    // changed, `restarted` is called first (once) and the file is read from its start. A file that
    // cannot be examined, opened or read is left for next time. What `each` or `restarted` throws
    // is passed on, with the file's position just past the last line `each` returned from, so that
    // no line is handed on twice; no other failure is thrown except running out of memory.
    void read(const std::string& file, std::string_view key, const Restarted& restarted,
              const Each& each);
    void read(const std::string& file, std::string_view key, const Each& each) {
        read(file, key, Restarted(), each);
    }

    // Takes over the positions `other` reached in files this reader has no position for,
    // as if it had read them itself (readers that shared out one source's files).
    void adopt(LogReader&& other) { offsets_.merge(std::move(other.offsets_)); }
    void adopt(const std::vector<LogReader*>& others) {
        std::vector<Positions*> tables;
        tables.reserve(others.size());
        for (LogReader* other : others)
            tables.push_back(&other->offsets_);
        offsets_.merge(std::move(tables));
    }

    // Forgets where reading `key` stopped: its file is read from its start next time.
    void forget(std::string_view key);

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

    struct Tail;
    // Sets `done` just past each line `each` returned from.
    void handOn(const char* begin, const char* end, const Each& each, const char*& done) const;

    std::string marker_;
    std::string orMarker_;
    ReadMode mode_;
    const StopFlag* stop_ = nullptr;
    Positions offsets_;
    Buffer buffer_;
};

}  // namespace kelvara
