#include "LogReader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "FileDescriptor.hpp"
#include "LongPaths.hpp"
#include "MarkerSearch.hpp"

namespace kelvara {

namespace {

// Reads up to `count` bytes at `offset`; -1 on an error other than an interruption.
ssize_t readAt(int fd, char* into, std::size_t count, std::uint64_t offset) {
    for (;;) {
        ssize_t got = ::pread(fd, into, count, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// 64 bits folded into the 32 a position keeps.
std::uint32_t folded(std::uint64_t bits) {
    return static_cast<std::uint32_t>(bits ^ (bits >> 32));
}

std::uint32_t identityOf(const struct stat& info) {
    const auto device = static_cast<std::uint64_t>(info.st_dev);
    const auto inode = static_cast<std::uint64_t>(info.st_ino);
    return folded((inode ^ (device * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL);
}

// A file whose status changed this shortly before it was read may change again within the
// same tick of the file system's clock (coarse: a few ms, a second on some), leaving its
// status as it was.
bool isRacy(std::int64_t changed) {
    constexpr std::int64_t margin = 2'000'000'000;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return changed + margin >= static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

// The last bytes dealt with, up to `fingerprinted` of them.
struct LogReader::Tail {
    std::array<char, fingerprinted> bytes{};
    std::size_t size = 0;

    void append(const char* data, std::size_t count) {
        if (count >= fingerprinted) {
            std::memcpy(bytes.data(), data + count - fingerprinted, fingerprinted);
            size = fingerprinted;
            return;
        }
        const std::size_t kept = std::min(size, fingerprinted - count);
        std::memmove(bytes.data(), bytes.data() + size - kept, kept);
        std::memcpy(bytes.data() + kept, data, count);
        size = kept + count;
    }
    std::uint32_t fingerprint() const {
        return folded(std::hash<std::string_view>{}(std::string_view(bytes.data(), size)));
    }
};

LogReader::LogReader(std::string_view marker, std::string_view orMarker, ReadMode mode)
    : marker_(marker), orMarker_(orMarker), mode_(mode) {}

std::optional<std::uint64_t> LogReader::offset(std::string_view key) const {
    if (const Position* found = offsets_.find(key))
        return found->offset;
    return std::nullopt;
}

std::uint64_t LogReader::Positions::hashOf(std::string_view key) {
    const std::uint64_t hash = std::hash<std::string_view>{}(key);
    return hash == 0 ? 1 : hash;  // 0 marks a free slot
}

std::size_t LogReader::Positions::slotOf(std::uint64_t hash) const {
    std::size_t i = home(hash);
    while (slots_[i].hash != 0 && slots_[i].hash != hash)
        i = next(i);
    return i;
}

LogReader::Position* LogReader::Positions::find(std::string_view key) {
    return const_cast<Position*>(std::as_const(*this).find(key));
}

const LogReader::Position* LogReader::Positions::find(std::string_view key) const {
    if (count_ == 0)
        return nullptr;
    const Slot& slot = slots_[slotOf(hashOf(key))];
    return slot.hash != 0 ? &slot.position : nullptr;
}

LogReader::Position& LogReader::Positions::insert(std::string_view key) {
    return insertHash(hashOf(key));
}

LogReader::Position& LogReader::Positions::insertHash(std::uint64_t hash) {
    if ((count_ + 1) * 20 > slots_.size() * 17)
        grow();
    Slot& slot = slots_[slotOf(hash)];
    if (slot.hash == 0) {
        slot.hash = hash;
        slot.position = Position();
        ++count_;
    }
    return slot.position;
}

void LogReader::Positions::erase(std::string_view key) {
    if (count_ == 0)
        return;
    std::size_t hole = slotOf(hashOf(key));
    if (slots_[hole].hash == 0)
        return;
    slots_[hole].hash = 0;
    --count_;
    // Linear probing without markers: the slots after the hole that could have been in it
    // move back, so that every key stays reachable from its home slot.
    for (std::size_t i = next(hole); slots_[i].hash != 0; i = next(i)) {
        const std::size_t wanted = home(slots_[i].hash);
        const bool staysPut =
            hole < i ? (hole < wanted && wanted <= i) : (hole < wanted || wanted <= i);
        if (staysPut)
            continue;
        slots_[hole] = slots_[i];
        slots_[i].hash = 0;
        hole = i;
    }
}

void LogReader::Positions::merge(std::vector<Positions*> others) {
    std::size_t total = count_;
    for (const Positions* other : others)
        total += other->count_;
    if (total == count_)
        return;
    if (count_ == 0 && others.size() == 1) {
        *this = std::move(*others.front());
        *others.front() = Positions();
        return;
    }
    // The tables' slots are in the order of their homes: put into this one as they come,
    // the later tables' would each lengthen the run the next one has to pass. Made anew
    // from all, in the order of the new table's homes, every slot lands at its home or
    // just after the one before. The list they are gathered in becomes the new table: its
    // memory is reserved for the table's size at once (pages not yet written take none),
    // and as each slot's place is at or after its place in the sorted list, the slots are
    // moved there from the last one back. No second array of all the slots is made.
    std::size_t size = std::max<std::size_t>(slots_.size(), 64);
    std::size_t reserved = size;
    while (total * 20 > reserved * 17)
        reserved += reserved / 2;
    std::vector<Slot> all;
    all.reserve(reserved);
    for (Positions* other : others) {
        for (const Slot& slot : other->slots_) {
            if (slot.hash != 0 && (count_ == 0 || slots_[slotOf(slot.hash)].hash == 0))
                all.push_back(slot);
        }
        *other = Positions();
    }
    for (const Slot& slot : slots_) {
        if (slot.hash != 0)
            all.push_back(slot);
    }
    *this = Positions();
    while (all.size() * 20 > size * 17)
        size += size / 2;
    auto homeIn = [size](std::uint64_t hash) {
        return static_cast<std::size_t>(
            (static_cast<unsigned __int128>(hash * 0x9E3779B97F4A7C15ULL) * size) >> 64);
    };
    std::sort(all.begin(), all.end(), [&homeIn](const Slot& a, const Slot& b) {
        const std::size_t homeA = homeIn(a.hash);
        const std::size_t homeB = homeIn(b.hash);
        return homeA != homeB ? homeA < homeB : a.hash < b.hash;
    });
    // Of a key in two tables one is taken.
    all.erase(std::unique(all.begin(), all.end(),
                          [](const Slot& a, const Slot& b) { return a.hash == b.hash; }),
              all.end());
    // Each slot's place; those that would run past the end go round to the start, later.
    std::vector<std::uint32_t> places;
    places.reserve(all.size());
    std::size_t place = 0;
    for (const Slot& slot : all) {
        place = std::max(places.empty() ? 0 : place + 1, homeIn(slot.hash));
        if (place >= size)
            break;
        places.push_back(static_cast<std::uint32_t>(place));
    }
    std::vector<Slot> around(all.begin() + static_cast<std::ptrdiff_t>(places.size()), all.end());
    all.resize(places.size());
    all.resize(size);
    for (std::size_t k = places.size(); k-- > 0;) {
        if (places[k] != k) {
            all[places[k]] = all[k];
            all[k] = Slot();
        }
    }
    count_ = places.size();
    places = {};
    slots_ = std::move(all);
    for (const Slot& slot : around) {
        Slot& into = slots_[slotOf(slot.hash)];
        if (into.hash == 0) {
            into = slot;
            ++count_;
        }
    }
}

void LogReader::Positions::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() + old.size() / 2, Slot());
    for (const Slot& slot : old) {
        if (slot.hash != 0)
            slots_[slotOf(slot.hash)] = slot;
    }
}

void LogReader::Buffer::reserve(std::size_t wanted, std::size_t keep) {
    if (wanted <= capacity)
        return;
    // Doubling, but never past what the longest line held needs, and straight to that once
    // a doubling would come near it (so that no two buffers of that size ever coexist).
    constexpr std::size_t most = longestLine + 2 * chunkSize + padding;
    std::size_t grown = std::max(wanted, capacity * 2);
    if (grown > most / 2)
        grown = std::max(wanted, most);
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
    ::explicit_bzero(data.get(), used);  // a plain memset before a free may be left out
}

void LogReader::forget(std::string_view key) {
    offsets_.erase(key);
}

void LogReader::read(const std::string& file, std::string_view key, const Restarted& restarted,
                     const Each& each) {
    // Read-only, and never blocking: if a pipe took the file's place, the read finds
    // nothing instead of waiting for a writer.
    constexpr int openFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (stop_ != nullptr)
        stop_->check();
    Position* found = offsets_.find(key);
    // A file not read before is opened first and examined through its descriptor: one
    // walk of its path instead of two (a first read of a million small logs spends most of
    // its time walking paths), and what is examined is what is read. A known file is
    // examined first: most often nothing changed, and it is not opened at all.
    FileDescriptor handle(found == nullptr ? ::open(file.c_str(), openFlags) : -1);
    if (found == nullptr && handle.get() < 0) {
        if (errno == ENAMETOOLONG)
            sayPathTooLong(file);
        return;  // nothing is noted: tried again next time
    }
    // Only regular files have a size; anything else (a folder, a pipe) is not read, and a
    // symbolic link counts as the file it leads to.
    struct stat info {};
    const int examined =
        found == nullptr ? ::fstat(handle.get(), &info) : ::stat(file.c_str(), &info);
    if (examined != 0 || !S_ISREG(info.st_mode))
        return;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::int64_t modified =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    const std::int64_t changed =
        static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
    const std::uint32_t identity = identityOf(info);

    // The bytes just before `offset`, to tell the file read from another (at most
    // `fingerprinted` of them); false when they cannot be read.
    Tail tail;
    auto readTail = [&](std::uint64_t offset) {
        tail.size = static_cast<std::size_t>(std::min<std::uint64_t>(fingerprinted, offset));
        return readAt(handle.get(), tail.bytes.data(), tail.size, offset - tail.size) ==
               static_cast<ssize_t>(tail.size);
    };

    bool restart = false;
    if (found == nullptr) {
        if (size == 0)
            return;
    } else {
        Position& known = *found;
        const bool sameFile = known.identity == identity;
        const bool sameContent = sameFile && size == known.size && modified == known.modified;
        if (sameContent && (changed != known.changed || known.racy)) {
            // Only its status changed (its mode, owner, links or attributes; or a rewrite
            // that set its modification time back), or it changed in the tick it was read
            // in, so that a rewrite since may not show in its status: its bytes tell.
            handle.reset(::open(file.c_str(), openFlags));
            if (handle.get() < 0)
                return;
            if (readTail(known.offset) && tail.fingerprint() == known.fingerprint) {
                known.changed = changed;
                known.racy = isRacy(changed) ? 1 : 0;
                return;
            }
            restart = true;
        } else if (sameContent) {
            return;  // nothing appended, nothing changed
        } else {
            // Appending only ever makes a file longer: anything else is new content.
            restart = !sameFile || size < std::max<std::uint64_t>(known.size, known.offset) ||
                      size == known.size;
            handle.reset(::open(file.c_str(), openFlags));
            if (handle.get() < 0)
                return;  // nothing is noted: tried again next time
            // Longer, but not what was read before the offset: rewritten.
            if (!restart && known.offset > 0 &&
                !(readTail(known.offset) && tail.fingerprint() == known.fingerprint)) {
                restart = true;
            }
            if (!restart && known.offset >= size) {  // what was appended was read last time
                known.size = size;
                known.modified = modified;
                known.changed = changed;
                known.racy = isRacy(changed) ? 1 : 0;
                return;
            }
        }
    }

    Position once;  // where a file read only once stopped: kept nowhere
    if (found == nullptr) {
        // Made before any line is handed on, so that noting where reading stopped cannot fail.
        found = mode_ == ReadMode::once ? &once : &offsets_.insert(key);
    } else if (restart) {
        *found = Position();
        tail = Tail();
        if (restarted) {
            restarted();
            // It may have forgotten other files, which moves positions in the table.
            found = &offsets_.insert(key);
        }
    }
    Position& known = *found;
    known.size = size;
    known.modified = modified;
    known.changed = changed;
    known.identity = identity;
    known.racy = isRacy(changed) ? 1 : 0;

    std::uint64_t running = known.offset;  // just past the bytes dealt with
    std::uint64_t position = running;      // of the next read
    bool skipping = known.skipping;
    std::size_t held = 0;  // bytes of a line whose newline has not been read yet
    std::size_t used = 0;  // how far into the buffer the file's bytes have reached
    // The lines handed on must leave nothing of themselves in memory, on every way out.
    struct Wipe {
        Buffer& buffer;
        std::size_t& used;
        ~Wipe() {
            buffer.wipe(std::min(used, buffer.capacity));
            if (buffer.capacity > chunkSize + padding)
                buffer.release();  // grown for one very long line: not kept
        }
    } wipe{buffer_, used};

    // Up to the size just asked for: what is appended after it is read next time, and a
    // file read to its end costs no further read to find that out (nor, with a partial last
    // line held, a buffer grown for the read that would find nothing).
    bool stopped = false;
    while (position < size) {
        // Between chunks: a 16 GiB log takes many seconds to read whole.
        if (stop_ != nullptr && stop_->requested()) {
            stopped = true;
            break;
        }
        buffer_.reserve(held + chunkSize + padding, held);
        char* data = buffer_.data.get();
        ssize_t got = readAt(handle.get(), data + held, chunkSize, position);
        if (got <= 0)
            break;
        const bool atStart = position == 0;
        position += static_cast<std::uint64_t>(got);
        auto count = static_cast<std::size_t>(got);
        used = std::max(used, held + count);
        if (atStart && count >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
            count -= 3;  // a byte-order mark: not part of the first line
            std::memmove(data, data + 3, count);
            running += 3;
            tail.append("\xEF\xBB\xBF", 3);
        }
        if (skipping) {  // nothing is held while skipping
            const auto* newline = static_cast<const char*>(std::memchr(data, '\n', count));
            if (newline == nullptr) {
                running += count;
                tail.append(data, count);
                continue;
            }
            const auto passed = static_cast<std::size_t>(newline - data) + 1;
            running += passed;
            tail.append(data, passed);
            count -= passed;
            std::memmove(data, data + passed, count);
            skipping = false;
        }
        const char* newBytes = data + held;
        // The held bytes contain no newline, so the last one can only be among the new bytes.
        const auto* last = static_cast<const char*>(::memrchr(newBytes, '\n', count));
        if (last == nullptr) {
            held += count;
            if (held > longestLine) {
                std::fprintf(stderr,
                             "kelvara: %s: the line at byte %llu is longer than %zu MiB and "
                             "is skipped\n",
                             file.c_str(), static_cast<unsigned long long>(running),
                             longestLine >> 20);
                running += held;
                tail.append(data, held);
                held = 0;
                skipping = true;
            }
            continue;
        }
        const std::size_t complete = static_cast<std::size_t>(last - data) + 1;
        const char* done = data;
        try {
            handOn(data, data + complete, each, done);
        } catch (...) {
            known.offset = running + static_cast<std::uint64_t>(done - data);
            known.skipping = 0;
            known.size = known.offset;  // not all read: what follows is read next time
            tail.append(data, static_cast<std::size_t>(done - data));
            known.fingerprint = tail.fingerprint();
            throw;
        }
        running += complete;
        tail.append(data, complete);
        held = held + count - complete;
        if (held > 0)
            std::memmove(data, data + complete, held);
    }
    known.offset = running;
    known.skipping = skipping ? 1 : 0;
    known.fingerprint = tail.fingerprint();
    if (position < size)
        known.size = known.offset;  // a read failed or stopped: what follows is read next time
    if (stopped)
        throw Stopped();
}

// [begin, end) holds whole lines, the last ending with its newline.
void LogReader::handOn(const char* begin, const char* end, const Each& each,
                       const char*& done) const {
    if (marker_.empty()) {  // every line holds the empty marker; blank lines are still dropped
        for (const char* line = begin; line < end;) {
            const auto* newline = static_cast<const char*>(std::memchr(line, '\n', end - line));
            if (newline > line)
                each(std::string_view(line, newline - line));
            line = done = newline + 1;
        }
        return;
    }
    // A marker with a newline is in no line.
    const bool first = marker_.find('\n') == std::string::npos;
    const bool second = !orMarker_.empty() && orMarker_.find('\n') == std::string::npos;
    if (!first && !second)
        return;

    // Search the markers across the whole block (both in one pass), then widen each hit to
    // its line: lines without them are passed over without even looking for their ends.
    const MarkerSearch search = first && second ? MarkerSearch(marker_, orMarker_)
                                : first         ? MarkerSearch(marker_)
                                                : MarkerSearch(orMarker_);
    for (const char* from = begin; from < end;) {
        const char* hit = search.find(from, end);
        if (hit == nullptr)
            return;
        const auto* before = static_cast<const char*>(::memrchr(from, '\n', hit - from));
        const char* line = before == nullptr ? from : before + 1;
        const auto* newline = static_cast<const char*>(std::memchr(hit, '\n', end - hit));
        each(std::string_view(line, newline - line));
        from = done = newline + 1;
    }
}

}  // namespace kelvara
