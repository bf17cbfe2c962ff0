// Opening the home's store over real database files: a fresh home, every
// old schema version brought up to date, a newer one refused untouched,
// damaged files set aside, a lock held past the busy time-out, a use that
// did not end cleanly, and several writers at once (threads and processes).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/test_files.h"
#include "store/catalogue.h"
#include "store/run_journal.h"
#include "store/scratch_home.h"
#include "store/store.h"

using namespace kestrelo;
using kestrelo::test::readFile;
using kestrelo::test::writeFile;
namespace fs = std::filesystem;

namespace {

PackagedItem item(int n, const std::string& shop = "shop.example.com")
{
    PackagedItem it;
    it.itemId = std::to_string(600000000000LL + n);
    it.shop = shop;
    it.title = "宝贝 " + std::to_string(n);
    it.price = "19.90";
    it.stock = "5";
    it.skuHash = contentHash("sku" + std::to_string(n));
    it.descriptionHash = contentHash("desc" + std::to_string(n));
    it.packagePath = "/tmp/csv1.csv";
    it.packagedAt = 1700000000 + n;
    return it;
}

long long countItems(Store& store)
{
    long long n = 0;
    EXPECT_TRUE(Catalogue(store).forEach({}, [&](const PackagedItem&) { ++n; }));
    return n;
}

long long versionOf(const fs::path& file)
{
    Database db;
    EXPECT_TRUE(db.open(file, 1000));
    StoreResult<long long> version = db.number("PRAGMA user_version");
    EXPECT_TRUE(version) << version.message();
    return version.value;
}

// The files in the home whose names start with the database's and hold
// "damaged".
std::vector<fs::path> setAsideFiles(const fs::path& home)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(home)) {
        if (entry.path().filename().string().find(".damaged-") != std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

int waitFor(pid_t child)
{
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

class StoreOpenTest : public kestrelo::test::ScratchHome {
protected:
    // A database with enough rows to span many pages, closed cleanly.
    std::string populatedDatabase()
    {
        {
            Store& store = openStore();
            std::vector<PackagedItem> items;
            for (int n = 0; n < 2000; ++n) {
                items.push_back(item(n));
            }
            EXPECT_TRUE(Catalogue(store).record(items));
            store_.reset();
        }
        return readFile(databaseFile());
    }
};

TEST_F(StoreOpenTest, FreshHomeGetsTheCurrentSchemaInWriteAheadMode)
{
    StoreOpening opening = Store::open(home_);
    ASSERT_TRUE(opening.store) << opening.status.message;
    EXPECT_FALSE(opening.checked);
    EXPECT_TRUE(opening.notes.empty());
    {
        Store::Access access = opening.store->access();
        StoreResult<Statement> mode = access.database().prepare("PRAGMA journal_mode");
        ASSERT_TRUE(mode);
        ASSERT_TRUE(mode.value.next().value);
        EXPECT_EQ(mode.value.bytes(0), "wal");
        EXPECT_EQ(access.database().number("PRAGMA foreign_keys").value, 1);
    }
    EXPECT_TRUE(fs::exists(home_ / "kestrelo.sqlite"));
    opening.store.reset();
    EXPECT_EQ(versionOf(databaseFile()), Store::kSchemaVersion);
}

// Every version a released program may have left behind is brought to the
// current one, and what it held stays.
TEST_F(StoreOpenTest, EveryOlderVersionIsMigratedForward)
{
    for (int version = 0; version < Store::kSchemaVersion; ++version) {
        SCOPED_TRACE("from version " + std::to_string(version));
        fs::remove(databaseFile());
        {
            Database db;
            ASSERT_TRUE(db.open(databaseFile(), 1000));
            ASSERT_TRUE(migrateSchema(db, 0, version));
            // A table of the user's own survives the migrations.
            ASSERT_TRUE(db.execute("CREATE TABLE keepsake(x); INSERT INTO keepsake VALUES(42)"));
            if (version >= 1) {
                // A run left unfinished by a program of this version.
                ASSERT_TRUE(db.execute(
                    "INSERT INTO run(id, list_path, package_path, total, started) VALUES(7, x'2f6c', x'2f70', 3, 1);"
                    "INSERT INTO run_row(run, position, item_id, list_line, row_text) VALUES(7, 1, '5', x'6c', x'72')"));
            }
        }
        ASSERT_EQ(versionOf(databaseFile()), version);
        {
            Store& store = openStore();
            ASSERT_TRUE(Catalogue(store).record({item(1)}));
            EXPECT_EQ(countItems(store), 1);
            EXPECT_EQ(store.access().database().number("SELECT x FROM keepsake").value, 42);
            // The shops of collected items are remembered from version 2 on.
            ASSERT_TRUE(Catalogue(store).rememberCollected("shop.example.com", {"5"}));
            const auto shops = Catalogue(store).collectedShops({"5", "6"});
            ASSERT_TRUE(shops);
            EXPECT_EQ(shops.value, (std::unordered_map<std::string, std::string>{{"5", "shop.example.com"}}));
            if (version >= 1) {
                // Its row is still there, with an empty catalogue entry.
                const auto unfinished = RunJournal(store).findUnfinished("/l", "/p");
                ASSERT_TRUE(unfinished) << unfinished.message();
                ASSERT_TRUE(unfinished.value);
                ASSERT_EQ(unfinished.value->rows.size(), 1u);
                EXPECT_EQ(unfinished.value->rows[0].rowText, "r");
                EXPECT_EQ(unfinished.value->rows[0].entry, PackagedItem{});
            }
            store_.reset();
        }
        EXPECT_EQ(versionOf(databaseFile()), Store::kSchemaVersion);
    }
}

TEST_F(StoreOpenTest, NewerSchemaIsRefusedAndLeftByteForByte)
{
    {
        Database db;
        ASSERT_TRUE(db.open(databaseFile(), 1000));
        ASSERT_TRUE(db.execute("CREATE TABLE future(x); INSERT INTO future VALUES('later')"));
        ASSERT_TRUE(db.execute(("PRAGMA user_version = " + std::to_string(Store::kSchemaVersion + 1)).c_str()));
    }
    const std::string before = readFile(databaseFile());
    ASSERT_FALSE(before.empty());

    StoreOpening opening = Store::open(home_);
    EXPECT_FALSE(opening.store);
    EXPECT_EQ(opening.status.fault, StoreFault::Refused);
    EXPECT_NE(opening.status.message.find("新版程序"), std::string::npos) << opening.status.message;
    EXPECT_TRUE(readFile(databaseFile()) == before);
    EXPECT_TRUE(setAsideFiles(home_).empty());
    // Nothing beside it either (no log, no shared memory file left).
    EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator()), 1);
}

struct Damage {
    const char* name;
    std::string (*make)(const std::string& good);
};

// A damaged database is set aside with its bytes, a note says so, and a
// fresh one takes its place.
TEST_F(StoreOpenTest, DamagedDatabaseIsSetAsideAndStartedAfresh)
{
    const Damage cases[] = {
        {"text file", [](const std::string&) { return std::string(4096, 'x') + "not a database\n"; }},
        {"header cut short", [](const std::string& good) { return good.substr(0, 50); }},
        {"truncated to half", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
        {"header overwritten", [](const std::string& good) { return std::string(100, '\xff') + good.substr(100); }},
    };
    const std::string good = populatedDatabase();
    ASSERT_GT(good.size(), 40000u);
    for (const Damage& damage : cases) {
        SCOPED_TRACE(damage.name);
        for (const fs::path& old : setAsideFiles(home_)) {
            fs::remove(old);
        }
        const std::string damaged = damage.make(good);
        ASSERT_TRUE(writeFile(databaseFile(), damaged));

        StoreOpening opening = Store::open(home_);
        ASSERT_TRUE(opening.store) << opening.status.message;
        ASSERT_EQ(setAsideFiles(home_).size(), 1u);
        EXPECT_EQ(opening.setAside, setAsideFiles(home_).front());
        EXPECT_TRUE(readFile(opening.setAside) == damaged);
        ASSERT_EQ(opening.notes.size(), 1u);
        EXPECT_NE(opening.notes[0].find("已损坏"), std::string::npos);
        EXPECT_NE(opening.notes[0].find(opening.setAside.filename().string()), std::string::npos);
        // The fresh database works and starts empty.
        EXPECT_EQ(countItems(*opening.store), 0);
        EXPECT_TRUE(Catalogue(*opening.store).record({item(7)}));
        EXPECT_EQ(countItems(*opening.store), 1);
    }
}

TEST_F(StoreOpenTest, MissingHomeOrFolderInThePlaceIsAnErrorNotAFreshStart)
{
    StoreOpening missing = Store::open(home_ / "no" / "such");
    EXPECT_FALSE(missing.store);
    EXPECT_FALSE(missing.status.message.empty());

    fs::create_directory(databaseFile());
    StoreOpening folder = Store::open(home_);
    EXPECT_FALSE(folder.store);
    EXPECT_NE(folder.status.fault, StoreFault::Damaged);
    EXPECT_TRUE(fs::is_directory(databaseFile()));
    EXPECT_TRUE(setAsideFiles(home_).empty());
}

// Another process holds the write lock for longer than the busy time-out:
// the open fails as busy, the database is not taken for damaged, and opens
// once the lock is let go.
TEST_F(StoreOpenTest, LockHeldPastTheBusyTimeOutIsBusyNotDamaged)
{
    openStore();
    ASSERT_TRUE(Catalogue(*store_).record({item(1)}));
    store_.reset();

    int locked[2];
    int release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Database db;
        const bool ok = db.open(databaseFile(), 1000).ok() && db.execute("BEGIN EXCLUSIVE").ok();
        char byte = ok ? '1' : '0';
        (void)!::write(locked[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(ok ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(::read(locked[0], &byte, 1), 1);
    ASSERT_EQ(byte, '1');

    StoreOpening busy = Store::open(home_, StoreOptions{std::chrono::milliseconds(200)});
    EXPECT_FALSE(busy.store);
    EXPECT_EQ(busy.status.fault, StoreFault::Busy) << busy.status.message;
    EXPECT_TRUE(setAsideFiles(home_).empty());

    (void)!::write(release[1], "x", 1);
    EXPECT_EQ(waitFor(child), 0);
    for (int fd : {locked[0], locked[1], release[0], release[1]}) {
        ::close(fd);
    }
    StoreOpening later = Store::open(home_);
    ASSERT_TRUE(later.store) << later.status.message;
    EXPECT_EQ(countItems(*later.store), 1);
}

// A process that ends without closing leaves its mark: the next open
// checks the database (and says so), a clean close does not.
TEST_F(StoreOpenTest, UncleanEndIsCheckedAtTheNextOpen)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StoreOpening opening = Store::open(home_);
        const bool ok = opening.store && Catalogue(*opening.store).record({item(1), item(2)}).ok();
        ::kill(::getpid(), SIGKILL);
        ::_exit(ok ? 0 : 1);
    }
    // Opened while the killed process still waits to be reaped.
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(ended.si_code, CLD_KILLED);

    StoreOpening after = Store::open(home_);
    waitFor(child);
    ASSERT_TRUE(after.store) << after.status.message;
    EXPECT_TRUE(after.checked);
    ASSERT_EQ(after.notes.size(), 1u);
    EXPECT_NE(after.notes[0].find("上次未正常关闭"), std::string::npos);
    EXPECT_EQ(countItems(*after.store), 2);
    after.store.reset();

    StoreOpening clean = Store::open(home_);
    ASSERT_TRUE(clean.store);
    EXPECT_FALSE(clean.checked);
    EXPECT_TRUE(clean.notes.empty());
}

// An open that stays open (another window) is not a sign of an unclean
// end.
TEST_F(StoreOpenTest, AnotherOpenStoreIsNotAnUncleanEnd)
{
    Store& first = openStore();
    StoreOpening second = Store::open(home_);
    ASSERT_TRUE(second.store);
    EXPECT_FALSE(second.checked);
    EXPECT_TRUE(Catalogue(first).record({item(1)}));
    EXPECT_EQ(countItems(*second.store), 1);
}

// The check after an unclean end finds damage the header does not show.
TEST_F(StoreOpenTest, UncleanEndWithDamagedPagesIsSetAside)
{
    populatedDatabase();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        StoreOpening opening = Store::open(home_);
        ::_exit(opening.store ? 0 : 1);  // no clean close
    }
    ASSERT_EQ(waitFor(child), 0);
    {
        // Everything into the main file, then its last data pages spoiled.
        Database db;
        ASSERT_TRUE(db.open(databaseFile(), 1000));
        ASSERT_TRUE(db.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    std::string bytes = readFile(databaseFile());
    ASSERT_GT(bytes.size(), 8 * 4096u);
    for (std::size_t at = bytes.size() - 3 * 4096; at < bytes.size() - 4096; ++at) {
        bytes[at] = static_cast<char>(0xA5);
    }
    ASSERT_TRUE(writeFile(databaseFile(), bytes));

    StoreOpening opening = Store::open(home_);
    ASSERT_TRUE(opening.store) << opening.status.message;
    EXPECT_TRUE(opening.checked);
    EXPECT_FALSE(opening.setAside.empty());
    EXPECT_TRUE(readFile(opening.setAside) == bytes);
    EXPECT_EQ(countItems(*opening.store), 0);
}

// Damage met while the store is in use: the call says so, and the next
// open (in the same process) checks the database and sets it aside.
TEST_F(StoreOpenTest, DamageMetInUseIsCheckedAtTheNextOpen)
{
    const std::string good = populatedDatabase();
    Store& store = openStore();
    // Every page after the first few (the schema, the marks) spoiled in
    // place, under the open connection.
    {
        std::fstream file(databaseFile(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(8 * 4096);
        file << std::string(good.size() - 8 * 4096, '\xA5');
        ASSERT_TRUE(file.good());
    }
    long long seen = 0;
    const StoreStatus listed = Catalogue(store).forEach({}, [&](const PackagedItem&) { ++seen; });
    EXPECT_EQ(listed.fault, StoreFault::Damaged) << listed.message;
    store_.reset();

    StoreOpening opening = Store::open(home_);
    ASSERT_TRUE(opening.store) << opening.status.message;
    EXPECT_TRUE(opening.checked);
    EXPECT_FALSE(opening.setAside.empty());
    EXPECT_EQ(countItems(*opening.store), 0);
}

// Two stores of one process and two processes write at once; each waits
// for the other within the busy time-out and no write is lost.
TEST_F(StoreOpenTest, ConcurrentWritersLoseNothing)
{
    openStore();
    store_.reset();
    constexpr int kEach = 150;
    auto writeItems = [this](int first) {
        StoreOpening opening = Store::open(home_, StoreOptions{std::chrono::milliseconds(20000)});
        if (!opening.store) {
            return false;
        }
        Catalogue catalogue(*opening.store);
        for (int n = first; n < first + kEach; ++n) {
            if (!catalogue.record({item(n)})) {
                return false;
            }
        }
        return true;
    };

    std::vector<pid_t> children;
    for (int process = 0; process < 2; ++process) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::_exit(writeItems(process * kEach) ? 0 : 1);
        }
        children.push_back(child);
    }
    bool threadsOk[2] = {false, false};
    std::thread a([&] { threadsOk[0] = writeItems(2 * kEach); });
    std::thread b([&] { threadsOk[1] = writeItems(3 * kEach); });
    a.join();
    b.join();
    for (pid_t child : children) {
        EXPECT_EQ(waitFor(child), 0);
    }
    EXPECT_TRUE(threadsOk[0]);
    EXPECT_TRUE(threadsOk[1]);

    Store& store = openStore();
    EXPECT_EQ(countItems(store), 4 * kEach);
    StoreResult<std::unordered_set<std::string>> before = Catalogue(store).packagedBefore(
        {item(0).itemId, item(kEach).itemId, item(2 * kEach).itemId, item(4 * kEach - 1).itemId});
    ASSERT_TRUE(before);
    EXPECT_EQ(before.value.size(), 4u);
}

// One Store shared by threads (the run's workers): each call is one whole
// step.
TEST_F(StoreOpenTest, OneStoreSharedByThreads)
{
    Store& store = openStore();
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; ++t) {
        threads.emplace_back([&store, t] {
            Catalogue catalogue(store);
            for (int n = 0; n < 40; ++n) {
                EXPECT_TRUE(catalogue.record({item(t * 100 + n)}));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(countItems(store), 200);
}

}  // namespace
