#pragma once

namespace kelvara {

class SqliteDatabase;

// The layout of the history file and the steps that bring a file written by an older
// Kelvara up to it. A file's version is its `PRAGMA user_version`: 0 for a new file.
//
// To change the layout, append a step to `migrations` in HistorySchema.cpp: `version`
// follows, and a file is brought up to date one step at a time, each step in its own
// transaction, so that a file is always at one version or the next.
namespace HistorySchema {

// The version this build writes.
int version();
// The version of the open file `db` (0 for an empty file).
int versionOf(SqliteDatabase& db);
// Brings `db` from `from` (at most version()) to version(). Throws SqliteError; a step
// that fails leaves the file at the version before it.
void migrate(SqliteDatabase& db, int from);

}  // namespace HistorySchema

}  // namespace kelvara
