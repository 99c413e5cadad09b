#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kelvara {

class SqliteDatabase;

// Per tool and day, what the file's rows of that day add up to (table day_sums): a
// fingerprint of what the logs held there at the last write (the sum of a mark of each
// row's session and `seen`, where the logs held something) and the history's extra over
// the logs (the sum of `tokens - seen`). A record compares the logs' own fingerprints with
// these, day by day, and looks at the rows of the days that differ alone; the figures
// come from these sums without reading a row.
namespace HistoryDaySums {

// The mark of one session's day as the logs held it: 64 bits of a fixed hash (the same
// on every machine and in every version, as it is stored).
std::uint64_t mark(std::string_view session, std::int64_t seen);
struct Sum {
    std::uint64_t fingerprint = 0;
    std::int64_t extra = 0;
};
// One tool's sums, by date, and its extra sessions: those the history counts that the logs
// do not, less those the logs count that it does not (meta 'extra_sessions/TOOL').
struct Sums {
    std::map<std::string, Sum> days;
    std::int64_t sessions = 0;
};
// As the file keeps them.
Sums read(SqliteDatabase& db, std::string_view tool);
// Worked out from the rows (`seenColumn`: "seen", or "tokens" for a file of version 1).
Sums sum(SqliteDatabase& db, std::string_view tool, const std::string& seenColumn);
// Fills day_sums and the extra sessions from session_days, for a file whose rows were
// written before the sums were kept.
void fill(SqliteDatabase& db);

}  // namespace HistoryDaySums

}  // namespace kelvara
