// The home's store: one SQLite database, HOME/kestrelo.sqlite, that remembers
// across runs what the files alone do not tell (runs under way, pictures
// already fetched, items packaged before). It is a memory beside the files:
// a home without it, or with one that cannot be used, works as ever, so
// every caller treats a failure as "nothing remembered".
//
// Opening it sets up the connection (write-ahead log, a busy time-out so
// that the window and the command line can share one home, foreign keys)
// and brings the schema up to date:
//   - the schema version is the database's user_version; each version up
//     to this program's is one forward migration, run in one transaction;
//   - a database of a newer version is refused with a message and left
//     exactly as it is;
//   - every open is marked in the database and the mark is removed at a
//     clean close; a mark left by a process that no longer runs means the
//     database was not closed cleanly, and its integrity is checked
//     (SQLite's quick check); so is a database on which a call met damage;
//   - a damaged database (not a database, truncated, failing the check) is
//     set aside beside itself ("kestrelo.sqlite.damaged-DATE-TIME", its
//     write-ahead log with it) with a note, and a fresh one is started.
// A database that stays busy longer than the time-out is not damaged: the
// open fails and nothing is touched.
//
// One Store may be used from any thread: access() serialises its users.
// Several Stores (several processes) on one file are safe; each waits for
// the others' writes within the busy time-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/database.h"

namespace kestrelo {

struct StoreOptions {
    std::chrono::milliseconds busyTimeout{5000};
};

class Store;

struct StoreOpening {
    std::unique_ptr<Store> store;  // null when there is no usable store
    StoreStatus status;            // why not (GBK)
    // Lines for the log (GBK): a damaged database set aside, a check after
    // an unclean close.
    std::vector<std::string> notes;
    bool checked = false;            // the integrity check ran (the last use did not end cleanly)
    std::filesystem::path setAside;  // where a damaged database was put, if one was
};

class Store {
public:
    static constexpr int kSchemaVersion = 2;

    // HOME/kestrelo.sqlite
    static std::filesystem::path fileFor(const std::filesystem::path& home);

    static StoreOpening open(const std::filesystem::path& home, const StoreOptions& options = {});

    // A clean close: this open's mark is removed (unless a call found the
    // database damaged: the next open then checks it).
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // The connection, held for one user at a time while this lives.
    class Access {
    public:
        Database& database() { return store_.db_; }

    private:
        friend class Store;
        explicit Access(Store& store) : store_(store), lock_(store.mutex_) {}
        Store& store_;
        std::unique_lock<std::mutex> lock_;
    };
    Access access() { return Access(*this); }

private:
    Store() = default;
    StoreStatus attach(const std::filesystem::path& file, const StoreOptions& options, StoreOpening& opening);

    std::filesystem::path file_;
    std::mutex mutex_;
    Database db_;
    long long session_ = 0;  // this open's mark
};

// Brings a database from version `from` to version `to` (at most
// Store::kSchemaVersion), one migration per version, each in a transaction
// of its own. Store::open runs it; tests make databases of old versions
// with it.
StoreStatus migrateSchema(Database& database, int from, int to);

}  // namespace kestrelo
