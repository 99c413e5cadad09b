#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "LogFolders.hpp"
#include "LogReader.hpp"
#include "LogWatch.hpp"
#include "RateLimitHistory.hpp"
#include "UsageHistory.hpp"
#include "UsageSource.hpp"
#include "UsageSources.hpp"

namespace kelvara {

namespace JsonLine {
class Parser;
}

// Codex's usage: the token-count events of its rollout files below the sessions and
// archived-sessions folders. Events carry a session's running totals, so each adds what
// grew since the file's previous event; some also carry the account's rate limits. A
// rollout found in both folders counts once, from its longest copy. An entry's model and
// project are those of the rollout's latest turn context (its "model" and "cwd").
class CodexSource final : public UsageSource {
public:
    // The running totals of one rollout file's latest token-count event.
    struct Totals {
        std::int64_t total = 0;
        std::int64_t output = 0;  // reasoning included
        std::int64_t cached = 0;
        std::int64_t cacheWrite = 0;
        friend bool operator==(const Totals&, const Totals&) = default;
    };

    // Made to read once (ReadMode::once), a source reads its logs on its first refresh and
    // keeps nothing needed to read what is appended later: a later refresh finds nothing.
    explicit CodexSource(std::vector<std::filesystem::path> roots,
                         ReadMode mode = ReadMode::incremental);
    ~CodexSource() override;
    CodexSource(CodexSource&&) noexcept;
    CodexSource& operator=(CodexSource&&) noexcept;

    // ".codex/sessions" and ".codex/archived_sessions" below `home`, in this order: the
    // table's roots, whatever the environment says (a test's fixture, a benchmark's home).
    static std::vector<std::filesystem::path> defaultRoots(
        const std::filesystem::path& home = Folders::home());

    // The session a rollout file belongs to: its name without ".jsonl", of which only the
    // last 36 characters (the session's UUID) when it is longer.
    static std::string sessionName(std::string_view fileName);

    ToolID tool() const override { return ToolID::codex; }
    bool isInstalled() const override;
    const std::vector<UsageEntry>& entries() const override { return history_.entries(); }
    std::optional<RateLimits> limits(double now) const override { return limits_.asOf(now); }
    void refresh() override;
    void setStop(const StopFlag* stop) override {
        reader_.setStop(stop);
        folders_.setStop(stop);
    }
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
    const LogReader& reader() const { return reader_; }
    std::optional<Totals> totals(std::string_view fileName) const;

    // One line's entry, if it yields one; updates the file's totals and maybe `limits`.
    // The line must be followed by LogReader::padding readable bytes, as the reader's are.
    std::optional<UsageEntry> parse(std::string_view line, std::string_view file,
                                    SessionID session);

private:
    static constexpr std::uint32_t noCopy = ~std::uint32_t{0};

    void regroup(const LogFolders::Files& files);
    std::uint32_t longestCopy(const LogFolders::Files& files, std::uint32_t first) const;
    void noteLimits(std::optional<RateLimit> primary, std::optional<RateLimit> secondary,
                    double time);

    UsageHistory history_;
    RateLimitHistory limits_;
    LogFolders folders_;
    LogWatch watch_;
    LogReader reader_;
    // By the 64-bit hash of the rollout's file name, as the reader keys its positions.
    std::unordered_map<std::uint64_t, Totals> totals_;
    // The model and working folder of each rollout's latest turn context, by the same key.
    struct Context {
        ModelID model;
        ProjectID project;
    };
    std::unordered_map<std::uint64_t, Context> contexts_;
    std::unique_ptr<JsonLine::Parser> json_;
    // The walk's files grouped by name: a rollout may be in both folders (a copy, or a
    // move cut short), and only its longest copy counts. Per file, the next with its name.
    std::vector<std::uint32_t> nextCopy_;
    std::vector<std::uint32_t> firstOf_;         // the first copy of its rollout
    std::vector<bool> firstCopy_;                // it is the first with its name
    std::uint64_t grouped_ = ~std::uint64_t{0};  // the walk's generation they are of
    bool read_ = false;                          // refreshed once
};

}  // namespace kelvara
