#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/scratch_folder.h"
#include "common/test_files.h"
#include "list/list_files.h"
#include "list/list_sync.h"

using namespace kestrelo;
using kestrelo::test::readFile;
using kestrelo::test::writeFile;
namespace fs = std::filesystem;

namespace {

ItemRow row(const std::string& id) { return {"name " + id, "", "http://a/" + id, id}; }

std::vector<std::string> ids(const std::vector<ItemRow>& rows)
{
    std::vector<std::string> out;
    for (const ItemRow& r : rows) {
        out.push_back(r.itemId);
    }
    return out;
}

std::vector<std::string> fileIds(const fs::path& file) { return ids(ListFiles::parseListText(readFile(file))); }

class ListSyncTest : public ::testing::Test {
protected:
    void SetUp() override { file_ = folder_ / "list.txt"; }

    test::ScratchFolder scratch_{"sync"};
    const fs::path folder_ = scratch_.path();
    fs::path file_;
};

}  // namespace

TEST_F(ListSyncTest, MissingFileLoadsEmptyAndTheFirstChangeCreatesIt)
{
    ItemList list;
    list.appendRow(row("old"));
    ListFileSync sync(file_);
    ASSERT_TRUE(sync.load(list));
    EXPECT_EQ(list.rowCount(), 0);
    EXPECT_FALSE(fs::exists(file_));

    const ListFileSync::Result nothing = sync.sync(list);
    EXPECT_TRUE(nothing.ok);
    EXPECT_FALSE(nothing.fileWritten);
    EXPECT_FALSE(fs::exists(file_));

    list.appendRow(row("1"));
    EXPECT_TRUE(sync.sync(list).fileWritten);
    EXPECT_EQ(readFile(file_), "name 1||1||||http://a/1\r\n");
}

TEST_F(ListSyncTest, BothSidesKeepTheirChanges)
{
    // The file as a user left it: rows, a note and a blank line.
    writeFile(file_,
              "name 1||1||||http://a/1\r\nmy note\r\nname 2||2||||http://a/2\r\n\r\nname 3||3||||http://a/3\r\n");
    ItemList list;
    ListFileSync sync(file_);
    ASSERT_TRUE(sync.load(list));
    ASSERT_EQ(ids(list.rows()), (std::vector<std::string>{"1", "2", "3"}));

    // The window deletes 1 and adds 4; meanwhile the command line collects
    // 5 and a run elsewhere takes 3 out of the file.
    list.selectRow(0);
    list.deleteSelected();
    list.appendRow(row("4"));
    ASSERT_TRUE(ListFiles::appendRows({row("5")}, file_).ok);
    std::size_t left = 0;
    ASSERT_TRUE(ListFiles::removeRows({row("3")}, file_, left));

    const ListFileSync::Result result = sync.sync(list);
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.fileWritten);
    EXPECT_EQ(result.rowsAdded, 1);
    EXPECT_EQ(result.rowsRemoved, 1);
    EXPECT_EQ(ids(list.rows()), (std::vector<std::string>{"2", "4", "5"}));
    // The note and the blank line stay; the window's row goes to the end.
    EXPECT_EQ(readFile(file_),
              "my note\r\nname 2||2||||http://a/2\r\n\r\nname 5||5||||http://a/5\r\n"
              "name 4||4||||http://a/4\r\n");

    // A second sync has nothing to do and does not write.
    const fs::file_time_type before = fs::last_write_time(file_);
    const ListFileSync::Result again = sync.sync(list);
    EXPECT_FALSE(again.fileWritten);
    EXPECT_EQ(again.rowsAdded + again.rowsRemoved, 0);
    EXPECT_EQ(fs::last_write_time(file_), before);
}

TEST_F(ListSyncTest, ARowRemovedOnBothSidesGoesOnceAndDuplicatesCount)
{
    writeFile(file_, "name 1||1||||http://a/1\r\nname 1||1||||http://a/1\r\nname 2||2||||http://a/2\r\n");
    ItemList list;
    ListFileSync sync(file_);
    ASSERT_TRUE(sync.load(list));
    // Both the window and the file lose one copy of row 1 (a run packaged
    // it in one place, the user deleted it in the other): one copy stays.
    list.deleteRow(0);
    std::size_t left = 0;
    ASSERT_TRUE(ListFiles::removeRows({row("1")}, file_, left));
    EXPECT_TRUE(sync.sync(list).ok);
    EXPECT_EQ(ids(list.rows()), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(fileIds(file_), (std::vector<std::string>{"1", "2"}));

    // The same row added on both sides is two additions.
    list.appendRow(row("2"));
    ASSERT_TRUE(ListFiles::appendRows({row("2")}, file_).ok);
    EXPECT_TRUE(sync.sync(list).ok);
    EXPECT_EQ(ids(list.rows()), (std::vector<std::string>{"1", "2", "2", "2"}));
    EXPECT_EQ(fileIds(file_), (std::vector<std::string>{"1", "2", "2", "2"}));
}

TEST_F(ListSyncTest, FileChangesWaitWhileTheListIsNotToTakeThem)
{
    writeFile(file_, "name 1||1||||http://a/1\r\nname 2||2||||http://a/2\r\n");
    ItemList list;
    ListFileSync sync(file_);
    ASSERT_TRUE(sync.load(list));
    ASSERT_TRUE(ListFiles::appendRows({row("3")}, file_).ok);
    std::size_t left = 0;
    ASSERT_TRUE(ListFiles::removeRows({row("1")}, file_, left));
    list.appendRow(row("4"));

    // During a run: the list's row goes to the file, the list keeps its rows.
    const ListFileSync::Result during = sync.sync(list, false);
    EXPECT_TRUE(during.fileWritten);
    EXPECT_EQ(ids(list.rows()), (std::vector<std::string>{"1", "2", "4"}));
    EXPECT_EQ(fileIds(file_), (std::vector<std::string>{"2", "3", "4"}));

    // The run packaged 2 and took it out of the list.
    list.deleteRow(1);
    const ListFileSync::Result after = sync.sync(list);
    EXPECT_EQ(after.rowsAdded, 1);
    EXPECT_EQ(after.rowsRemoved, 1);
    EXPECT_EQ(ids(list.rows()), (std::vector<std::string>{"4", "3"}));
    EXPECT_EQ(fileIds(file_), (std::vector<std::string>{"3", "4"}));
}

TEST_F(ListSyncTest, UnreadableOrUnwritableFileKeepsEverythingForLater)
{
    ItemList list;
    ListFileSync sync(file_);
    ASSERT_TRUE(sync.load(list));
    list.appendRow(row("1"));

    // A folder where the file should be: nothing read, nothing lost.
    fs::create_directories(file_);
    EXPECT_FALSE(sync.sync(list).ok);
    ItemList other;
    other.appendRow(row("x"));
    EXPECT_FALSE(ListFileSync(file_).load(other));
    EXPECT_EQ(ids(other.rows()), (std::vector<std::string>{"x"}));
    EXPECT_EQ(list.rowCount(), 1);

    fs::remove_all(file_);
    EXPECT_TRUE(sync.sync(list).fileWritten);
    EXPECT_EQ(fileIds(file_), (std::vector<std::string>{"1"}));
}

TEST(ListSyncRewrite, TakesLinesOutAndAppendsAsTheCommandLineDoes)
{
    struct Case {
        std::string bytes;
        std::vector<ItemRow> removed;
        std::vector<ItemRow> added;
        std::string expected;
    };
    const Case cases[] = {
        {"", {}, {row("1"), row("2")}, "name 1||1||||http://a/1\r\nname 2||2||||http://a/2\r\n"},
        {"name 1||1||||http://a/1", {}, {row("2")}, "name 1||1||||http://a/1\r\nname 2||2||||http://a/2\r\n"},
        {"x\nname 1||1||||http://a/1\nname 1||1||||http://a/1\n", {row("1")}, {}, "x\nname 1||1||||http://a/1\n"},
        {"name 1||1||||http://a/1\r\n", {row("9")}, {}, "name 1||1||||http://a/1\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ListFileSync::rewritten(c.bytes, c.removed, c.added), c.expected) << c.bytes;
    }
}
