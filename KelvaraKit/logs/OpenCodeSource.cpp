/*
 * Reads token usage from the message table of a SQLite database and keeps a history of it in step
 * with the rows. A refresh compares the status of the database and its write-ahead log with the
 * last complete read, and only on a change asks for rows updated since the newest one seen. Each
 * row's JSON is decoded into at most one usage entry, and rows_ remembers what every row gave, so
 * that a repeated row adds nothing and a changed one replaces its old entry. Fewer rows in the
 * table than in rows_ mean a deletion, and everything is read again.
 */
#include "OpenCodeSource.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "JsonLine.hpp"
#include "Saturating.hpp"

namespace kelvara {

namespace {

namespace json = JsonLine::json;

// What a message row's data holds of the keys this source reads.
struct Message {
    // The strings are views into decoded text, so they have to be used before the next row is
    // decoded. Input, output and created must be present for a row to count; the plain integers
    // fall back to 0.
    std::optional<std::string_view> role;
    bool hasTokens = false;
    std::optional<std::int64_t> total, input, output;
    std::int64_t reasoning = 0, cacheRead = 0, cacheWrite = 0;
    std::optional<double> created;  // ms
    std::optional<std::string_view> model;
    std::optional<std::string_view> cwd;
};

std::optional<std::int64_t> tokens(json::value count) {
    auto value = JsonLine::integer(count);
    // A negative count becomes 0, while a value that is no integer stays empty, so that decode()
    // can tell a missing required count from a real zero.
    if (value)
        return std::max<std::int64_t>(0, *value);
    return std::nullopt;
}

bool decodeCache(json::value value, Message& message) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, json::value field) {
        if (key == "read") {
            message.cacheRead = tokens(field).value_or(0);
        } else if (key == "write") {
            message.cacheWrite = tokens(field).value_or(0);
        }
        return true;
    });
}

bool decodeTokens(json::value value, Message& message) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, json::value field) {
        if (key == "total") {
            message.total = tokens(field);
        } else if (key == "input") {
            message.input = tokens(field);
        } else if (key == "output") {
            message.output = tokens(field);
        } else if (key == "reasoning") {
            message.reasoning = tokens(field).value_or(0);
        } else if (key == "cache" && JsonLine::isObject(field)) {
            // The inner result is passed on, so a broken cache object makes the whole row unknown.
            return decodeCache(field, message);
        }
        return true;
    });
}

bool decodePath(json::value value, Message& message) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, json::value field) {
        if (key == "cwd")
            message.cwd = JsonLine::string(field);
        return true;
    });
}

bool decodeTime(json::value value, Message& message) {
    return JsonLine::forEachField(value, [&](JsonLine::Key key, json::value field) {
        if (key == "created")
            message.created = JsonLine::real(field);
        return true;
    });
}

// A row of another role is expected and passed over in silence; an unknown one leads to a notice.
enum class Row { other, usage, unknown };

Row decode(JsonLine::Parser& parser, std::string& padded, std::string_view data, Message& message) {
    // The parser is given text with padding bytes behind it, which SQLite's own buffer does not
    // promise, hence the copy. The view passed on covers the text alone. The buffer is reused from
    // row to row.
    padded.assign(data);
    padded.append(LogReader::padding, '\0');
    json::document document;
    json::object top;
    if (parser.iterate(std::string_view(padded.data(), data.size())).get(document) ||
        document.get_object().get(top)) {
        return Row::unknown;
    }
    // The keys may come in any order, so the role is judged only after the whole object has been
    // gone through.
    bool wellFormed = JsonLine::forEachField(top, [&](JsonLine::Key key, json::value value) {
        if (key == "role") {
            message.role = JsonLine::string(value);
        } else if (key == "tokens") {
            message.hasTokens = JsonLine::isObject(value);
            if (message.hasTokens)
                return decodeTokens(value, message);
        } else if (key == "time" && JsonLine::isObject(value)) {
            return decodeTime(value, message);
        } else if (key == "path" && JsonLine::isObject(value)) {
            return decodePath(value, message);
        } else if (key == "modelID") {
            message.model = JsonLine::string(value);
        }
        return true;
    });
    if (!wellFormed)
        return Row::unknown;
    // An empty role also differs from "assistant"; it makes the row unknown, whereas a role such
    // as "user" makes it other.
    if (message.role != "assistant")
        return message.role ? Row::other : Row::unknown;
    if (!message.hasTokens || !message.input || !message.output || !message.created)
        return Row::unknown;
    return Row::usage;
}

std::uint64_t idHash(std::string_view id) {
    return std::hash<std::string_view>{}(id);
}

// Inode, then size and modification time in nanoseconds: 1,700,000,000 s and 5 ns give
// 1,700,000,000,000,000,005. Empty when the file's status cannot be read.
std::optional<std::pair<std::uint64_t, std::pair<std::int64_t, std::int64_t>>> stampOf(
    const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(info.st_ino),
                     std::pair{static_cast<std::int64_t>(info.st_size),
                               static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                                   info.st_mtim.tv_nsec}};
}

}  // namespace

// Owns the database handle and its two statements, which are finalized before the handle is
// closed. SQLite ignores null in all three calls, so a half-opened connection can be destroyed
// too.
struct OpenCodeSource::Connection {
    ~Connection() {
        sqlite3_finalize(rows);
        sqlite3_finalize(count);
        sqlite3_close_v2(db);
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* rows = nullptr;
    sqlite3_stmt* count = nullptr;
    std::uint64_t inode = 0;  // of the file opened
    JsonLine::Parser json;
    std::string padded;
};

OpenCodeSource::OpenCodeSource(Variant variant, std::filesystem::path database, ReadMode mode)
    : variant_(variant), database_(std::move(database)), mode_(mode) {}

// Defaulted here, below the definition of Connection, because destroying the connection needs the
// complete type.
OpenCodeSource::~OpenCodeSource() = default;
OpenCodeSource::OpenCodeSource(OpenCodeSource&&) noexcept = default;
OpenCodeSource& OpenCodeSource::operator=(OpenCodeSource&&) noexcept = default;

bool OpenCodeSource::isInstalled() const {
    std::error_code error;
    // The folder is enough, the database need not exist yet. With the error code a failed query
    // gives false instead of throwing.
    return std::filesystem::is_directory(database_.parent_path(), error);
}

std::vector<std::string> OpenCodeSource::takeNotices() {
    return std::exchange(notices_, {});
}

void OpenCodeSource::notice(std::string_view what) {
    // One notice at most for each source, whichever cause comes first; takeNotices() does not
    // reset this.
    if (std::exchange(noticed_, true))
        return;
    notices_.push_back(std::string(tool().displayName()) + " wrote a " + std::string(what) +
                       " Kelvara does not understand: " + database_.string());
}

void OpenCodeSource::close() {
    connection_.reset();
}

bool OpenCodeSource::open() {
    auto connection = std::make_unique<Connection>();
    // Read-only: never written, never created. The write-ahead log and its index are those
    // the tool keeps; SQLite reads through them.
    if (sqlite3_open_v2(database_.c_str(), &connection->db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        return false;
    }
    // The tool writes while it streams: a short wait for its lock, then the next refresh.
    sqlite3_busy_timeout(connection->db, 100);
    // Preparing a statement also checks its table and columns, so a database of another layout
    // already fails here and not in the middle of a read.
    const char* rows =
        "SELECT id, session_id, time_updated, data FROM message WHERE time_updated >= ?1";
    const char* count = "SELECT count(*) FROM message";
    if (sqlite3_prepare_v2(connection->db, rows, -1, &connection->rows, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(connection->db, count, -1, &connection->count, nullptr) != SQLITE_OK) {
        // A database being made, or locked, may have its table next time; one that has the
        // tool's sessions but not their messages as this source reads them is of another
        // format.
        sqlite3_stmt* tables = nullptr;
        if (sqlite3_prepare_v2(connection->db,
                               "SELECT count(*) FROM sqlite_master WHERE name = 'session'", -1,
                               &tables, nullptr) == SQLITE_OK &&
            sqlite3_step(tables) == SQLITE_ROW && sqlite3_column_int64(tables, 0) > 0) {
            notice("database");
        }
        // tables is still null if its own prepare failed, which finalize accepts.
        sqlite3_finalize(tables);
        return false;
    }
    if (auto stamp = stampOf(database_.string()))
        connection->inode = stamp->first;
    connection_ = std::move(connection);
    return true;
}

// The history, rows_ and newestUpdate_ describe the same rows and have to be emptied together:
// with rows_ left as it was, rows read again would pass for known and give nothing.
void OpenCodeSource::startAfresh() {
    history_.removeIf([](const UsageEntry&) { return true; });
    history_.touchAll();
    rows_.clear();
    newestUpdate_ = -1;
}

bool OpenCodeSource::readRows(std::int64_t since, std::vector<UsageEntry>& batch) {
    sqlite3_stmt* rows = connection_->rows;
    sqlite3_reset(rows);
    sqlite3_bind_int64(rows, 1, since);
    ++queries_;
    std::int64_t newest = newestUpdate_;
    bool unknown = false;
    int step = SQLITE_ROW;
    std::size_t read = 0;
    while ((step = sqlite3_step(rows)) == SQLITE_ROW) {
        // A large database's read ends within a moment of being asked to stop (its owner is
        // going away); the rows given so far are forgotten, so that a later read would start
        // from the beginning rather than from a half.
        if (stop_ != nullptr && ++read % 1024 == 0 && stop_->requested()) {
            sqlite3_reset(rows);
            startAfresh();
            stop_->check();
        }
        // These pointers belong to SQLite and last only until the next step or reset. The length
        // of the data is asked for after its text, so that it counts the bytes of that text.
        const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
        const auto* session = reinterpret_cast<const char*>(sqlite3_column_text(rows, 1));
        const std::int64_t updated = sqlite3_column_int64(rows, 2);
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(rows, 3));
        const int dataLength = sqlite3_column_bytes(rows, 3);
        if (id == nullptr || session == nullptr || data == nullptr) {
            unknown = true;
            continue;
        }
        newest = std::max(newest, updated);
        Message message;
        const Row row =
            decode(connection_->json, connection_->padded,
                   std::string_view(data, static_cast<std::size_t>(dataLength)), message);
        std::optional<UsageEntry> entry;
        if (row == Row::unknown)
            unknown = true;
        if (row == Row::usage) {
            // Reasoning is counted as output: output 50 and reasoning 20 give 70. The row has a
            // single figure for cache writes, and all of it goes to cacheWrite5m.
            TokenCounts counts{.input = *message.input,
                               .cacheWrite5m = message.cacheWrite,
                               .cacheRead = message.cacheRead,
                               .output = Saturating::add(*message.output, message.reasoning)};
            // A total beyond the parts (none seen) is input of a kind not told apart.
            if (message.total && *message.total > counts.total())
                counts.input = Saturating::add(counts.input, *message.total - counts.total());
            if (counts.total() > 0) {
                // The row's milliseconds become seconds: 1,700,000,000,500 gives 1,700,000,000.5.
                entry = UsageEntry(*message.created / 1000, SessionID(session), counts,
                                   message.model ? ModelID(*message.model) : ModelID(),
                                   message.cwd ? ProjectID(*message.cwd) : ProjectID());
            }
        }
        connection_->json.done();
        // Rows without usage are entered as well, with an empty entry: the count of the table is
        // compared with the size of rows_, and such a row may give usage once it is updated.
        auto [found, isNew] = rows_.try_emplace(idHash(id), entry);
        if (!isNew) {
            if (found->second == entry)
                continue;
            // The row changed (its reply streamed on): what it gave before goes.
            if (found->second) {
                const UsageEntry old = *found->second;
                // Entries are compared by value, so it does not matter which of several equal ones
                // goes. Only one may go, since the others stand for other rows.
                if (auto inBatch = std::find(batch.begin(), batch.end(), old);
                    inBatch != batch.end()) {
                    batch.erase(inBatch);
                } else {
                    const UsageEntry* withdrawn = nullptr;
                    history_.removeIf([&](const UsageEntry& each) {
                        // The first equal entry is marked, and from then on only that one answers
                        // true.
                        if (withdrawn == nullptr && each == old)
                            withdrawn = &each;
                        return &each == withdrawn;
                    });
                }
            }
            found->second = entry;
        }
        if (entry)
            batch.push_back(*entry);
    }
    // Taken before the reset, a further call on the connection that may change the code.
    const int code = sqlite3_errcode(connection_->db);
    sqlite3_reset(rows);
    if (step != SQLITE_DONE) {
        // Busy or locked: what was read stays read, the rest comes next time.
        if (code != SQLITE_BUSY && code != SQLITE_LOCKED)
            notice("database");
        return false;
    }
    // Moved on only after a complete read. The query sets no order, so after a partial one older
    // rows may still be missing; the next read asks from the old time again, and rows_ sorts out
    // the repeats.
    newestUpdate_ = newest;
    if (unknown)
        notice("message");
    return true;
}

void OpenCodeSource::refresh() {
    if (mode_ == ReadMode::once && std::exchange(read_, true))
        return;
    // Costs two status queries when nothing changed.
    auto database = stampOf(database_.string());
    // Both stamps are taken before the read. A write that comes during it changes them, so the
    // next refresh looks again. Recent changes may be in the write-ahead log alone, which is why
    // it is compared too.
    auto log = stampOf(database_.string() + "-wal");
    if (!database) {
        close();
        seen_.reset();
        return;
    }
    const Stamp now{database->first, database->second.first, database->second.second};
    const Stamp logNow = log ? Stamp{log->first, log->second.first, log->second.second} : Stamp{};
    if (seen_ && *seen_ == std::pair{now, logNow})
        return;
    if (connection_ && connection_->inode != now.inode)
        close();  // another database renamed over it: read it afresh
    if (!connection_) {
        // seen_ is left as it was, so the next refresh tries again.
        if (!open())
            return;
        // Rows remembered from an earlier connection may not be in the file opened now.
        if (!rows_.empty())
            startAfresh();
    }
    std::vector<UsageEntry> batch;
    // Rows updated in the same millisecond as the newest read may have come after it.
    bool complete = readRows(newestUpdate_, batch);
    // Rows deleted (a session removed) show only in the count: then all is read again.
    sqlite3_stmt* count = connection_->count;
    sqlite3_reset(count);
    // With 10 rows known, one deleted and one added, rows_ holds 11 after the read and the table
    // 10. Rows added between the read and this count only make the count larger, which is no sign
    // of a deletion.
    if (complete && sqlite3_step(count) == SQLITE_ROW &&
        static_cast<std::size_t>(sqlite3_column_int64(count, 0)) < rows_.size()) {
        // Ends the count's read before the long one begins. The batch is emptied because the full
        // read gives its entries again.
        sqlite3_reset(count);
        batch.clear();
        startAfresh();
        complete = readRows(-1, batch);
    }
    sqlite3_reset(count);
    // Added even after a partial read: rows_ already lists these rows, so the next read would skip
    // them and their usage would be lost.
    history_.add(std::move(batch));
    // Unless the read stopped short (the tool held its lock): then it goes on next time.
    if (complete)
        seen_ = std::pair{now, logNow};
    if (mode_ == ReadMode::once) {
        // No further read will compare against the rows, so their memory is given back.
        rows_ = {};
        close();
    }
}

}  // namespace kelvara
