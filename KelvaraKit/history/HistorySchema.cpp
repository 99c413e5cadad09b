#include "HistorySchema.hpp"

#include <cstdlib>
#include <iterator>
#include <string>

#include "SqliteDatabase.hpp"

namespace kelvara {

namespace {

// Step i takes a file from version i to version i + 1.
constexpr const char* migrations[] = {
    // 0 -> 1: the first layout. Per tool, session and local day (its date, the zone it was
    // counted in and its first moment), the tokens; per tool, the first day with usage;
    // and the fingerprint of the home folder the file counts (meta 'home').
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE session_days(tool TEXT NOT NULL, session TEXT NOT NULL, day TEXT NOT NULL,"
    " zone TEXT NOT NULL, day_start INTEGER NOT NULL, tokens INTEGER NOT NULL,"
    " PRIMARY KEY (tool, session, day)) WITHOUT ROWID;"
    "CREATE TABLE first_days(tool TEXT PRIMARY KEY, day TEXT NOT NULL, zone TEXT NOT NULL,"
    " day_start INTEGER NOT NULL) WITHOUT ROWID;",
    // 1 -> 2: per stored day, what the logs held there at the last write (`seen`), so that
    // a later record tells what the logs gained from what they lost. A file of version 1
    // stored what the logs held.
    "ALTER TABLE session_days ADD COLUMN seen INTEGER NOT NULL DEFAULT 0;"
    "UPDATE session_days SET seen = tokens;",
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
            db.execute(migrations[step]);
            db.execute("PRAGMA user_version = " + std::to_string(step + 1));
        });
    }
}

}  // namespace kelvara
