#include "HistoryStore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "Files.hpp"
#include "Folders.hpp"
#include "Saturating.hpp"
#include "SqliteDatabase.hpp"

namespace kelvara {

namespace {

// Each step takes the file from the version of its index to the next one; a file is
// brought up to date one step at a time, each in its own transaction.
constexpr const char* migrations[] = {
    // 0 -> 1: the first schema.
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE session_days(tool TEXT NOT NULL, session TEXT NOT NULL, day TEXT NOT NULL,"
    " zone TEXT NOT NULL, day_start INTEGER NOT NULL, tokens INTEGER NOT NULL,"
    " PRIMARY KEY (tool, session, day)) WITHOUT ROWID;"
    "CREATE TABLE first_days(tool TEXT PRIMARY KEY, day TEXT NOT NULL, zone TEXT NOT NULL,"
    " day_start INTEGER NOT NULL) WITHOUT ROWID;",
};
static_assert(std::size(migrations) == HistoryStore::schemaVersion);

// A file whose contents SQLite cannot use although it opens.
class UnusableFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The store names its home folder by a hash, so that no path is written to it.
std::string fingerprint(const std::filesystem::path& home) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(home, error);
    std::string text = (error ? home : absolute).lexically_normal().native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

bool occupied(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() !=
           std::filesystem::file_type::not_found;
}

// Moves the file (and its write-ahead log) to NAME.corrupt, NAME.corrupt.1, ...; the
// name used, or absent when it could not be moved. A missing file needs no moving.
std::optional<std::filesystem::path> setAside(const std::filesystem::path& path) {
    std::filesystem::path wal = path.native() + "-wal";
    std::error_code error;
    std::filesystem::remove(path.native() + "-shm", error);
    if (!occupied(path)) {
        std::filesystem::remove(wal, error);
        return std::filesystem::path();
    }
    return Files::setAside(path, error, {"-wal"});
}

std::string monthOf(const std::string& zone, std::int64_t dayStart) {
    // The day's own zone gives its own date; without it, noon UTC is on the same date for
    // every zone within twelve hours.
    if (auto calendar = Calendar::named(zone))
        return calendar->format("MMM_yyyy", static_cast<double>(dayStart));
    return Calendar::utc().format("MMM_yyyy", static_cast<double>(dayStart) + 43200);
}

void rollBack(SqliteDatabase& db) noexcept {
    try {
        db.execute("ROLLBACK");
    } catch (const std::exception&) {
    }
}

template <typename Steps>
void inTransaction(SqliteDatabase& db, Steps steps) {
    db.execute("BEGIN IMMEDIATE");
    try {
        steps();
        db.execute("COMMIT");
    } catch (...) {
        rollBack(db);
        throw;
    }
}

int userVersion(SqliteDatabase& db) {
    return std::atoi(db.value("PRAGMA user_version").c_str());
}

}  // namespace

HistoryStore::HistoryStore(std::filesystem::path path, const std::filesystem::path& home)
    : path_(std::move(path)), home_(fingerprint(home)) {}

HistoryStore::~HistoryStore() noexcept = default;

std::filesystem::path HistoryStore::defaultPath() {
    return Folders::kelvaraState() / "history.sqlite3";
}

void HistoryStore::openFile() {
    std::error_code error;
    std::filesystem::create_directories(path_.parent_path(), error);
    db_ = std::make_unique<SqliteDatabase>(path_, SqliteDatabase::Mode::readWriteCreate);
    db_->execute("PRAGMA busy_timeout = " + std::to_string(lockWaitMilliseconds));
    // The first statement that reads the file: one that is not a database fails here.
    if (std::string check = db_->value("PRAGMA quick_check"); check != "ok")
        throw UnusableFile("the file is damaged (" + check + ")");
    const int version = userVersion(*db_);
    if (version > schemaVersion) {
        db_.reset();
        givenUp_ = true;
        notice_ =
            "The history of your usage was written by a newer version of Kelvara; it is left "
            "as it is, and the figures come from the logs alone.";
        return;
    }
    if (db_->isReadOnly()) {
        // Keep what it holds: it goes into the new file that replaces it.
        if (version == schemaVersion)
            load();
        throw UnusableFile("the file may not be written");
    }
    db_->value("PRAGMA journal_mode = WAL");
    // Forgotten days are overwritten, not left in free pages of the file.
    db_->execute("PRAGMA secure_delete = ON");
    for (int step = version; step < schemaVersion; ++step) {
        inTransaction(*db_, [&] {
            db_->execute(migrations[step]);
            db_->execute("PRAGMA user_version = " + std::to_string(step + 1));
        });
    }
    std::string owner = db_->value("SELECT value FROM meta WHERE key = 'home'");
    if (owner.empty()) {
        db_->prepare("INSERT INTO meta(key, value) VALUES ('home', ?1)").bind(1, home_).run();
    } else if (owner != home_) {
        db_.reset();
        givenUp_ = true;
        notice_ =
            "The history of your usage was kept for another home folder; it is left as it is, "
            "and the figures come from the logs alone.";
        return;
    }
    load();
}

std::uint32_t HistoryStore::zoneIndex(const std::string& zone) {
    auto found = std::find(zones_.begin(), zones_.end(), zone);
    if (found != zones_.end())
        return static_cast<std::uint32_t>(found - zones_.begin());
    zones_.push_back(zone);
    return static_cast<std::uint32_t>(zones_.size() - 1);
}

void HistoryStore::load() {
    Contents contents;
    auto rows = db_->prepare(
        "SELECT tool, session, day, zone, day_start, tokens FROM session_days"
        " ORDER BY tool, session, day");
    while (rows.step()) {
        auto tool = ToolID::fromRawValue(rows.text(0));
        if (!tool)
            continue;
        contents.sessions[*tool][SessionID(rows.text(1))].push_back(
            Row{rows.text(2), zoneIndex(rows.text(3)), rows.integer(4), rows.integer(5)});
    }
    auto firsts = db_->prepare("SELECT tool, day, zone, day_start FROM first_days");
    while (firsts.step()) {
        if (auto tool = ToolID::fromRawValue(firsts.text(0))) {
            contents.firstDays[*tool] =
                FirstDay{firsts.text(1), zoneIndex(firsts.text(2)), firsts.integer(3)};
        }
    }
    written_ = std::move(contents);
    gone_.clear();
    storedCache_.clear();
}

void HistoryStore::open() {
    if (db_ || givenUp_)
        return;
    try {
        openFile();
    } catch (const SqliteError& error) {
        db_.reset();
        if (!error.isBusy())  // busy: another Kelvara is writing; try again next time
            startOver(error.what());
    } catch (const std::exception& error) {
        db_.reset();
        startOver(error.what());
    }
}

void HistoryStore::startOver(const std::string& reason) {
    db_.reset();
    const std::string cannot = "Kelvara cannot keep a history of your usage (" + reason +
                               "); the figures come from the logs alone.";
    auto aside = setAside(path_);
    if (!aside) {
        givenUp_ = true;
        notice_ = cannot;
        return;
    }
    try {
        Contents kept = std::move(written_);
        written_ = {};
        gone_.clear();
        storedCache_.clear();
        openFile();
        if (!db_)
            return;
        // What the old file held goes into the new one.
        std::vector<Change> all;
        for (auto& [tool, sessions] : kept.sessions) {
            for (auto& [session, rows] : sessions)
                all.push_back(Change{tool, session, std::move(rows)});
        }
        write(all, kept.firstDays);
    } catch (const std::exception& error) {
        db_.reset();
        givenUp_ = true;
        notice_ = "Kelvara cannot keep a history of your usage (" + std::string(error.what()) +
                  "); the figures come from the logs alone.";
        return;
    }
    if (!aside->empty()) {
        notice_ = "The history of your usage could not be used (" + reason + "). It was kept as " +
                  aside->filename().native() + " and a new one was started.";
    }
}

void HistoryStore::write(std::vector<Change>& changes,
                         const std::map<ToolID, FirstDay>& firstDays) {
    auto upsert = db_->prepare(
        "INSERT INTO session_days(tool, session, day, zone, day_start, tokens)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (tool, session, day)"
        " DO UPDATE SET zone = excluded.zone, day_start = excluded.day_start,"
        " tokens = excluded.tokens");
    auto erase =
        db_->prepare("DELETE FROM session_days WHERE tool = ?1 AND session = ?2 AND day = ?3");
    auto first = db_->prepare(
        "INSERT OR REPLACE INTO first_days(tool, day, zone, day_start) VALUES (?1, ?2, ?3, ?4)");
    auto before = [this](ToolID tool, SessionID session) -> const Rows* {
        auto sessions = written_.sessions.find(tool);
        if (sessions == written_.sessions.end())
            return nullptr;
        auto found = sessions->second.find(session);
        return found == sessions->second.end() ? nullptr : &found->second;
    };
    inTransaction(*db_, [&] {
        for (const auto& [tool, session, rows] : changes) {
            const Rows* old = before(tool, session);
            for (const Row& row : rows) {
                if (old != nullptr && std::find(old->begin(), old->end(), row) != old->end())
                    continue;
                upsert.bind(1, tool.rawValue()).bind(2, session.text()).bind(3, row.day);
                upsert.bind(4, zones_[row.zone]).bind(5, row.dayStart).bind(6, row.tokens);
                upsert.run();
            }
            if (old == nullptr)
                continue;
            for (const Row& row : *old) {
                if (std::none_of(rows.begin(), rows.end(),
                                 [&](const Row& kept) { return kept.day == row.day; })) {
                    erase.bind(1, tool.rawValue()).bind(2, session.text()).bind(3, row.day);
                    erase.run();
                }
            }
        }
        for (const auto& [tool, day] : firstDays) {
            first.bind(1, tool.rawValue()).bind(2, day.day).bind(3, zones_[day.zone]);
            first.bind(4, day.dayStart).run();
        }
    });
    for (auto& [tool, session, rows] : changes) {
        auto& sessions = written_.sessions[tool];
        if (rows.empty())
            sessions.erase(session);
        else
            sessions[session] = std::move(rows);
    }
    for (const auto& [tool, day] : firstDays)
        written_.firstDays[tool] = day;
}

bool HistoryStore::isDue(ToolID tool, double now) const {
    if (givenUp_)
        return false;
    if (!present_.contains(tool) || !lastRecord_)
        return true;
    return now - *lastRecord_ >= writeInterval || now < *lastRecord_;
}

void HistoryStore::record(const std::vector<ToolDays>& tools, const std::string& zone, double now) {
    for (const auto& tool : tools) {
        if (!tool.changed)
            gone_.erase(tool.tool);
    }
    recordDays(tools, zone, now);
    // Of the sessions that changed, those stored whose logs are gone: only they can have
    // come or gone.
    for (const auto& [tool, days, inLogs, changed] : tools) {
        auto gone = gone_.find(tool);
        if (!changed || gone == gone_.end())
            continue;
        const auto sessions = written_.sessions.find(tool);
        const auto& present = present_[tool];
        for (SessionID session : *changed) {
            if (sessions != written_.sessions.end() && sessions->second.contains(session) &&
                !present.contains(session)) {
                gone->second.insert(session);
            } else {
                gone->second.erase(session);
            }
        }
    }
}

void HistoryStore::recordDays(const std::vector<ToolDays>& tools, const std::string& zone,
                              double now) {
    lastRecord_ = now;
    for (const auto& [tool, days, inLogs, changed] : tools) {
        if (changed && changed->empty())
            continue;  // nothing changed: what is stored beyond the logs stays as it was
        storedCache_.erase(tool);
        auto& present = present_[tool];
        if (changed) {
            for (SessionID session : *changed)
                present.erase(session);
        } else {
            present.clear();
        }
        for (const auto& day : days)
            present.insert(day.session);
        for (SessionID session : inLogs)
            present.insert(session);
    }
    // Until this record is written, the next one must hold every session again.
    upToDate_.clear();
    auto written = [&] {
        for (const auto& recorded : tools)
            upToDate_.insert(recorded.tool);
    };
    open();
    if (!db_)
        return;

    // A session whose logs are present is counted from them: its stored days are replaced
    // where they differ. The days come grouped by session.
    const std::uint32_t zoneID = zoneIndex(zone);
    std::vector<Change> changes;
    std::map<ToolID, FirstDay> firstDays;
    for (const auto& [tool, days, inLogs, changed] : tools) {
        const auto known = written_.sessions.find(tool);
        auto stored = [&](SessionID session) -> const Rows* {
            if (known == written_.sessions.end())
                return nullptr;
            auto found = known->second.find(session);
            return found == known->second.end() ? nullptr : &found->second;
        };
        std::unordered_set<SessionID> withDays;
        std::optional<FirstDay> earliest;
        for (std::size_t i = 0; i < days.size();) {
            const SessionID session = days[i].session;
            Rows rows;
            for (; i < days.size() && days[i].session == session; ++i) {
                const auto start = static_cast<std::int64_t>(std::llround(days[i].dayStart));
                rows.push_back(Row{days[i].day, zoneID, start, days[i].tokens});
                if (!earliest || start < earliest->dayStart)
                    earliest = FirstDay{days[i].day, zoneID, start};
            }
            withDays.insert(session);
            const Rows* old = stored(session);
            if (old == nullptr || *old != rows)
                changes.push_back(Change{tool, session, std::move(rows)});
        }
        // Its lines all repeat what another session counted: it holds no days of its own.
        for (SessionID session : inLogs) {
            if (!withDays.contains(session) && stored(session) != nullptr)
                changes.push_back(Change{tool, session, {}});
        }
        auto first = written_.firstDays.find(tool);
        if (earliest &&
            (first == written_.firstDays.end() || earliest->dayStart < first->second.dayStart)) {
            firstDays[tool] = *earliest;
        }
    }
    if (changes.empty() && firstDays.empty()) {
        written();
        return;
    }
    for (int attempt = 0; attempt < 2 && db_; ++attempt) {
        try {
            write(changes, firstDays);
            written();
            return;
        } catch (const SqliteError& error) {
            if (error.isBusy())
                return;  // another Kelvara holds the file: the next write catches up
            startOver(error.what());
        } catch (const std::exception& error) {
            startOver(error.what());
        }
    }
}

StoredUsage HistoryStore::stored(ToolID tool) const {
    // Asked every cycle, changed only by a record: kept until the next one.
    if (auto cached = storedCache_.find(tool); cached != storedCache_.end())
        return cached->second;
    StoredUsage usage;
    auto present = present_.find(tool);
    if (present == present_.end())
        return usage;  // not read yet: which sessions are gone is not known
    const auto sessions = written_.sessions.find(tool);
    if (!gone_.contains(tool)) {
        auto& gone = gone_[tool];
        if (sessions != written_.sessions.end()) {
            for (const auto& [session, rows] : sessions->second) {
                if (!present->second.contains(session))
                    gone.insert(session);
            }
        }
    }
    for (SessionID session : gone_[tool]) {
        ++usage.sessions;
        for (const Row& row : sessions->second.at(session)) {
            usage.tokens = Saturating::add(usage.tokens, row.tokens);
            usage.days[row.day] = Saturating::add(usage.days[row.day], row.tokens);
        }
    }
    if (auto first = written_.firstDays.find(tool); first != written_.firstDays.end()) {
        usage.firstDayStart = static_cast<double>(first->second.dayStart);
        usage.firstMonth = monthOf(zones_[first->second.zone], first->second.dayStart);
    }
    storedCache_[tool] = usage;
    return usage;
}

bool HistoryStore::forget() {
    storedCache_.clear();
    // Nothing to open, and no file to make, when none was ever written.
    if (db_ || occupied(path_))
        open();
    written_ = {};
    gone_.clear();
    upToDate_.clear();
    lastRecord_.reset();
    if (db_) {
        try {
            inTransaction(*db_, [&] {
                db_->execute("DELETE FROM session_days");
                db_->execute("DELETE FROM first_days");
            });
            db_->value("PRAGMA wal_checkpoint(TRUNCATE)");
        } catch (const std::exception&) {
            db_.reset();
        }
    }
    // Copies set aside earlier hold history too; and a file this store could not use is
    // removed, so that the next write starts a new one.
    const bool forgotten = db_ != nullptr;
    std::error_code error;
    const std::string prefix = path_.filename().native() + ".corrupt";
    for (const auto& entry : std::filesystem::directory_iterator(path_.parent_path(), error)) {
        if (entry.path().filename().native().starts_with(prefix))
            std::filesystem::remove(entry.path(), error);
    }
    if (forgotten)
        return true;
    bool removed = true;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(path_.native() + suffix, error);
        removed = removed && !error;
    }
    givenUp_ = false;
    return removed;
}

std::string HistoryStore::takeNotice() {
    return std::exchange(notice_, {});
}

std::vector<HistoryStore::Day> HistoryStore::days(const std::filesystem::path& path,
                                                  const std::string& from, const std::string& to) {
    std::vector<Day> result;
    if (!occupied(path))
        return result;
    SqliteDatabase db(path, SqliteDatabase::Mode::readOnly);
    db.execute("PRAGMA busy_timeout = " + std::to_string(lockWaitMilliseconds));
    const int version = userVersion(db);
    if (version == 0)
        return result;
    if (version > schemaVersion)
        throw std::runtime_error("it was written by a newer version of Kelvara");
    auto rows = db.prepare(
        "SELECT day, zone, tool, SUM(tokens), COUNT(*) FROM session_days"
        " WHERE (?1 = '' OR day >= ?1) AND (?2 = '' OR day <= ?2)"
        " GROUP BY day, zone, tool ORDER BY day, tool, zone");
    rows.bind(1, from).bind(2, to);
    while (rows.step()) {
        if (auto tool = ToolID::fromRawValue(rows.text(2)))
            result.push_back(
                Day{rows.text(0), rows.text(1), *tool, rows.integer(3), rows.integer(4)});
    }
    return result;
}

}  // namespace kelvara
