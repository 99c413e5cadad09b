#include "HistoryStore.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "HistoryFile.hpp"
#include "HistoryNotices.hpp"
#include "HistorySchema.hpp"
#include "HomeFingerprint.hpp"
#include "SqliteDatabase.hpp"

namespace kelvara {

namespace {

// A file whose contents SQLite cannot use although it opens.
class UnusableFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

HistoryStore::HistoryStore(std::filesystem::path path, const std::filesystem::path& home)
    : path_(std::move(path)), home_(homeFingerprint(home)) {}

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
    const int version = HistorySchema::versionOf(*db_);
    if (version > HistorySchema::version()) {
        db_.reset();
        givenUp_ = true;
        notice_ = HistoryNotice::newerVersion();
        return;
    }
    if (db_->isReadOnly()) {
        // Keep what it holds: it goes into the new file that replaces it.
        if (version == HistorySchema::version())
            load();
        throw UnusableFile("the file may not be written");
    }
    db_->value("PRAGMA journal_mode = WAL");
    // Forgotten days are overwritten, not left in free pages of the file.
    db_->execute("PRAGMA secure_delete = ON");
    HistorySchema::migrate(*db_, version);
    std::string owner = db_->value("SELECT value FROM meta WHERE key = 'home'");
    if (owner.empty()) {
        db_->prepare("INSERT INTO meta(key, value) VALUES ('home', ?1)").bind(1, home_).run();
    } else if (owner != home_) {
        db_.reset();
        givenUp_ = true;
        notice_ = HistoryNotice::anotherHome();
        return;
    }
    load();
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
    auto aside = HistoryFile::setAside(path_);
    if (!aside) {
        givenUp_ = true;
        notice_ = HistoryNotice::cannotKeep(reason);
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
        notice_ = HistoryNotice::cannotKeep(error.what());
        return;
    }
    if (!aside->empty()) {
        notice_ = HistoryNotice::setAside(reason, aside->filename().native());
    }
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
    noteGone(tools);
}

std::string HistoryStore::takeNotice() {
    return std::exchange(notice_, {});
}

}  // namespace kelvara
