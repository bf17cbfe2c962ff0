/*
 * Stores the progress of generation runs in the tables run, run_row and run_picture, so that an
 * interrupted run can be picked up again. A run is opened under its list and package paths, gains
 * one row per finished item, and ends either by being deleted or by being marked finished while
 * its items go to the catalogue. Each method takes access to the store first and holds it until it
 * returns. The writing methods work inside one transaction, and an early return leaves it
 * uncommitted.
 */
#include "store/run_journal.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "store/store.h"

namespace kestrelo {

namespace fs = std::filesystem;

namespace {

// One file, one key: absolute, links resolved as far as they exist.
std::string runKey(const std::string& path)
{
    // Two spellings must give the same bytes, as the key is compared as a BLOB: from directory /w,
    // with no links involved, an existing file given as a.txt or ./a.txt becomes /w/a.txt. If
    // resolving fails, the path is only made absolute and tidied as text, with links left as they
    // are.
    std::error_code error;
    fs::path key = fs::weakly_canonical(fs::path(path), error);
    if (error) {
        key = fs::absolute(fs::path(path), error).lexically_normal();
    }
    return key.native();
}

StoreStatus refusal(std::string message) { return StoreStatus::failure(StoreFault::Other, std::move(message)); }

// Runs inside the caller's transaction and does not commit. Deleting the run row is enough:
// foreign keys are switched on when the store is opened, and the cascade removes the run's rows
// and then their pictures. An id that matches no run deletes nothing and is no error.
StoreStatus discardOn(Database& db, long long run)
{
    StoreResult<Statement> drop = db.prepare("DELETE FROM run WHERE id = ?1");
    if (!drop) {
        return drop.status;
    }
    return drop.value.bind(1, run).run();
}

}  // namespace

// Only presence is tested, not content. A row without pictures passes, and a file whose state
// cannot be read counts as gone.
bool FinishedRow::picturesStillThere() const
{
    for (const std::string& file : pictureFiles) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::path(file), ec)) {
            return false;
        }
    }
    return true;
}

// Asks the file system about the pictures on each call, so the answer can change between calls.
int UnfinishedRun::continuableCount() const
{
    int count = 0;
    for (const FinishedRow& row : rows) {
        count += row.picturesStillThere() ? 1 : 0;
    }
    return count;
}

StoreResult<std::optional<UnfinishedRun>> RunJournal::findUnfinished(const std::string& listPath,
                                                                     const std::string& packagePath)
{
    Store::Access access = store_.access();
    Database& db = access.database();
    // One read transaction, so the run and its rows are one snapshot.
    const ReadSnapshot snapshot(db);
    if (!snapshot.status()) {
        return snapshot.status();
    }

    // At most one row can match, because the unique index run_unfinished covers the two paths for
    // runs whose `finished` is null. One call to next() is therefore enough.
    StoreResult<Statement> find = db.prepare(
        "SELECT id, total, started FROM run WHERE list_path = ?1 AND package_path = ?2 AND finished IS NULL");
    if (!find) {
        return find.status;
    }
    find.value.bindBytes(1, runKey(listPath)).bindBytes(2, runKey(packagePath));
    StoreResult<bool> found = find.value.next();
    if (!found) {
        return found.status;
    }
    if (!found.value) {
        return std::optional<UnfinishedRun>();
    }
    UnfinishedRun run;
    run.id = find.value.integer(0);
    run.total = static_cast<int>(find.value.integer(1));
    run.started = find.value.integer(2);

    StoreResult<Statement> rows = db.prepare(
        "SELECT position, item_id, list_line, row_text, title, price, stock, sku_hash, description_hash"
        " FROM run_row WHERE run = ?1 ORDER BY position");
    StoreResult<Statement> pictures =
        db.prepare("SELECT position, file FROM run_picture WHERE run = ?1 ORDER BY position, sequence");
    if (!rows) {
        return rows.status;
    }
    if (!pictures) {
        return pictures.status;
    }
    rows.value.bind(1, run.id);
    for (;;) {
        StoreResult<bool> row = rows.value.next();
        if (!row) {
            return row.status;
        }
        if (!row.value) {
            break;
        }
        FinishedRow finished;
        finished.position = static_cast<int>(rows.value.integer(0));
        finished.itemId = rows.value.bytes(1);
        finished.listLine = rows.value.bytes(2);
        finished.rowText = rows.value.bytes(3);
        finished.entry.title = rows.value.bytes(4);
        finished.entry.price = rows.value.bytes(5);
        finished.entry.stock = rows.value.bytes(6);
        finished.entry.skuHash = rows.value.bytes(7);
        finished.entry.descriptionHash = rows.value.bytes(8);
        run.rows.push_back(std::move(finished));
    }
    // Both lists are by position: walk them together.
    pictures.value.bind(1, run.id);
    // `at` only moves forward, which works because both queries are ordered by position. With rows
    // at 0, 2, 5 and pictures at 0, 0, 2, the first two pictures go to index 0, then `at` steps to
    // 1 for the third. Changing either ORDER BY would lose pictures.
    std::size_t at = 0;
    for (;;) {
        StoreResult<bool> row = pictures.value.next();
        if (!row) {
            return row.status;
        }
        if (!row.value) {
            break;
        }
        const long long position = pictures.value.integer(0);
        while (at < run.rows.size() && run.rows[at].position < position) {
            ++at;
        }
        // A picture whose position has no row is skipped. Within a row, the ordering by sequence
        // keeps the files in the order they were recorded.
        if (at < run.rows.size() && run.rows[at].position == position) {
            run.rows[at].pictureFiles.push_back(pictures.value.bytes(1));
        }
    }
    return std::optional<UnfinishedRun>(std::move(run));
}

StoreResult<long long> RunJournal::start(const std::string& listPath, const std::string& packagePath, int total)
{
    Store::Access access = store_.access();
    Database& db = access.database();
    Transaction transaction(db);
    if (!transaction.status()) {
        return transaction.status();
    }
    const std::string list = runKey(listPath);
    const std::string package = runKey(packagePath);
    // The old unfinished run has to go before the insert, or the unique index on the two paths
    // would reject the new one. Finished runs of the same paths are left alone.
    StoreResult<Statement> drop =
        db.prepare("DELETE FROM run WHERE list_path = ?1 AND package_path = ?2 AND finished IS NULL");
    StoreResult<Statement> add =
        db.prepare("INSERT INTO run(list_path, package_path, total, started) VALUES(?1, ?2, ?3, ?4)");
    if (!drop) {
        return drop.status;
    }
    if (!add) {
        return add.status;
    }
    if (StoreStatus done = drop.value.bindBytes(1, list).bindBytes(2, package).run(); !done) {
        return done;
    }
    add.value.bindBytes(1, list)
        .bindBytes(2, package)
        .bind(3, total)
        .bind(4, static_cast<long long>(std::time(nullptr)));
    if (StoreStatus done = add.value.run(); !done) {
        return done;
    }
    // Read straight after the insert, before another insert on this connection could change it.
    const long long id = db.lastInsertId();
    if (StoreStatus done = transaction.commit(); !done) {
        return done;
    }
    return id;
}

StoreStatus RunJournal::recordRow(long long run, const FinishedRow& row)
{
    Store::Access access = store_.access();
    Database& db = access.database();
    Transaction transaction(db);
    if (!transaction.status()) {
        return transaction.status();
    }
    // The expression yields 1 for an unfinished run and 0 for a finished one; a discarded or
    // unknown run yields no row at all. The test below checks for the row first, since the column
    // means something only when there is one.
    StoreResult<Statement> state = db.prepare("SELECT finished IS NULL FROM run WHERE id = ?1");
    if (!state) {
        return state.status;
    }
    StoreResult<bool> known = state.value.bind(1, run).next();
    if (!known) {
        return known.status;
    }
    if (!known.value || state.value.integer(0) == 0) {
        return refusal("数据库中没有未完成的生成任务 " + std::to_string(run));
    }
    // The query was stepped once and still stands on its row, so it is ended before the writes
    // below.
    state.value.reset();

    StoreResult<Statement> exists = db.prepare("SELECT 1 FROM run_row WHERE run = ?1 AND position = ?2");
    if (!exists) {
        return exists.status;
    }
    StoreResult<bool> twice = exists.value.bind(1, run).bind(2, row.position).next();
    if (!twice) {
        return twice.status;
    }
    if (twice.value) {
        // Positions count from 0 and the message counts from 1: position 4 is reported as row 5.
        return refusal("生成任务 " + std::to_string(run) + " 的第 " + std::to_string(row.position + 1) + " 行已记录过");
    }
    exists.value.reset();

    StoreResult<Statement> add = db.prepare(
        "INSERT INTO run_row(run, position, item_id, list_line, row_text, title, price, stock, sku_hash,"
        " description_hash) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    StoreResult<Statement> picture =
        db.prepare("INSERT INTO run_picture(run, position, sequence, file) VALUES(?1, ?2, ?3, ?4)");
    if (!add) {
        return add.status;
    }
    if (!picture) {
        return picture.status;
    }
    // The bind calls follow the column types in the schema: list line, row text and title are BLOB
    // and go in as bytes, the others as text.
    add.value.bind(1, run)
        .bind(2, row.position)
        .bindText(3, row.itemId)
        .bindBytes(4, row.listLine)
        .bindBytes(5, row.rowText)
        .bindBytes(6, row.entry.title)
        .bindText(7, row.entry.price)
        .bindText(8, row.entry.stock)
        .bindText(9, row.entry.skuHash)
        .bindText(10, row.entry.descriptionHash);
    // The row goes in before its pictures, because run_picture has a foreign key to it.
    if (StoreStatus done = add.value.run(); !done) {
        return done;
    }
    // The sequence is part of the primary key, so a file listed twice in one row is kept twice,
    // and it gives back the order on reading.
    long long sequence = 0;
    for (const std::string& file : row.pictureFiles) {
        picture.value.bind(1, run).bind(2, row.position).bind(3, sequence++).bindBytes(4, file);
        if (StoreStatus done = picture.value.run(); !done) {
            return done;
        }
    }
    return transaction.commit();
}

// Does not look at `finished`, so a finished run's record is deleted as well; packaged items stay,
// as their table does not refer to runs.
StoreStatus RunJournal::discard(long long run)
{
    Store::Access access = store_.access();
    Database& db = access.database();
    Transaction transaction(db);
    if (!transaction.status()) {
        return transaction.status();
    }
    if (StoreStatus done = discardOn(db, run); !done) {
        return done;
    }
    return transaction.commit();
}

// The run's own row remains with its finishing time, which takes it out of the unique index and
// lets the same two paths be used by a new run.
StoreStatus RunJournal::finish(long long run, const std::vector<PackagedItem>& packaged)
{
    Store::Access access = store_.access();
    Database& db = access.database();
    Transaction transaction(db);
    if (!transaction.status()) {
        return transaction.status();
    }
    StoreResult<Statement> mark = db.prepare("UPDATE run SET finished = ?2 WHERE id = ?1 AND finished IS NULL");
    StoreResult<Statement> drop = db.prepare("DELETE FROM run_row WHERE run = ?1");
    if (!mark) {
        return mark.status;
    }
    if (!drop) {
        return drop.status;
    }
    if (StoreStatus done = mark.value.bind(1, run).bind(2, static_cast<long long>(std::time(nullptr))).run(); !done) {
        return done;
    }
    // changes() reports the latest completed write, so it must be read after the UPDATE and before
    // the DELETE. Zero means the run is unknown or already finished, so finishing twice is refused
    // and the items are not entered again.
    StoreResult<long long> changed = db.number("SELECT changes()");
    if (!changed) {
        return changed.status;
    }
    if (changed.value == 0) {
        return refusal("数据库中没有未完成的生成任务 " + std::to_string(run));
    }
    // The pictures of these rows go with them through the cascade.
    if (StoreStatus done = drop.value.bind(1, run).run(); !done) {
        return done;
    }
    // Writes through the same connection, inside this transaction: if it fails, the mark and the
    // deletion are not committed either.
    if (StoreStatus done = recordPackagedItems(db, packaged); !done) {
        return done;
    }
    return transaction.commit();
}

}  // namespace kestrelo
