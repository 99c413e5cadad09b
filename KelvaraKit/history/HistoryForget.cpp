#include "HistoryStore.hpp"

#include "HistoryFile.hpp"
#include "SqliteDatabase.hpp"

namespace kelvara {

// Forgetting: every stored day goes, from the file and from the copies set aside.

bool HistoryStore::forget() {
    // Nothing to open, and no file to make, when none was ever written.
    if (db_ || HistoryFile::occupied(path_))
        open(0);
    extras_.clear();
    firstDays_.clear();
    lastRecord_.reset();
    writtenAt_ = 0;
    if (db_ && access_ != Access::readWrite) {
        db_.reset();
        access_ = Access::none;
    }
    if (db_) {
        try {
            db_->inTransaction([&] {
                db_->execute("DELETE FROM session_days");
                db_->execute("DELETE FROM first_days");
                db_->execute("DELETE FROM day_sums");
                db_->execute(
                    "DELETE FROM meta WHERE key LIKE 'extra_sessions/%' OR key = 'written_at'");
            });
            db_->value("PRAGMA wal_checkpoint(TRUNCATE)");
        } catch (const std::exception&) {
            db_.reset();
            access_ = Access::none;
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
    toldCannotWrite_ = false;
    return removed;
}

}  // namespace kelvara
