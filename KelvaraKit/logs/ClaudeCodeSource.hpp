#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ClaudeLimits.hpp"
#include "LogFolders.hpp"
#include "LogReader.hpp"
#include "LogWatch.hpp"
#include "UsageHistory.hpp"
#include "UsageSource.hpp"
#include "UsageSources.hpp"

namespace kelvara {

namespace JsonLine {
class Parser;
}

// Claude Code's usage: every message line with a usage block in the JSON-lines files
// below its projects folders. One API response is often written as several lines with
// the same message and request id, whose output count grows until the last; each such
// copy adds only what it raises above the largest figures seen for its key.
// Its logs hold no rate limits: those come from `limitsFile`, where the status-line command
// records what Claude Code shows it (see ClaudeLimits); an empty path reads none.
class ClaudeCodeSource final : public UsageSource {
public:
    // Made to read once (ReadMode::once), a source reads its logs on its first refresh and
    // keeps nothing needed to read what is appended later: a later refresh finds nothing.
    explicit ClaudeCodeSource(std::vector<std::filesystem::path> roots,
                              std::filesystem::path limitsFile = {},
                              ReadMode mode = ReadMode::incremental);
    ~ClaudeCodeSource() override;
    ClaudeCodeSource(ClaudeCodeSource&&) noexcept;
    ClaudeCodeSource& operator=(ClaudeCodeSource&&) noexcept;

    // ".claude/projects" and ".config/claude/projects" below `home`, in this order.
    static std::vector<std::filesystem::path> defaultRoots(
        const std::filesystem::path& home = UsageSources::defaultHome());

    ToolID tool() const override { return ToolID::claudeCode; }
    bool isInstalled() const override;
    const std::vector<UsageEntry>& entries() const override { return history_.entries(); }
    // The recorded limits in force as of `now`: a window observed after `now` (a clock set
    // back) does not count until then.
    std::optional<RateLimits> limits(double now) const override;
    void refresh() override;
    std::vector<SessionID> sessionsInLogs() const override;
    std::vector<SessionID> presentInLogs(std::span<const SessionID> among) const override;
    UsageSnapshot snapshot(double now, const Calendar& calendar) const override {
        return history_.snapshot(tool(), limits(now), now, calendar);
    }
    std::optional<std::vector<SessionID>> takeChangedSessions() override {
        return history_.takeTouched();
    }
    std::optional<EntryChanges> takeChanges() override { return history_.takeChanges(); }
    const UsageHistory& history() const { return history_; }

    const std::vector<std::filesystem::path>& roots() const { return folders_.roots(); }
    const LogWatch& watch() const { return watch_; }
    const std::filesystem::path& limitsFile() const { return limitsFile_; }
    const LogReader& reader() const { return reader_; }

    // One line's entry, if it yields one; records the line's message key. The line must be
    // followed by LogReader::padding readable bytes, as the reader's lines are.
    std::optional<UsageEntry> parse(std::string_view line);

private:
    struct Figures {
        std::int64_t total = 0;
        std::int64_t output = 0;
        std::int64_t cacheRead = 0;
    };

    // The largest figures seen per message key, by the key's 64-bit hash: open
    // addressing in one flat array of 16 bytes a key, filled up to 85% (it grows by half),
    // as a home holds about one key per entry. The figures are packed into 64 bits (a total
    // below 16,777,215, an output below 524,288 and a cache read below 2,097,152, ten times
    // what one response holds); a key with a figure beyond (never in real logs) keeps its
    // figures aside.
    class KeyMaxima {
    public:
        // The slot of `hash`, inserting zeros first if it is new (then true).
        std::pair<std::size_t, bool> insert(std::uint64_t hash);
        Figures figures(std::size_t slot) const;
        void setFigures(std::size_t slot, const Figures& figures);
        std::size_t size() const { return count_; }

    private:
        static constexpr int totalBits = 24, outputBits = 19, cacheReadBits = 21;
        static constexpr std::uint64_t aside = (std::uint64_t{1} << totalBits) - 1;
        struct Slot {
            std::uint64_t hash = 0;     // 0 marks a free slot
            std::uint64_t figures = 0;  // total, output, cache read from the low bits up;
                                        // a total of `aside`: the figures are in large_
        };
        std::size_t home(std::uint64_t hash, std::size_t size) const {
            return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * size) >> 64);
        }
        void grow();

        std::vector<Slot> slots_;
        std::size_t count_ = 0;
        std::size_t last_ = ~std::size_t{0};  // the slot found or filled last
        std::unordered_map<std::uint64_t, Figures> large_;
    };

    // A decoded usage line, before the copies of its response are weighed.
    struct Decoded {
        bool keyed = false;  // it has a message id or a request id
        std::uint64_t hash = 0;
        Figures figures;
        std::optional<double> time;
        SessionID session;
    };
    struct Reading;

    // Whether a line with these figures counts, given the copies of its response seen
    // before; records its figures, and leaves in `figures` what it adds.
    bool counts(bool keyed, std::uint64_t hash, Figures& figures);
    // The first read of many files, shared out among threads that decode their lines;
    // the copies are then weighed here in file order, as a single read would.
    void readInParallel(const LogFolders::Files& files, std::size_t threads);
    SessionID session(std::optional<std::string_view> text);
    void saw(SessionID session);
    // Reads the limits file again when it changed since the last look.
    void refreshLimits();

    UsageHistory history_;
    LogFolders folders_;
    LogWatch watch_;
    LogReader reader_;
    KeyMaxima maxima_;
    std::unique_ptr<JsonLine::Parser> json_;
    std::string key_;  // scratch for the key text
    std::string lastSessionText_;
    SessionID lastSession_;
    SessionSet sessionsSeen_;  // of every usage line, counted or not
    std::optional<SessionID> lastSeen_;
    std::filesystem::path limitsFile_;
    std::optional<ClaudeLimits::Observation> recorded_;
    struct FileStamp {
        std::uint64_t inode = 0;
        std::int64_t size = -1;
        std::int64_t modified = 0;  // nanoseconds
        friend bool operator==(const FileStamp&, const FileStamp&) = default;
    };
    std::optional<FileStamp> limitsStamp_;
    bool read_ = false;  // refreshed once
};

}  // namespace kelvara
