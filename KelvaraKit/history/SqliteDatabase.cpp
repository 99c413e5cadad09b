/*
 * Wraps SQLite's C calls so that their failures arrive as SqliteError. A database object owns the
 * connection; the statements it prepares own their compiled SQL and borrow the connection for
 * error texts. A statement is bound, stepped and read in that order, and reset before it is bound
 * again.
 */
#include "SqliteDatabase.hpp"

#include <sqlite3.h>

#include <cstdio>

namespace kelvara {

namespace {

[[noreturn]] void fail(sqlite3* db, int code) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, becomes 5, SQLITE_BUSY, which
    // isBusy() knows.
    throw SqliteError(code & 0xff, message);
}

void check(sqlite3* db, int code) {
    if (code != SQLITE_OK)
        fail(db, code);
}

}  // namespace

bool SqliteError::isBusy() const {
    return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED;
}

bool SqliteError::isDamage() const {
    return code_ == SQLITE_CORRUPT || code_ == SQLITE_NOTADB;
}

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
    // When this throws, the destructor does not run; nothing leaks, as SQLite leaves the statement
    // null on failure.
    check(db_,
          sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr));
}

SqliteStatement::~SqliteStatement() noexcept {
    sqlite3_finalize(statement_);
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    check(db_, sqlite3_bind_int64(statement_, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT has SQLite copy the text, so the caller's may be gone before step().
    check(db_, sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT));
    return *this;
}

bool SqliteStatement::step() {
    int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    // Ends the failed run, so that the statement can be bound and stepped again.
    sqlite3_reset(statement_);
    fail(db_, code);
}

void SqliteStatement::run() {
    while (step()) {
    }
    reset();
}

void SqliteStatement::reset() {
    sqlite3_reset(statement_);
    // A reset alone keeps the old values; a parameter left unbound next time is now NULL.
    sqlite3_clear_bindings(statement_);
}

std::int64_t SqliteStatement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

std::string SqliteStatement::text(int column) const {
    // The text is asked for before its length, since this call may convert the value and change
    // its size. Using the length keeps embedded zero bytes.
    const auto* bytes = sqlite3_column_text(statement_, column);
    if (bytes == nullptr)
        return {};
    return std::string(reinterpret_cast<const char*>(bytes),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

SqliteDatabase::SqliteDatabase(const std::filesystem::path& path, Mode mode) {
    int flags = mode == Mode::readWriteCreate ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                              : SQLITE_OPEN_READONLY;
    // Without SQLite's own mutex, two threads must not use one connection at once.
    flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    std::string name = path.native();
    if (mode == Mode::immutable) {
        // A URI, so that `immutable` applies; its path's '%', '?' and '#' are escaped.
        std::string uri = "file:";
        for (char c : name) {
            if (c == '%' || c == '?' || c == '#') {
                char escaped[4];
                // '#' becomes "%23": three characters and the terminator fill the buffer.
                std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
                uri += escaped;
            } else {
                uri += c;
            }
        }
        name = uri + "?immutable=1";
        flags |= SQLITE_OPEN_URI;
    }
    int code = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (code != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails. Its message is copied
        // before the close frees it, and the close is done here because a throwing constructor
        // gets no destructor call.
        std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(code & 0xff, message);
    }
    sqlite3_extended_result_codes(db_, 0);
}

SqliteDatabase::~SqliteDatabase() noexcept {
    // Unlike sqlite3_close, this waits for statements still alive: the connection goes with the
    // last of them.
    sqlite3_close_v2(db_);
}

void SqliteDatabase::execute(std::string_view sql) {
    std::string text(sql);
    char* error = nullptr;
    int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (code != SQLITE_OK) {
        std::string message = error != nullptr ? error : sqlite3_errstr(code);
        sqlite3_free(error);
        throw SqliteError(code & 0xff, message);
    }
}

std::string SqliteDatabase::value(std::string_view sql) {
    SqliteStatement statement = prepare(sql);
    return statement.step() ? statement.text(0) : std::string();
}

void SqliteDatabase::rollBack() noexcept {
    // Nothing to undo when the transaction already ended (SQLite ends some on an error).
    if (sqlite3_get_autocommit(db_) == 0)
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool SqliteDatabase::isReadOnly() const {
    return sqlite3_db_readonly(db_, "main") == 1;
}

}  // namespace kelvara
