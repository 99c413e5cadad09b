#include "HistoryStore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Folders.hpp"
#include "HistoryFile.hpp"
#include "HistoryNotices.hpp"
#include "HistorySchema.hpp"
#include "HomeFingerprint.hpp"
#include "SqliteDatabase.hpp"

namespace kelvara {

namespace {

// What is at the history's name is not a database at all (a folder, a FIFO): it is set
// aside like a damaged file.
class NotAFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file is not to be used, and left as it is (a newer version's, another home's, a
// link): the reason is the notice.
class LeftAlone : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

HistoryStore::HistoryStore(std::filesystem::path path, const std::filesystem::path& home)
    : path_(std::move(path)),
      home_(homeFingerprint(home)),
      legacyHome_(literalHomeFingerprint(home)) {}

// Defined here because the header only declares SqliteDatabase, and deleting db_ needs the
// complete type.
HistoryStore::~HistoryStore() noexcept = default;

std::filesystem::path HistoryStore::defaultPath() {
    return Folders::kelvaraState() / "history.sqlite3";
}

// Opens the file to write it; throws SqliteError when SQLite cannot (damaged, or not now),
// NotAFile, LeftAlone, or a plain runtime_error when the folder is unfit.
void HistoryStore::openFile() {
    // A folder others may change is not written (they could put a link or a file of
    // theirs in the file's place); what the file holds is still read, without a link.
    if (std::string unfit = HistoryFile::prepareFolder(path_); !unfit.empty())
        throw std::runtime_error(unfit);
    switch (HistoryFile::kindOf(path_)) {
        case HistoryFile::Kind::link:
            throw LeftAlone(HistoryNotice::cannotKeep("its file is a link"));
        case HistoryFile::Kind::other:
            throw NotAFile("it is not a file");
        case HistoryFile::Kind::none:
            if (!HistoryFile::createPrivate(path_))
                throw SqliteError(14 /* SQLITE_CANTOPEN */, std::strerror(errno));
            break;
        case HistoryFile::Kind::regular:
            break;
    }
    // Asked before SQLite opens it: a connection that could only read would make the
    // write-ahead log's index with the file's present permissions.
    if (::faccessat(AT_FDCWD, path_.c_str(), R_OK | W_OK, AT_EACCESS) != 0 ||
        ::faccessat(AT_FDCWD, path_.has_parent_path() ? path_.parent_path().c_str() : ".",
                    W_OK | X_OK, AT_EACCESS) != 0)
        throw SqliteError(8 /* SQLITE_READONLY */, std::string("the file may not be written (") +
                                                       std::strerror(errno) + ")");
    db_ = std::make_unique<SqliteDatabase>(path_, SqliteDatabase::Mode::readWriteCreate);
    db_->execute("PRAGMA busy_timeout = " + std::to_string(lockWaitMilliseconds));
    // The first statement that reads the file: one that is not a database fails here, and
    // one SQLite finds damaged is set aside before anything is added to it.
    if (std::string check = db_->value("PRAGMA quick_check"); check != "ok")
        throw SqliteError(11 /* SQLITE_CORRUPT */, "the file is damaged (" + check + ")");
    const int version = HistorySchema::versionOf(*db_);
    if (version > HistorySchema::version())
        throw LeftAlone(HistoryNotice::newerVersion());
    if (db_->isReadOnly())
        throw SqliteError(8 /* SQLITE_READONLY */, "the file may not be written");
    db_->value("PRAGMA journal_mode = WAL");
    // Forgotten days are overwritten, not left in free pages of the file.
    db_->execute("PRAGMA secure_delete = ON");
    db_->execute("PRAGMA cache_size = -32768");
    // In WAL mode a commit survives a crash of the process without a sync (a power cut
    // may take the last minute written); a write a minute is not worth a flush each.
    db_->execute("PRAGMA synchronous = NORMAL");
    HistorySchema::migrate(*db_, version);
    const std::string owner = db_->value("SELECT value FROM meta WHERE key = 'home'");
    if (owner.empty() || (owner == legacyHome_ && owner != home_)) {
        db_->prepare("INSERT OR REPLACE INTO meta(key, value) VALUES ('home', ?1)")
            .bind(1, home_)
            .run();
    } else if (owner != home_) {
        throw LeftAlone(HistoryNotice::anotherHome());
    }
    loadMeta();
    access_ = Access::readWrite;
}

// Opens the file to read what it holds when it cannot be written now; false when even
// that fails (then the figures come from the logs alone, and it is tried again later).
bool HistoryStore::openToRead() {
    db_.reset();
    // Without locks and without the write-ahead log, which hold nothing once the last
    // writer closed the file: a read-only connection would make the log's index with the
    // file's present permissions, and leave it unwritable after them.
    for (auto mode : {SqliteDatabase::Mode::immutable}) {
        try {
            if (HistoryFile::kindOf(path_) != HistoryFile::Kind::regular)
                return false;
            auto db = std::make_unique<SqliteDatabase>(path_, mode);
            const int version = HistorySchema::versionOf(*db);
            if (version == 0 || version > HistorySchema::version())
                return false;
            const std::string owner = db->value("SELECT value FROM meta WHERE key = 'home'");
            if (owner != home_ && owner != legacyHome_)
                return false;
            db_ = std::move(db);
            loadMeta();
            access_ = Access::readOnly;
            return true;
        } catch (const std::exception&) {
            db_.reset();
        }
    }
    return false;
}

void HistoryStore::open(double now) {
    if (givenUp_)
        return;
    if (access_ == Access::readWrite)
        return;
    // A file that could only be read may be writable again (space freed, the lock gone).
    db_.reset();
    access_ = Access::none;
    try {
        openFile();
        return;
    } catch (const SqliteError& error) {
        db_.reset();
        if (error.isDamage()) {
            startOver(error.what(), now);
            return;
        }
        // Another Kelvara writing is no news: the next write catches up.
        if (!error.isBusy())
            cannotWrite(error.what());
    } catch (const NotAFile& error) {
        db_.reset();
        startOver(error.what(), now);
        return;
    } catch (const LeftAlone& error) {
        db_.reset();
        givenUp_ = true;
        notice_ = error.what();
        return;
    } catch (const std::exception& error) {
        db_.reset();
        cannotWrite(error.what());
    }
    openToRead();
}

void HistoryStore::cannotWrite(const std::string& reason) {
    if (toldCannotWrite_)
        return;
    toldCannotWrite_ = true;
    notice_ = HistoryFile::occupied(path_) ? HistoryNotice::cannotWrite(reason)
                                           : HistoryNotice::cannotKeep(reason);
}

void HistoryStore::startOver(const std::string& reason, double now) {
    (void)now;
    db_.reset();
    access_ = Access::none;
    extras_.clear();
    firstDays_.clear();
    auto aside = HistoryFile::setAside(path_);
    if (!aside) {
        givenUp_ = true;
        notice_ = HistoryNotice::cannotKeep(reason);
        return;
    }
    try {
        openFile();
    } catch (const LeftAlone& error) {
        db_.reset();
        givenUp_ = true;
        notice_ = error.what();
        return;
    } catch (const std::exception& error) {
        db_.reset();
        access_ = Access::none;
        givenUp_ = true;
        notice_ = HistoryNotice::cannotKeep(error.what());
        return;
    }
    if (!aside->empty())
        notice_ = HistoryNotice::setAside(reason, aside->filename().native());
}

bool HistoryStore::isDue(ToolID tool, double now) const {
    if (givenUp_)
        return false;
    if (!extras_.contains(tool) || !lastRecord_)
        return true;
    return now - *lastRecord_ >= writeInterval || now < *lastRecord_;
}

bool HistoryStore::wantsEverySession(ToolID tool) const {
    auto extra = extras_.find(tool);
    return extra == extras_.end() || !extra->second.counted || extra->second.holdsBack ||
           access_ != Access::readWrite;
}

void HistoryStore::record(const std::vector<ToolDays>& tools, const Calendar& calendar,
                          double now) {
    lastRecord_ = now;
    open(now);
    for (int attempt = 0; attempt < 2 && db_; ++attempt) {
        try {
            if (access_ != Access::readWrite) {
                for (const auto& tool : tools)
                    merge(tool, calendar, now);
                return;
            }
            bool wrote = false;
            try {
                db_->inTransaction([&] {
                    for (const auto& tool : tools)
                        merge(tool, calendar, now);
                    if (now > writtenAt_ || writtenAt_ - now >= 7 * 86400) {
                        char text[32];
                        std::snprintf(text, sizeof text, "%.3f", now);
                        db_->prepare(
                               "INSERT OR REPLACE INTO meta(key, value) VALUES ('written_at', "
                               "?1)")
                            .bind(1, std::string_view(text))
                            .run();
                    }
                });
                wrote = true;
            } catch (const SqliteError& error) {
                if (error.isDamage())
                    throw;
                // Not written now (a full disk, a lock): the figures include what was
                // worked out, and the next write starts from the file again.
                for (auto& [tool, extra] : extras_)
                    extra.counted = false;
                if (!error.isBusy()) {
                    cannotWrite(error.what());
                    db_.reset();
                    access_ = Access::none;
                }
                return;
            }
            if (wrote && (now > writtenAt_ || writtenAt_ - now >= 7 * 86400))
                writtenAt_ = now;
            toldCannotWrite_ = false;
            return;
        } catch (const SqliteError& error) {
            if (!error.isDamage()) {
                // Reading failed (a lock held throughout): what was known stands.
                for (auto& [tool, extra] : extras_)
                    extra.counted = false;
                return;
            }
            startOver(error.what(), now);
        }
    }
}

std::string HistoryStore::takeNotice() {
    return std::exchange(notice_, {});
}

}  // namespace kelvara
