#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvara {

// A failed SQLite call: its primary result code (SQLITE_BUSY, SQLITE_CORRUPT, ...) and text.
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }
    // Another connection holds the lock: worth trying again later, not a fault of the file.
    bool isBusy() const;
    // SQLite found the file damaged, or not a database: the only faults that are the
    // file's own (a full disk, a read-only file or folder, a lock, a file that cannot be
    // opened now are not).
    bool isDamage() const;

private:
    int code_;
};

// One prepared statement; its parameters count from 1, its columns from 0.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, std::string_view sql);
    ~SqliteStatement() noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, std::string_view text);
    // Runs to the next row: true when there is one, false when done.
    bool step();
    // Runs to the end and resets, for statements that return no rows.
    void run();
    void reset();

    std::int64_t integer(int column) const;
    std::string text(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// A connection to one database file.
class SqliteDatabase {
public:
    // Every mode refuses a link at `path`. `immutable` reads without taking locks or
    // looking at a write-ahead log (for a file that is locked or on a read-only mount: it
    // reads what the file itself holds).
    enum class Mode { readWriteCreate, readOnly, immutable };

    SqliteDatabase(const std::filesystem::path& path, Mode mode);  // throws SqliteError
    ~SqliteDatabase() noexcept;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    void execute(std::string_view sql);
    SqliteStatement prepare(std::string_view sql) { return SqliteStatement(db_, sql); }
    // The first column of the first row of `sql`, as text ("" when there is no row).
    std::string value(std::string_view sql);
    // The file opened, but may not be written (its permissions).
    bool isReadOnly() const;

    // Runs `steps` in one write transaction (BEGIN IMMEDIATE): committed when they
    // return, rolled back when they throw (and the exception passed on).
    template <typename Steps>
    void inTransaction(Steps steps) {
        execute("BEGIN IMMEDIATE");
        try {
            steps();
            execute("COMMIT");
        } catch (...) {
            rollBack();
            throw;
        }
    }

private:
    void rollBack() noexcept;

    sqlite3* db_ = nullptr;
};

}  // namespace kelvara
