/*
 * Wraps an SQLite connection, its statements and its transactions in handles that release them on
 * destruction, and turns result codes into StoreStatus values. A Statement keeps a pointer to the
 * Database that prepared it, so that Database must outlive its use. Its cycle is bind, step, read,
 * reset, with bind errors held back until the next step. Failed steps, executes and prepares go
 * through Database::failure, which also records damage.
 */
#include "store/database.h"

#include <sqlite3.h>

#include "support/gbk.h"

namespace kestrelo {

namespace {

// The low byte of an extended result code is its primary code, so variants fold together: 517
// (busy snapshot) is 2 * 256 + 5, and 5 is SQLITE_BUSY.
StoreFault faultOf(int code)
{
    switch (code & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return StoreFault::None;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return StoreFault::Busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return StoreFault::Damaged;
    default: return StoreFault::Other;
    }
}

std::string describe(int code, const char* detail)
{
    std::string text;
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: text = "数据库正被另一个程序使用，等待超时"; break;
    case SQLITE_CORRUPT: text = "数据库已损坏"; break;
    case SQLITE_NOTADB: text = "文件不是数据库"; break;
    case SQLITE_FULL: text = "磁盘已满"; break;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH: text = "无法写入数据库"; break;
    default: text = "数据库出错"; break;
    }
    const std::string own = detail != nullptr ? detail : sqlite3_errstr(code);
    return text + "（" + utf8ToGbk(own) + "）";
}

}  // namespace

// Statement

Statement::~Statement()
{
    if (statement_ != nullptr) {
        sqlite3_finalize(statement_);
    }
}

// Emptying the source leaves one owner, so the SQLite statement is finalised once; a pending bind
// error moves along.
Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      database_(std::exchange(other.database_, nullptr)),
      bindError_(std::exchange(other.bindError_, 0))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    // Without this check, self-assignment would finalise the statement and then keep the dead
    // pointer.
    if (this != &other) {
        if (statement_ != nullptr) {
            sqlite3_finalize(statement_);
        }
        statement_ = std::exchange(other.statement_, nullptr);
        database_ = std::exchange(other.database_, nullptr);
        bindError_ = std::exchange(other.bindError_, 0);
    }
    return *this;
}

void Statement::noteBind(int code)
{
    // Binds are chained, so the first error is kept and later calls cannot hide it.
    if (code != SQLITE_OK && bindError_ == 0) {
        bindError_ = code;
    }
}

Statement& Statement::bind(int index, long long value)
{
    noteBind(sqlite3_bind_int64(statement_, index, value));
    return *this;
}

Statement& Statement::bindText(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
    // before the step.
    noteBind(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bindBytes(int index, std::string_view bytes)
{
    // An empty blob is still a blob (a null pointer would bind NULL).
    static const char kNothing = 0;
    noteBind(sqlite3_bind_blob64(statement_, index, bytes.empty() ? &kNothing : bytes.data(), bytes.size(),
                                 SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bindNull(int index)
{
    noteBind(sqlite3_bind_null(statement_, index));
    return *this;
}

StoreResult<bool> Statement::next()
{
    // No detail is passed, as the connection's message may belong to another call by now. The
    // error stays until reset clears it.
    if (bindError_ != 0) {
        return StoreStatus::failure(faultOf(bindError_), describe(bindError_, nullptr));
    }
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) {
        return true;
    }
    if (code == SQLITE_DONE) {
        return false;
    }
    return database_->failure(code);
}

// Both ways out reset the statement for new bindings; next has already built the failure message
// by then.
StoreStatus Statement::run()
{
    for (;;) {
        StoreResult<bool> row = next();
        if (!row) {
            reset();
            return row.status;
        }
        if (!row.value) {
            reset();
            return {};
        }
    }
}

void Statement::reset()
{
    // The result is ignored because it repeats the last step's error. Clearing the bindings makes
    // parameters that are not bound again NULL, so no value carries over.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    bindError_ = 0;
}

long long Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Statement::bytes(int column) const
{
    // The pointer is fetched before the size, so the size describes that same form of the value.
    // NULL and an empty blob both give a null pointer and read as an empty string; isNull tells
    // them apart.
    const void* data = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return data != nullptr ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
                           : std::string();
}

bool Statement::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

// Database

Database::~Database() { close(); }

StoreStatus Database::open(const std::filesystem::path& file, int busyTimeoutMs)
{
    close();
    sqlite3* db = nullptr;
    // No mutex of SQLite's own: Store serialises every use of a connection.
    const int code =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        // A failed open can still hand back a handle, so its message is read before the handle is
        // closed.
        std::string message = describe(code, db != nullptr ? sqlite3_errmsg(db) : nullptr);
        sqlite3_close_v2(db);
        return StoreStatus::failure(faultOf(code), std::move(message));
    }
    db_ = db;
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busyTimeoutMs);
    return {};
}

void Database::close()
{
    if (db_ != nullptr) {
        // Statements are finalised by their owners first; close_v2 waits
        // for any that are not.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

StoreStatus Database::execute(const char* sql)
{
    const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return code == SQLITE_OK ? StoreStatus{} : failure(code);
}

StoreResult<Statement> Database::prepare(const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    const int code = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    if (code != SQLITE_OK) {
        sqlite3_finalize(statement);
        return failure(code);
    }
    return Statement(statement, this);
}

StoreResult<long long> Database::number(const char* sql)
{
    StoreResult<Statement> statement = prepare(sql);
    if (!statement) {
        return statement.status;
    }
    StoreResult<bool> row = statement.value.next();
    if (!row) {
        return row.status;
    }
    return row.value ? statement.value.integer(0) : 0;
}

bool Database::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

long long Database::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

StoreStatus Database::failure(int code) const
{
    // Once set, the flag stays set through later successful calls; it is mutable because this
    // method is const.
    if (faultOf(code) == StoreFault::Damaged) {
        damageSeen_ = true;
    }
    return StoreStatus::failure(faultOf(code), describe(code, db_ != nullptr ? sqlite3_errmsg(db_) : nullptr));
}

// Transaction

ReadSnapshot::ReadSnapshot(Database& database) : database_(database), status_(database_.execute("BEGIN")) {}

ReadSnapshot::~ReadSnapshot()
{
    // If BEGIN failed because a transaction was already running, a COMMIT here would end that
    // outer one.
    if (status_.ok()) {
        database_.execute("COMMIT");
    }
}

Transaction::Transaction(Database& database) : database_(database)
{
    // Asked first, because BEGIN itself turns autocommit off.
    outermost_ = database_.autocommit();
    status_ = database_.execute(outermost_ ? "BEGIN IMMEDIATE" : "SAVEPOINT nested");
    open_ = status_.ok();
}

Transaction::~Transaction()
{
    if (open_) {
        if (outermost_) {
            database_.execute("ROLLBACK");
        } else {
            // ROLLBACK TO undoes the changes but leaves the savepoint standing; RELEASE removes
            // it. With several levels the name means the innermost one.
            database_.execute("ROLLBACK TO nested");
            database_.execute("RELEASE nested");
        }
    }
}

StoreStatus Transaction::commit()
{
    if (!open_) {
        return status_.ok() ? StoreStatus::failure(StoreFault::Other, "数据库出错（事务已结束）") : status_;
    }
    StoreStatus done = database_.execute(outermost_ ? "COMMIT" : "RELEASE nested");
    // After a failed commit open_ stays true, so the caller may try again and the destructor
    // otherwise rolls back.
    if (done.ok()) {
        open_ = false;
    }
    return done;
}

}  // namespace kestrelo
