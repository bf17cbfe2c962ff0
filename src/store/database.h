// The one way into SQLite: a connection and its prepared statements held
// by RAII handles, values bound as parameters (SQL text is always fixed in
// the code, never built from input), and every failure returned as a value
// with a message. Nothing here throws.
//
// A Database and its statements belong to one thread at a time; Store
// serialises its users.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrelo {

// What kind of failure a store call met, so callers can tell a database
// that is only busy from one that is damaged.
enum class StoreFault {
    None,
    Busy,     // another connection held the lock longer than the busy time-out
    Damaged,  // not a database, or its contents are inconsistent
    Refused,  // the database is of a newer schema than this program knows
    Other,    // anything else (no permission, full disk, a broken rule)
};

// The outcome of a call that returns nothing else. `message` is GBK, for
// the log or a message box; empty exactly when ok().
struct StoreStatus {
    StoreFault fault = StoreFault::None;
    std::string message;

    bool ok() const { return fault == StoreFault::None; }
    explicit operator bool() const { return ok(); }
    static StoreStatus failure(StoreFault fault, std::string message) { return {fault, std::move(message)}; }
};

// A value, or why there is none.
template <class T>
struct StoreResult {
    T value{};
    StoreStatus status;

    StoreResult() = default;
    StoreResult(T v) : value(std::move(v)) {}             // NOLINT: a value converts to its result
    StoreResult(StoreStatus s) : status(std::move(s)) {}  // NOLINT: so does a failure

    bool ok() const { return status.ok(); }
    explicit operator bool() const { return ok(); }
    const std::string& message() const { return status.message; }
};

class Database;

// A prepared statement. Parameters are numbered from 1, columns from 0.
// A failed bind is remembered and reported by the next step.
class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, long long value);
    Statement& bindText(int index, std::string_view text);    // ASCII texts: ids, hashes, addresses
    Statement& bindBytes(int index, std::string_view bytes);  // GBK texts, paths, rows: kept byte for byte
    Statement& bindNull(int index);

    // Steps once: true with a row to read, false when done.
    StoreResult<bool> next();
    // Steps to the end (a statement that gives no rows).
    StoreStatus run();
    // Makes the statement ready to be bound and stepped again.
    void reset();

    long long integer(int column) const;
    std::string bytes(int column) const;
    bool isNull(int column) const;

private:
    friend class Database;
    Statement(sqlite3_stmt* statement, Database* database) : statement_(statement), database_(database) {}
    void noteBind(int code);

    sqlite3_stmt* statement_ = nullptr;
    Database* database_ = nullptr;
    int bindError_ = 0;
};

class Database {
public:
    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (creating when missing) the database file.
    StoreStatus open(const std::filesystem::path& file, int busyTimeoutMs);
    bool isOpen() const { return db_ != nullptr; }
    void close();

    // `sql` is a fixed text of the program (schema, pragmas), never input.
    StoreStatus execute(const char* sql);
    StoreResult<Statement> prepare(const char* sql);
    // The first column of the first row of a fixed query, as a number.
    StoreResult<long long> number(const char* sql);

    // True outside any transaction.
    bool autocommit() const;
    long long lastInsertId() const;

    // The failure of the last call on this connection, as a status.
    StoreStatus failure(int code) const;
    // Whether any call on this connection found the database damaged.
    bool damageSeen() const { return damageSeen_; }

private:
    sqlite3* db_ = nullptr;
    mutable bool damageSeen_ = false;
};

// A write transaction: BEGIN IMMEDIATE outside any transaction (so that it
// waits for other writers up front, within the busy time-out), a savepoint
// inside one. Rolled back unless commit() succeeded.
class Transaction {
public:
    explicit Transaction(Database& database);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Whether the transaction could be begun.
    const StoreStatus& status() const { return status_; }
    StoreStatus commit();

private:
    Database& database_;
    StoreStatus status_;
    bool outermost_ = false;
    bool open_ = false;
};

// A read transaction: what is read while it stands is one snapshot of the
// database. Ended (committed: nothing was written) when it goes.
class ReadSnapshot {
public:
    explicit ReadSnapshot(Database& database);
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

    // Whether the snapshot could be begun.
    const StoreStatus& status() const { return status_; }

private:
    Database& database_;
    StoreStatus status_;
};

}  // namespace kestrelo
