#include "store/store.h"

#include <unistd.h>

#include <array>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "support/gbk.h"
#include "support/numbers.h"
#include "support/system_reason.h"

namespace kestrelo {

namespace fs = std::filesystem;

namespace {

// One entry per version: the statements that bring version N to N + 1.
// A released entry is never changed; a new version appends one.
constexpr std::array<const char*, Store::kSchemaVersion> kMigrations = {
    // 0 -> 1
    R"sql(
CREATE TABLE session(
    id INTEGER PRIMARY KEY,
    boot TEXT NOT NULL,
    pid INTEGER NOT NULL,
    started INTEGER NOT NULL,
    opened INTEGER NOT NULL);

-- Run ids are never reused: a process still holding the id of a run
-- discarded since cannot write into a later one.
CREATE TABLE run(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    list_path BLOB NOT NULL,
    package_path BLOB NOT NULL,
    total INTEGER NOT NULL,
    started INTEGER NOT NULL,
    finished INTEGER);
CREATE UNIQUE INDEX run_unfinished ON run(list_path, package_path) WHERE finished IS NULL;

CREATE TABLE run_row(
    run INTEGER NOT NULL REFERENCES run(id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    item_id TEXT NOT NULL,
    list_line BLOB NOT NULL,
    row_text BLOB NOT NULL,
    PRIMARY KEY(run, position)) WITHOUT ROWID;

CREATE TABLE run_picture(
    run INTEGER NOT NULL,
    position INTEGER NOT NULL,
    sequence INTEGER NOT NULL,
    file BLOB NOT NULL,
    PRIMARY KEY(run, position, sequence),
    FOREIGN KEY(run, position) REFERENCES run_row(run, position) ON DELETE CASCADE) WITHOUT ROWID;

CREATE TABLE picture(
    address TEXT PRIMARY KEY,
    file BLOB NOT NULL,
    size INTEGER NOT NULL,
    hash TEXT NOT NULL,
    stored INTEGER NOT NULL) WITHOUT ROWID;

CREATE TABLE packaged(
    id INTEGER PRIMARY KEY,
    item_id TEXT NOT NULL,
    shop TEXT NOT NULL,
    title BLOB NOT NULL,
    price TEXT NOT NULL,
    stock TEXT NOT NULL,
    sku_hash TEXT NOT NULL,
    description_hash TEXT NOT NULL,
    package_path BLOB NOT NULL,
    packaged_at INTEGER NOT NULL);
CREATE INDEX packaged_time ON packaged(packaged_at);
CREATE INDEX packaged_shop ON packaged(shop, packaged_at);

CREATE TABLE item(
    item_id TEXT PRIMARY KEY,
    shop TEXT NOT NULL,
    last INTEGER NOT NULL REFERENCES packaged(id)) WITHOUT ROWID;
-- With the key beside it, a shop's items and their last packagings are
-- read from this index alone.
CREATE INDEX item_shop ON item(shop, last);
)sql",
    // 1 -> 2
    R"sql(
-- The shop an item was last collected from (by a crawl of the shop or of
-- one of its categories), by its key: the catalogue takes an item's shop
-- from here when the item is packaged.
CREATE TABLE collected(
    item_id TEXT PRIMARY KEY,
    shop TEXT NOT NULL,
    collected_at INTEGER NOT NULL) WITHOUT ROWID;

-- What a finished row enters the catalogue with, so that the rows a
-- continued run takes over are recorded like the others.
ALTER TABLE run_row ADD COLUMN title BLOB NOT NULL DEFAULT x'';
ALTER TABLE run_row ADD COLUMN price TEXT NOT NULL DEFAULT '';
ALTER TABLE run_row ADD COLUMN stock TEXT NOT NULL DEFAULT '';
ALTER TABLE run_row ADD COLUMN sku_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE run_row ADD COLUMN description_hash TEXT NOT NULL DEFAULT '';
)sql",
};

std::string shown(const fs::path& path) { return utf8ToGbk(path.string()); }

std::string readSmallFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string bootId()
{
    std::string id = readSmallFile("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) {
        id.pop_back();
    }
    return id;
}

// The start time of a process (clock ticks since boot), -1 when it does
// not run (or has ended and waits to be reaped). Together with the boot it
// tells a process from a later one that got the same id.
long long processStart(long long pid)
{
    const std::string stat = readSmallFile(("/proc/" + std::to_string(pid) + "/stat").c_str());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // Fields after the command: state is field 3, starttime field 22.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int number = 3; number <= 22; ++number) {
        if (!(fields >> field)) {
            return -1;
        }
        if (number == 3 && (field == "Z" || field == "X")) {
            return -1;
        }
    }
    const std::optional<long long> start = readWholeNumber(field, 0, std::numeric_limits<long long>::max());
    return start.value_or(-1);
}

long long now() { return static_cast<long long>(std::time(nullptr)); }

std::string asideSuffix()
{
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, ".damaged-%Y%m%d-%H%M%S", &local);
    return text;
}

// Moves a damaged database (and its log) out of the way. Returns where it
// went, or empty with `error` set.
fs::path setAside(const fs::path& file, std::error_code& error)
{
    fs::path aside = file;
    aside += asideSuffix();
    for (int n = 2; fs::exists(aside, error) && n < 1000; ++n) {
        aside = file;
        aside += asideSuffix() + "-" + std::to_string(n);
    }
    fs::rename(file, aside, error);
    if (error) {
        return {};
    }
    std::error_code ignored;
    fs::path log = file;
    log += "-wal";
    if (fs::exists(log, ignored)) {
        fs::path asideLog = aside;
        asideLog += "-wal";
        fs::rename(log, asideLog, ignored);
    }
    fs::path shared = file;
    shared += "-shm";
    fs::remove(shared, ignored);
    return aside;
}

StoreStatus integrityCheck(Database& db)
{
    // The quick check reads every page and its structure (what a crash or a
    // failing disk spoils) but does not match indexes against their tables,
    // which makes it several times faster on a large catalogue.
    StoreResult<Statement> check = db.prepare("PRAGMA quick_check(20)");
    if (!check) {
        return check.status;
    }
    std::string problems;
    for (;;) {
        StoreResult<bool> row = check.value.next();
        if (!row) {
            return row.status;
        }
        if (!row.value) {
            break;
        }
        const std::string line = check.value.bytes(0);
        if (line != "ok") {
            problems += (problems.empty() ? "" : "; ") + line;
        }
    }
    if (problems.empty()) {
        return {};
    }
    return StoreStatus::failure(StoreFault::Damaged, "数据库已损坏（" + utf8ToGbk(problems) + "）");
}

// The marks of the opens of this process that are open now, by database
// file: a mark of this process that is not among them was left by a store
// that closed after meeting damage.
std::mutex openMarksMutex;
std::set<std::pair<std::string, long long>> openMarks;

std::string markKey(const fs::path& file)
{
    std::error_code error;
    const fs::path key = fs::weakly_canonical(file, error);
    return error ? file.native() : key.native();
}

bool openHere(const fs::path& file, long long mark)
{
    std::lock_guard<std::mutex> lock(openMarksMutex);
    return openMarks.count({markKey(file), mark}) != 0;
}

// The marks of opens that have ended without a clean close: their process
// no longer runs, or it is this process and the open is not among its own.
StoreResult<std::vector<long long>> deadMarks(Database& db, const fs::path& file, const std::string& boot)
{
    StoreResult<Statement> marks = db.prepare("SELECT id, boot, pid, started FROM session");
    if (!marks) {
        return marks.status;
    }
    std::vector<long long> dead;
    for (;;) {
        StoreResult<bool> row = marks.value.next();
        if (!row) {
            return row.status;
        }
        if (!row.value) {
            return dead;
        }
        const long long pid = marks.value.integer(2);
        bool alive = marks.value.bytes(1) == boot && processStart(pid) == marks.value.integer(3);
        if (alive && pid == ::getpid()) {
            alive = openHere(file, marks.value.integer(0));
        }
        if (!alive) {
            dead.push_back(marks.value.integer(0));
        }
    }
}

}  // namespace

StoreStatus migrateSchema(Database& db, int from, int to)
{
    for (int version = from; version < to && version < Store::kSchemaVersion; ++version) {
        Transaction transaction(db);
        if (!transaction.status()) {
            return transaction.status();
        }
        // Another process may have migrated while this one waited.
        StoreResult<long long> current = db.number("PRAGMA user_version");
        if (!current) {
            return current.status;
        }
        if (current.value > version) {
            continue;
        }
        if (StoreStatus done = db.execute(kMigrations[static_cast<std::size_t>(version)]); !done) {
            return done;
        }
        // The pragma takes no parameter; the number is the program's own.
        const std::string setVersion = "PRAGMA user_version = " + std::to_string(version + 1);
        if (StoreStatus done = db.execute(setVersion.c_str()); !done) {
            return done;
        }
        if (StoreStatus done = transaction.commit(); !done) {
            return done;
        }
    }
    return {};
}

fs::path Store::fileFor(const fs::path& home) { return home / "kestrelo.sqlite"; }

StoreOpening Store::open(const fs::path& home, const StoreOptions& options)
{
    StoreOpening opening;
    const fs::path file = fileFor(home);
    std::unique_ptr<Store> store(new Store());
    StoreStatus status = store->attach(file, options, opening);
    if (status.fault == StoreFault::Damaged) {
        store.reset();
        std::error_code error;
        const fs::path aside = setAside(file, error);
        if (aside.empty()) {
            opening.status = StoreStatus::failure(
                StoreFault::Damaged, "数据库 " + shown(file) + " 已损坏，且无法改名移开：" + systemReasonText(error));
            return opening;
        }
        opening.setAside = aside;
        opening.notes.push_back("数据库 " + shown(file) + " 已损坏（" + status.message + "），已改名为 " +
                                shown(aside) + "，重新建立数据库。");
        store.reset(new Store());
        status = store->attach(file, options, opening);
    }
    if (!status) {
        opening.status = StoreStatus::failure(status.fault, "无法使用数据库 " + shown(file) + "：" + status.message);
        return opening;
    }
    opening.store = std::move(store);
    return opening;
}

StoreStatus Store::attach(const fs::path& file, const StoreOptions& options, StoreOpening& opening)
{
    file_ = file;
    const int timeout = static_cast<int>(options.busyTimeout.count());
    if (StoreStatus done = db_.open(file, timeout); !done) {
        return done;
    }
    // Reading the version reads the header: a file that is no database, or
    // a truncated one, fails here.
    StoreResult<long long> version = db_.number("PRAGMA user_version");
    if (!version) {
        return version.status;
    }
    if (version.value > kSchemaVersion) {
        return StoreStatus::failure(StoreFault::Refused, "数据库的版本（" + std::to_string(version.value) +
                                                             "）比本程序能读的版本（" + std::to_string(kSchemaVersion) +
                                                             "）新，未使用也未改动；请使用新版程序。");
    }
    // A mark of a process that no longer runs: that use did not end
    // cleanly. The check comes before anything is written, so a damaged
    // database is set aside as it was found.
    const std::string boot = bootId();
    if (version.value >= 1) {
        StoreResult<std::vector<long long>> dead = deadMarks(db_, file, boot);
        if (!dead) {
            return dead.status;
        }
        if (!dead.value.empty()) {
            opening.checked = true;
            if (StoreStatus done = integrityCheck(db_); !done) {
                return done;
            }
            opening.notes.push_back("数据库 " + shown(file) + " 上次未正常关闭，已检查，完好。");
        }
    }
    // Write-ahead logging lets readers go on while one process writes;
    // "normal" syncing keeps the database consistent through a power
    // loss (the last commits may be lost, never half kept) at a fraction
    // of the cost of syncing every commit.
    for (const char* setting :
         {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
        if (StoreStatus done = db_.execute(setting); !done) {
            return done;
        }
    }
    if (StoreStatus done = migrateSchema(db_, static_cast<int>(version.value), kSchemaVersion); !done) {
        return done;
    }
    StoreResult<long long> migrated = db_.number("PRAGMA user_version");
    if (!migrated) {
        return migrated.status;
    }
    if (migrated.value > kSchemaVersion) {
        return StoreStatus::failure(StoreFault::Refused, "数据库已被新版程序升级（版本 " +
                                                             std::to_string(migrated.value) + "），未使用也未改动。");
    }

    // The marks of ended processes go, this open's comes.
    Transaction transaction(db_);
    if (!transaction.status()) {
        return transaction.status();
    }
    StoreResult<std::vector<long long>> dead = deadMarks(db_, file, boot);
    if (!dead) {
        return dead.status;
    }
    StoreResult<Statement> drop = db_.prepare("DELETE FROM session WHERE id = ?1");
    StoreResult<Statement> add = db_.prepare("INSERT INTO session(boot, pid, started, opened) VALUES(?1, ?2, ?3, ?4)");
    if (!drop) {
        return drop.status;
    }
    if (!add) {
        return add.status;
    }
    for (long long id : dead.value) {
        if (StoreStatus done = drop.value.bind(1, id).run(); !done) {
            return done;
        }
    }
    const long long pid = ::getpid();
    add.value.bindText(1, boot).bind(2, pid).bind(3, processStart(pid)).bind(4, now());
    if (StoreStatus done = add.value.run(); !done) {
        return done;
    }
    const long long session = db_.lastInsertId();
    if (StoreStatus done = transaction.commit(); !done) {
        return done;
    }
    session_ = session;
    std::lock_guard<std::mutex> lock(openMarksMutex);
    openMarks.insert({markKey(file_), session_});
    return {};
}

Store::~Store()
{
    // Damage met while in use keeps this open's mark, so the next open
    // checks the database and sets it aside.
    if (db_.isOpen() && session_ != 0 && !db_.damageSeen()) {
        Transaction transaction(db_);
        if (transaction.status()) {
            StoreResult<Statement> drop = db_.prepare("DELETE FROM session WHERE id = ?1");
            if (drop && drop.value.bind(1, session_).run()) {
                transaction.commit();
            }
        }
    }
    if (session_ != 0) {
        std::lock_guard<std::mutex> lock(openMarksMutex);
        openMarks.erase({markKey(file_), session_});
    }
}

}  // namespace kestrelo
