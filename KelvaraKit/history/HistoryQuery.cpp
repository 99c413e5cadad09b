#include "HistoryStore.hpp"

#include "HistoryFile.hpp"
#include "HistorySchema.hpp"
#include "SqliteDatabase.hpp"

namespace kelvara {

// The CLI's query: the stored days, read without changing the file.

std::vector<HistoryStore::Day> HistoryStore::days(const std::filesystem::path& path,
                                                  const std::string& from, const std::string& to) {
    std::vector<Day> result;
    if (!HistoryFile::occupied(path))
        return result;
    SqliteDatabase db(path, SqliteDatabase::Mode::readOnly);
    db.execute("PRAGMA busy_timeout = " + std::to_string(lockWaitMilliseconds));
    const int version = HistorySchema::versionOf(db);
    if (version == 0)
        return result;
    if (version > HistorySchema::version())
        throw std::runtime_error("it was written by a newer version of Kelvara");
    // A row without tokens whose day the logs hold is a copy the history counts in the
    // session that held it first (see HistoryStore.hpp): not a session of that day.
    const std::string sessions = version >= 2 ? "SUM(NOT (tokens = 0 AND seen > 0))" : "COUNT(*)";
    auto rows = db.prepare("SELECT day, zone, tool, SUM(tokens), " + sessions +
                           " FROM session_days"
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
