// The run journal over a real database: rows recorded as they finish come
// back in list order with their pictures; a run is known by its list and
// package through any spelling of their paths; discard, a fresh start and
// finish; refusals; and rows recorded before a SIGKILL survive it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_files.h"
#include "store/run_journal.h"
#include "store/scratch_home.h"

using namespace kestrelo;
namespace fs = std::filesystem;

namespace {

FinishedRow row(int position)
{
    const std::string id = std::to_string(700000000000LL + position);
    FinishedRow r;
    r.position = position;
    r.itemId = id;
    r.listLine = "宝贝" + std::to_string(position) + "||" + id + "||9.90||http://item.example.com/item.htm?id=" + id;
    // Row texts hold quotes, tabs, line breaks and zero bytes as they come.
    r.rowText = "\"宝贝\"\t\"" + id + "\"\r\n" + std::string(1, '\0') + "|*|" + std::string(3000, 'r');
    for (int p = 0; p < position % 3; ++p) {
        r.pictureFiles.push_back("/pics/" + id + "-" + std::to_string(p) + ".tbi");
    }
    // What it enters the catalogue with comes back with it.
    r.entry.title = "宝贝\t" + std::to_string(position);
    r.entry.price = "9.90";
    r.entry.stock = std::to_string(position);
    r.entry.skuHash = contentHash("sku" + id);
    r.entry.descriptionHash = contentHash("desc" + id);
    return r;
}

class RunJournalTest : public kestrelo::test::ScratchHome {
protected:
    void SetUp() override
    {
        ScratchHome::SetUp();
        list_ = (home_ / "list.txt").string();
        package_ = (home_ / "csv1.csv").string();
        ASSERT_TRUE(kestrelo::test::writeFile(list_, "x\r\n"));
        openStore();
    }

    std::optional<UnfinishedRun> unfinished(const std::string& list, const std::string& package)
    {
        StoreResult<std::optional<UnfinishedRun>> found = RunJournal(*store_).findUnfinished(list, package);
        EXPECT_TRUE(found) << found.message();
        return found.value;
    }

    std::string list_;
    std::string package_;
};

TEST_F(RunJournalTest, FinishedRowsComeBackInListOrderWithTheirPictures)
{
    RunJournal journal(*store_);
    EXPECT_FALSE(unfinished(list_, package_));
    StoreResult<long long> run = journal.start(list_, package_, 10);
    ASSERT_TRUE(run) << run.message();
    // Workers finish out of order.
    for (int position : {4, 0, 9, 2, 5}) {
        ASSERT_TRUE(journal.recordRow(run.value, row(position)));
    }
    std::optional<UnfinishedRun> found = unfinished(list_, package_);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, run.value);
    EXPECT_EQ(found->total, 10);
    EXPECT_EQ(found->finishedCount(), 5);
    EXPECT_GT(found->started, 0);
    const std::vector<FinishedRow> expected = {row(0), row(2), row(4), row(5), row(9)};
    EXPECT_EQ(found->rows, expected);
}

// Another spelling of the same files (a symbolic link, "..", a relative
// path) finds the run; another package path does not.
TEST_F(RunJournalTest, RunIsKnownByItsFilesNotByTheirSpelling)
{
    RunJournal journal(*store_);
    StoreResult<long long> run = journal.start(list_, package_, 3);
    ASSERT_TRUE(run);
    ASSERT_TRUE(journal.recordRow(run.value, row(1)));

    fs::create_directory(home_ / "sub");
    fs::create_symlink(list_, home_ / "link.txt");
    std::error_code ignored;
    const fs::path before = fs::current_path();
    fs::current_path(home_ / "sub");
    std::optional<UnfinishedRun> relative = unfinished("../link.txt", "../sub/../csv1.csv");
    fs::current_path(before, ignored);
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->id, run.value);

    EXPECT_FALSE(unfinished(list_, (home_ / "csv2.csv").string()));
    EXPECT_FALSE(unfinished((home_ / "other.txt").string(), package_));
}

TEST_F(RunJournalTest, FreshStartAndDiscardForgetTheRun)
{
    RunJournal journal(*store_);
    StoreResult<long long> first = journal.start(list_, package_, 5);
    ASSERT_TRUE(first);
    ASSERT_TRUE(journal.recordRow(first.value, row(0)));
    ASSERT_TRUE(journal.recordRow(first.value, row(1)));

    // A fresh start over the same files replaces the unfinished run.
    StoreResult<long long> second = journal.start(list_, package_, 4);
    ASSERT_TRUE(second);
    EXPECT_NE(second.value, first.value);
    std::optional<UnfinishedRun> found = unfinished(list_, package_);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, second.value);
    EXPECT_EQ(found->total, 4);
    EXPECT_TRUE(found->rows.empty());
    EXPECT_FALSE(journal.recordRow(first.value, row(2)));

    ASSERT_TRUE(journal.recordRow(second.value, row(3)));
    ASSERT_TRUE(journal.discard(second.value));
    EXPECT_FALSE(unfinished(list_, package_));
    // Nothing of its rows or pictures stays behind.
    Store::Access access = store_->access();
    EXPECT_EQ(access.database().number("SELECT count(*) FROM run_row").value, 0);
    EXPECT_EQ(access.database().number("SELECT count(*) FROM run_picture").value, 0);
}

TEST_F(RunJournalTest, FinishDropsTheRowsAndRecordsTheCatalogueTogether)
{
    RunJournal journal(*store_);
    StoreResult<long long> run = journal.start(list_, package_, 2);
    ASSERT_TRUE(run);
    ASSERT_TRUE(journal.recordRow(run.value, row(0)));
    ASSERT_TRUE(journal.recordRow(run.value, row(1)));

    PackagedItem packaged;
    packaged.itemId = row(0).itemId;
    packaged.title = "宝贝0";
    packaged.packagePath = package_;
    packaged.packagedAt = 1700000000;
    ASSERT_TRUE(journal.finish(run.value, {packaged}));
    EXPECT_FALSE(unfinished(list_, package_));
    StoreResult<std::optional<PackagedItem>> last = Catalogue(*store_).last(packaged.itemId);
    ASSERT_TRUE(last);
    ASSERT_TRUE(last.value);
    EXPECT_EQ(*last.value, packaged);
    {
        Store::Access access = store_->access();
        EXPECT_EQ(access.database().number("SELECT count(*) FROM run_row").value, 0);
        EXPECT_EQ(access.database().number("SELECT count(*) FROM run_picture").value, 0);
    }

    // A finished run takes no more rows and is not finished twice; a
    // failed finish records nothing.
    EXPECT_FALSE(journal.recordRow(run.value, row(2)));
    PackagedItem again = packaged;
    again.packagedAt = 1800000000;
    EXPECT_FALSE(journal.finish(run.value, {again}));
    EXPECT_EQ(Catalogue(*store_).last(packaged.itemId).value->packagedAt, 1700000000);
}

TEST_F(RunJournalTest, RefusesARowRecordedTwiceAndKeepsTheFirst)
{
    RunJournal journal(*store_);
    StoreResult<long long> run = journal.start(list_, package_, 3);
    ASSERT_TRUE(run);
    ASSERT_TRUE(journal.recordRow(run.value, row(1)));
    FinishedRow other = row(1);
    other.rowText = "other";
    other.pictureFiles = {"/elsewhere.tbi"};
    const StoreStatus twice = journal.recordRow(run.value, other);
    EXPECT_FALSE(twice);
    EXPECT_FALSE(twice.message.empty());
    EXPECT_FALSE(journal.recordRow(run.value + 100, row(2)));

    std::optional<UnfinishedRun> found = unfinished(list_, package_);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->rows.size(), 1u);
    EXPECT_EQ(found->rows[0], row(1));
}

// A process killed in the middle of a run: every row it had recorded is
// there, whole, and the journal takes the rest.
TEST_F(RunJournalTest, RowsRecordedBeforeSigkillSurviveIt)
{
    StoreResult<long long> run = RunJournal(*store_).start(list_, package_, 200);
    ASSERT_TRUE(run);
    int recorded[2];
    ASSERT_EQ(::pipe(recorded), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(recorded[0]);
        StoreOpening opening = Store::open(home_);
        if (!opening.store) {
            ::_exit(1);
        }
        RunJournal journal(*opening.store);
        for (int position = 0; position < 200; ++position) {
            if (!journal.recordRow(run.value, row(position))) {
                ::_exit(1);
            }
            const unsigned char done = static_cast<unsigned char>(position);
            (void)!::write(recorded[1], &done, 1);
        }
        ::pause();
        ::_exit(0);
    }
    ::close(recorded[1]);
    // Killed once it has reported 60 rows (it may have finished more).
    unsigned char last = 0;
    for (int n = 0; n < 60; ++n) {
        ASSERT_EQ(::read(recorded[0], &last, 1), 1);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(recorded[0]);
    store_.reset();

    Store& store = openStore();
    std::optional<UnfinishedRun> found = unfinished(list_, package_);
    ASSERT_TRUE(found);
    ASSERT_GE(found->finishedCount(), 60);
    for (int i = 0; i < found->finishedCount(); ++i) {
        EXPECT_EQ(found->rows[static_cast<std::size_t>(i)], row(i));
    }
    RunJournal journal(store);
    for (int position = found->finishedCount(); position < 200; ++position) {
        ASSERT_TRUE(journal.recordRow(found->id, row(position)));
    }
    EXPECT_EQ(unfinished(list_, package_)->finishedCount(), 200);
}

}  // namespace
