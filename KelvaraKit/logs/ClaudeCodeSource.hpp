#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ClaudeCodeLine.hpp"
#include "ClaudeCopies.hpp"
#include "ClaudeCostState.hpp"
#include "ClaudeLimitsFile.hpp"
#include "LogFolders.hpp"
#include "LogReader.hpp"
#include "LogWatch.hpp"
#include "SeenSessions.hpp"
#include "UsageHistory.hpp"
#include "UsageSource.hpp"
#include "UsageSources.hpp"

namespace kelvara {

// Claude Code's usage: every message line with a usage block in the JSON-lines files
// below its projects folders (decoded by ClaudeCodeDecoder), each copy of a response
// adding only what it raises (ClaudeCopies), and what the session's cost-state lines know
// and its usage lines don't (ClaudeCostState).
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

    // ".claude/projects" and ".config/claude/projects" below `home`, in this order: the
    // table's roots, whatever the environment says (a test's fixture, a benchmark's home).
    static std::vector<std::filesystem::path> defaultRoots(
        const std::filesystem::path& home = Folders::home());

    ToolID tool() const override { return ToolID::claudeCode; }
    bool isInstalled() const override;
    const std::vector<UsageEntry>& entries() const override { return history_.entries(); }
    // The recorded limits in force as of `now`: a window observed after `now` (a clock set
    // back) does not count until then.
    std::optional<RateLimits> limits(double now) const override { return limits_.limits(now); }
    void refresh() override;
    void setStop(const StopFlag* stop) override {
        reader_.setStop(stop);
        folders_.setStop(stop);
    }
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
    const std::filesystem::path& limitsFile() const { return limits_.path(); }
    const LogReader& reader() const { return reader_; }

    // One line's entry, if it yields one; records the line's message key. The line must be
    // followed by LogReader::padding readable bytes, as the reader's lines are.
    std::optional<UsageEntry> parse(std::string_view line);

private:
    // What the weighing knows of the file being read.
    struct InFile {
        std::optional<double> lastTime;  // of its last usage line read
    };
    // The one weighing of a decoded line, on every read: notes its session, applies the
    // copies rule and adds what it counts to `batch`; notes a cost-state line.
    void weigh(ClaudeCodeLine& line, InFile& file, std::vector<UsageEntry>& batch);
    // Forgets everything read and reads all files again.
    void readAgain(const LogFolders::Files& files, std::size_t threads);
    // Adds `batch` with what the cost-state lines due find missing in the entries.
    void add(std::vector<UsageEntry> batch);
    // The first read of many files, shared out among threads (see SharedFirstRead).
    void readInParallel(const LogFolders::Files& files, std::size_t threads);

    UsageHistory history_;
    LogFolders folders_;
    LogWatch watch_;
    LogReader reader_;
    ClaudeCodeDecoder decoder_;
    ClaudeCopies copies_;
    ClaudeCostState costState_;
    bool settled_ = false;
    bool readAgain_ = false;     // a read of all files again is under way or due       // this
                                 // refresh's cost-state lines can be weighed at once
    SeenSessions sessionsSeen_;  // of every usage line, counted or not
    ClaudeLimitsFile limits_;
    bool read_ = false;  // refreshed once
};

}  // namespace kelvara
