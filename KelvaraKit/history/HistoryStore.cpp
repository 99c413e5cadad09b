#include "HistoryStore.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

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

// Renames without replacing: an earlier copy set aside stays intact.
bool renameAside(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return !occupied(to) && std::rename(from.c_str(), to.c_str()) == 0;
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
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string target = path.native() + ".corrupt";
        if (attempt > 0)
            target += "." + std::to_string(attempt);
        if (occupied(target) || occupied(target + "-wal"))
            continue;
        if (!renameAside(path, target)) {
            if (occupied(target))
                continue;
            return std::nullopt;
        }
        if (occupied(wal))
            renameAside(wal, target + "-wal");
        return std::filesystem::path(target);
    }
    return std::nullopt;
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
    std::filesystem::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
        state = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            const passwd* user = getpwuid(getuid());
            home = user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "/";
        }
        state = std::filesystem::path(home) / ".local/state";
    }
    return state / "kelvara" / "history.sqlite3";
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
        given_up_ = true;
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
        given_up_ = true;
        notice_ =
            "The history of your usage was kept for another home folder; it is left as it is, "
            "and the figures come from the logs alone.";
        return;
    }
    load();
}

void HistoryStore::load() {
    Contents contents;
    auto rows =
        db_->prepare("SELECT tool, session, day, zone, day_start, tokens FROM session_days");
    while (rows.step()) {
        auto tool = ToolID::fromRawValue(rows.text(0));
        if (!tool)
            continue;
        contents.sessions[*tool][rows.text(1)][rows.text(2)] =
            StoredDay{rows.text(3), rows.integer(4), rows.integer(5)};
    }
    auto firsts = db_->prepare("SELECT tool, day, zone, day_start FROM first_days");
    while (firsts.step()) {
        if (auto tool = ToolID::fromRawValue(firsts.text(0)))
            contents.firstDays[*tool] = FirstDay{firsts.text(1), firsts.text(2), firsts.integer(3)};
    }
    written_ = std::move(contents);
}

void HistoryStore::open() {
    if (db_ || given_up_)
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
        given_up_ = true;
        notice_ = cannot;
        return;
    }
    try {
        Contents kept = std::move(written_);
        written_ = {};
        openFile();
        if (!db_)
            return;
        write(kept);
        written_ = std::move(kept);
    } catch (const std::exception& error) {
        db_.reset();
        given_up_ = true;
        notice_ = "Kelvara cannot keep a history of your usage (" + std::string(error.what()) +
                  "); the figures come from the logs alone.";
        return;
    }
    if (!aside->empty()) {
        notice_ = "The history of your usage could not be used (" + reason + "). It was kept as " +
                  aside->filename().native() + " and a new one was started.";
    }
}

// Writes the difference between what the file holds and `next` in one transaction.
void HistoryStore::write(const Contents& next) {
    auto upsert = db_->prepare(
        "INSERT INTO session_days(tool, session, day, zone, day_start, tokens)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (tool, session, day)"
        " DO UPDATE SET zone = excluded.zone, day_start = excluded.day_start,"
        " tokens = excluded.tokens");
    auto erase =
        db_->prepare("DELETE FROM session_days WHERE tool = ?1 AND session = ?2 AND day = ?3");
    auto eraseSession = db_->prepare("DELETE FROM session_days WHERE tool = ?1 AND session = ?2");
    auto first = db_->prepare(
        "INSERT OR REPLACE INTO first_days(tool, day, zone, day_start) VALUES (?1, ?2, ?3, ?4)");
    inTransaction(*db_, [&] {
        for (const auto& [tool, sessions] : next.sessions) {
            const auto known = written_.sessions.find(tool);
            for (const auto& [session, days] : sessions) {
                const SessionDays* before = nullptr;
                if (known != written_.sessions.end()) {
                    if (auto found = known->second.find(session); found != known->second.end())
                        before = &found->second;
                }
                if (before != nullptr && *before == days)
                    continue;
                for (const auto& [day, stored] : days) {
                    if (before != nullptr) {
                        if (auto found = before->find(day);
                            found != before->end() && found->second == stored) {
                            continue;
                        }
                    }
                    upsert.bind(1, tool.rawValue()).bind(2, session).bind(3, day);
                    upsert.bind(4, stored.zone).bind(5, stored.dayStart).bind(6, stored.tokens);
                    upsert.run();
                }
                if (before == nullptr)
                    continue;
                for (const auto& [day, stored] : *before) {
                    if (!days.contains(day)) {
                        erase.bind(1, tool.rawValue()).bind(2, session).bind(3, day);
                        erase.run();
                    }
                }
            }
        }
        // A session whose logs are there without a line that counts holds no days.
        for (const auto& [tool, sessions] : written_.sessions) {
            const auto now = next.sessions.find(tool);
            for (const auto& [session, days] : sessions) {
                if (now == next.sessions.end() || !now->second.contains(session)) {
                    eraseSession.bind(1, tool.rawValue()).bind(2, session);
                    eraseSession.run();
                }
            }
        }
        for (const auto& [tool, day] : next.firstDays) {
            if (auto found = written_.firstDays.find(tool);
                found != written_.firstDays.end() && found->second == day) {
                continue;
            }
            first.bind(1, tool.rawValue()).bind(2, day.day).bind(3, day.zone).bind(4, day.dayStart);
            first.run();
        }
    });
}

void HistoryStore::fail(const std::exception& error) {
    startOver(error.what());
}

bool HistoryStore::isDue(ToolID tool, double now) const {
    if (given_up_)
        return false;
    if (!present_.contains(tool) || !lastRecord_)
        return true;
    return now - *lastRecord_ >= writeInterval || now < *lastRecord_;
}

void HistoryStore::record(const std::vector<ToolDays>& tools, const std::string& zone, double now) {
    lastRecord_ = now;
    for (const auto& [tool, days, sessions] : tools) {
        auto& present = present_[tool];
        present.clear();
        for (const auto& day : days)
            present.insert(day.session.text());
        for (const auto& session : sessions)
            present.insert(session.text());
    }
    open();
    if (!db_)
        return;

    // A session whose logs are present is counted from them: its stored days are replaced.
    Contents next = written_;
    for (const auto& [tool, days, inLogs] : tools) {
        (void)inLogs;  // part of present_ already
        auto& sessions = next.sessions[tool];
        for (const auto& session : present_[tool])
            sessions.erase(session);
        std::optional<FirstDay> earliest;
        for (const auto& day : days) {
            const auto start = static_cast<std::int64_t>(std::llround(day.dayStart));
            sessions[day.session.text()][day.day] = StoredDay{zone, start, day.tokens};
            if (!earliest || start < earliest->dayStart)
                earliest = FirstDay{day.day, zone, start};
        }
        if (sessions.empty())
            next.sessions.erase(tool);
        if (auto found = next.firstDays.find(tool);
            earliest &&
            (found == next.firstDays.end() || earliest->dayStart < found->second.dayStart)) {
            next.firstDays[tool] = *earliest;
        }
    }
    if (next.sessions == written_.sessions && next.firstDays == written_.firstDays)
        return;
    for (int attempt = 0; attempt < 2 && db_; ++attempt) {
        try {
            write(next);
            written_ = std::move(next);
            return;
        } catch (const SqliteError& error) {
            if (error.isBusy())
                return;  // another Kelvara holds the file: the next write catches up
            fail(error);
        } catch (const std::exception& error) {
            fail(error);
        }
    }
}

StoredUsage HistoryStore::stored(ToolID tool) const {
    StoredUsage usage;
    auto present = present_.find(tool);
    if (present == present_.end())
        return usage;  // not read yet: which sessions are gone is not known
    if (auto sessions = written_.sessions.find(tool); sessions != written_.sessions.end()) {
        for (const auto& [session, days] : sessions->second) {
            if (present->second.contains(session))
                continue;
            ++usage.sessions;
            for (const auto& [day, stored] : days) {
                usage.tokens = Saturating::add(usage.tokens, stored.tokens);
                usage.days[day] = Saturating::add(usage.days[day], stored.tokens);
            }
        }
    }
    if (auto first = written_.firstDays.find(tool); first != written_.firstDays.end()) {
        usage.firstDayStart = static_cast<double>(first->second.dayStart);
        usage.firstMonth = monthOf(first->second.zone, first->second.dayStart);
    }
    return usage;
}

bool HistoryStore::forget() {
    // Nothing to open, and no file to make, when none was ever written.
    if (db_ || occupied(path_))
        open();
    written_ = {};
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
    given_up_ = false;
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
