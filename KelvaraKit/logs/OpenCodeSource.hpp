#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "LogReader.hpp"
#include "UsageHistory.hpp"
#include "UsageSource.hpp"

struct sqlite3;

namespace kelvara {

// The usage of OpenCode, and of Kilo CLI, which keeps the same database under another name:
// one SQLite database (in WAL mode) for all sessions, whose `message` rows of the assistant
// carry each reply's figures in their JSON `data`: uncached input, output without the
// reasoning, the reasoning, cache reads and writes, and their total. A row is updated in
// place while its reply streams in, so the rows whose `time_updated` moved are read again.
// The database is opened read-only and never written; its session totals and its parts and
// events repeat the same figures and are not read. Title requests are recorded nowhere.
//
// A refresh in which neither the database nor its write-ahead log changed asks SQLite
// nothing. When rows went away (a session deleted) the figures are those of a fresh read.
// A database without the rows this source reads (another format) is named once in a notice.
class OpenCodeSource final : public UsageSource {
public:
    // Which of the two tools.
    enum class Variant { openCode, kiloCli };

    OpenCodeSource(Variant variant, std::filesystem::path database,
                   ReadMode mode = ReadMode::incremental);
    ~OpenCodeSource() override;
    OpenCodeSource(OpenCodeSource&&) noexcept;
    OpenCodeSource& operator=(OpenCodeSource&&) noexcept;

    ToolID tool() const override {
        return variant_ == Variant::openCode ? ToolID::openCode : ToolID::kiloCli;
    }
    // The database's folder exists.
    bool isInstalled() const override;
    const std::vector<UsageEntry>& entries() const override { return history_.entries(); }
    std::optional<RateLimits> limits(double) const override { return std::nullopt; }
    void refresh() override;
    void setStop(const StopFlag* stop) override { stop_ = stop; }
    UsageSnapshot snapshot(double now, const Calendar& calendar) const override {
        return history_.snapshot(tool(), std::nullopt, now, calendar);
    }
    std::optional<std::vector<SessionID>> takeChangedSessions() override {
        return history_.takeTouched();
    }
    std::optional<EntryChanges> takeChanges() override { return history_.takeChanges(); }
    std::vector<std::string> takeNotices() override;

    const std::filesystem::path& database() const { return database_; }
    // Queries made so far (tests: an unchanged database asks none).
    std::size_t queries() const { return queries_; }

private:
    struct Stamp {
        std::uint64_t inode = 0;
        std::int64_t size = -1;
        std::int64_t modified = 0;  // ns
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    struct Connection;

    bool open();
    void close();
    // Reads the rows updated since `since` (ms); false when the database has no such rows.
    // Reads the rows updated at or after `since` (ms); false when it stopped short.
    bool readRows(std::int64_t since, std::vector<UsageEntry>& batch);
    void startAfresh();
    void notice(std::string_view what);

    Variant variant_;
    std::filesystem::path database_;
    ReadMode mode_;
    UsageHistory history_;
    std::unique_ptr<Connection> connection_;
    std::optional<std::pair<Stamp, Stamp>> seen_;  // of the database and its log, when read
    std::int64_t newestUpdate_ = -1;               // ms, of the rows read
    // Per message row id (its hash), the entry it gave; none while its figures are zero.
    std::unordered_map<std::uint64_t, std::optional<UsageEntry>> rows_;
    std::vector<std::string> notices_;
    bool noticed_ = false;
    std::size_t queries_ = 0;
    const StopFlag* stop_ = nullptr;
    bool read_ = false;
};

}  // namespace kelvara
