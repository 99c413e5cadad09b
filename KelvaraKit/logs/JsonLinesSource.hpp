#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "LogFolders.hpp"
#include "LogReader.hpp"
#include "LogWatch.hpp"
#include "SeenSessions.hpp"
#include "UsageHistory.hpp"
#include "UsageSource.hpp"

namespace kelvara {

namespace JsonLine {
class Parser;
}

// The usage of a tool that appends one line per API call to JSON-lines files, each line
// carrying that call's own figures and an identifier of the response: the files are read
// by byte offsets, and each response counts once: in the first line read with its
// identifier (a session the tool copies into a new file, a fork, repeats the lines of its
// parent), or, for a tool that writes a record again as it completes it, in the last.
// Such tools record no rate limits.
//
// A file that changed other than by an append (rewritten, cut short, replaced) is not
// patched up: every file is read again from its start, so that the figures are those of a
// fresh read. A line that has the tool's marker and the type of a usage line but not the
// figures it should is a format this source does not know: it gives no entry, and the
// first file holding one is named in a notice, once for the life of the source.
class JsonLinesSource : public UsageSource {
public:
    // One usage line, as a format decodes it. The texts point into the parser.
    struct Usage {
        // The response's identifier, in one or two parts; both empty: counts, and is not
        // deduplicated.
        std::string_view key;
        std::string_view keyPart;
        std::string_view timestamp;
        TokenCounts counts;
        std::string_view model;    // empty: not known
        std::string_view project;  // empty: the file's (projectOf)
    };
    enum class Line { other, usage, unknown };
    // Which of the lines with one identifier counts.
    enum class Repeats { countFirst, keepLast };

    JsonLinesSource(ToolID tool, std::vector<std::filesystem::path> roots,
                    LogFolders::Selects selects, std::string_view marker, ReadMode mode,
                    Repeats repeats = Repeats::countFirst);
    ~JsonLinesSource() override;
    JsonLinesSource(JsonLinesSource&&) noexcept;
    JsonLinesSource& operator=(JsonLinesSource&&) noexcept;

    ToolID tool() const override { return tool_; }
    bool isInstalled() const override { return folders_.anyFolder(); }
    const std::vector<UsageEntry>& entries() const override { return history_.entries(); }
    std::optional<RateLimits> limits(double) const override { return std::nullopt; }
    void refresh() override;
    void setStop(const StopFlag* stop) override { reader_.setStop(stop); }
    UsageSnapshot snapshot(double now, const Calendar& calendar) const override {
        return history_.snapshot(tool(), std::nullopt, now, calendar);
    }
    std::vector<SessionID> sessionsInLogs() const override { return seen_.sessions(); }
    std::vector<SessionID> presentInLogs(std::span<const SessionID> among) const override {
        return seen_.present(among);
    }
    std::optional<std::vector<SessionID>> takeChangedSessions() override {
        return history_.takeTouched();
    }
    std::optional<EntryChanges> takeChanges() override { return history_.takeChanges(); }
    std::vector<std::string> takeNotices() override;

    const std::vector<std::filesystem::path>& roots() const { return folders_.roots(); }
    const LogWatch& watch() const { return watch_; }
    const LogReader& reader() const { return reader_; }

protected:
    // What the line is; for a usage line, its figures in `usage`. `line` is followed by
    // LogReader::padding readable bytes.
    virtual Line decode(JsonLine::Parser& parser, std::string_view line, Usage& usage) const = 0;
    // The session the file at `path` belongs to.
    virtual std::string sessionOf(std::string_view path) const = 0;
    // The project (working folder) of the file at `path`, when its lines do not say it;
    // asked once per file. By default none.
    virtual std::string projectOf(const std::string& /*path*/) const { return {}; }
    // The first line of the file at `path` (up to 64 KiB); empty when it has none or cannot
    // be read.
    static std::string firstLine(const std::string& path);

private:
    void readFile(const std::string& file, std::vector<UsageEntry>& batch, bool& restarted);
    // Counts `entry` of the response `key` (keepLast): replaces what it gave before.
    void keepLast(std::uint64_t key, const UsageEntry& entry, std::vector<UsageEntry>& batch);
    void startAfresh();

    ToolID tool_;
    UsageHistory history_;
    LogFolders folders_;
    LogWatch watch_;
    LogReader reader_;
    std::unique_ptr<JsonLine::Parser> json_;
    // The 64-bit hashes of the response identifiers counted so far, and for keepLast the
    // entry each gave, which a later line with other figures replaces.
    std::unordered_set<std::uint64_t> counted_;
    std::unordered_map<std::uint64_t, UsageEntry> kept_;
    Repeats repeats_;
    SeenSessions seen_;
    std::vector<std::string> notices_;
    bool noticed_ = false;  // a notice was given
    // The model of the last line, kept while the next lines name the same.
    std::string lastModelText_;
    ModelID lastModel_;
    // The projects of the files read, by the hash of their path.
    std::unordered_map<std::uint64_t, ProjectID> projects_;
    bool read_ = false;  // refreshed once
};

}  // namespace kelvara
