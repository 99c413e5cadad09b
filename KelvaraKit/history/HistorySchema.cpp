#include "HistorySchema.hpp"

#include <cstdlib>
#include <iterator>
#include <string>

#include "HistoryDaySums.hpp"
#include "SqliteDatabase.hpp"

namespace kelvara {

namespace {

// Step i takes a file from version i to version i + 1: its statements, then, where the
// new layout holds what SQL alone cannot work out, a function over the file.
struct Step {
    const char* statements;
    void (*then)(SqliteDatabase&) = nullptr;
};
const Step migrations[] = {
    // 0 -> 1: the first layout. Per tool, session and local day (its date, the zone it was
    // counted in and its first moment), the tokens; per tool, the first day with usage;
    // and the fingerprint of the home folder the file counts (meta 'home').
    {"CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
     "CREATE TABLE session_days(tool TEXT NOT NULL, session TEXT NOT NULL, day TEXT NOT NULL,"
     " zone TEXT NOT NULL, day_start INTEGER NOT NULL, tokens INTEGER NOT NULL,"
     " PRIMARY KEY (tool, session, day)) WITHOUT ROWID;"
     "CREATE TABLE first_days(tool TEXT PRIMARY KEY, day TEXT NOT NULL, zone TEXT NOT NULL,"
     " day_start INTEGER NOT NULL) WITHOUT ROWID;"},
    // 1 -> 2: per stored day, what the logs held there at the last write (`seen`), so that
    // a later record tells what the logs gained from what they lost. A file of version 1
    // stored what the logs held.
    {"ALTER TABLE session_days ADD COLUMN seen INTEGER NOT NULL DEFAULT 0;"
     "UPDATE session_days SET seen = tokens;"},
    // 2 -> 3: per tool and day, the sums of its rows (HistoryDaySums.hpp), so that a
    // record reads only the rows of the days that changed.
    {"CREATE TABLE day_sums(tool TEXT NOT NULL, day TEXT NOT NULL,"
     " fingerprint INTEGER NOT NULL, extra INTEGER NOT NULL,"
     " PRIMARY KEY (tool, day)) WITHOUT ROWID;",
     &HistoryDaySums::fill},
};

}  // namespace

int HistorySchema::version() {
    return static_cast<int>(std::size(migrations));
}

int HistorySchema::versionOf(SqliteDatabase& db) {
    return std::atoi(db.value("PRAGMA user_version").c_str());
}

void HistorySchema::migrate(SqliteDatabase& db, int from) {
    for (int step = from; step < version(); ++step) {
        db.inTransaction([&] {
            db.execute(migrations[step].statements);
            if (migrations[step].then != nullptr)
                migrations[step].then(db);
            db.execute("PRAGMA user_version = " + std::to_string(step + 1));
        });
    }
}

}  // namespace kelvara
