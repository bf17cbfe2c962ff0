// Sharing one list file: the rewrite after a run takes out exactly its rows
// and keeps every other line byte for byte; the locks keep concurrent
// writers from losing rows and a second run from starting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/test_files.h"
#include "list/list_files.h"
#include "list/list_lock.h"

using namespace kestrelo;
using kestrelo::test::readFile;
using kestrelo::test::writeFile;
namespace fs = std::filesystem;

namespace {

class ListLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() /
                  ("kestrelo_listlock_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
};

ItemRow row(const std::string& n) { return {"name" + n, "1.00", "http://x/item.htm?id=" + n, n}; }
std::string line(const std::string& n) { return "name" + n + "||" + n + "||1.00||http://x/item.htm?id=" + n; }

}  // namespace

TEST(ListFileRewrite, TakesOutItsRowsAndKeepsEveryOtherLineByteForByte)
{
    struct Case {
        const char* what;
        std::string before;
        std::vector<ItemRow> rows;
        std::string after;
        std::size_t removed;
    };
    const std::string a = line("1"), b = line("2"), c = line("3");
    const std::vector<Case> cases = {
        {"all rows", a + "\r\n" + b + "\r\n", {row("1"), row("2")}, "", 2},
        {"comment kept", "# mine\r\n" + a + "\r\n", {row("1")}, "# mine\r\n", 1},
        {"rows joined by CR only read as one odd line", a + "\r" + b + "\r\n" + c + "\r\n", {row("1"), row("2"), row("3")},
         a + "\r" + b + "\r\n", 1},
        {"a name holding || is not a row", "x||y||" + b + "\r\n" + a + "\r\n", {row("1"), row("2")},
         "x||y||" + b + "\r\n", 1},
        {"LF only, no break at the end", a + "\n" + b + "\n" + c, {row("3")}, a + "\n" + b + "\n", 1},
        {"last line goes, the one before keeps its break", a + "\r\n" + b, {row("2")}, a + "\r\n", 1},
        {"a duplicate row takes out one line", a + "\r\n" + a + "\r\n", {row("1")}, a + "\r\n", 1},
        {"a row asked twice takes out two of three lines", a + "\r\n" + b + "\r\n" + a + "\r\n" + a + "\r\n",
         {row("1"), row("2"), row("1")}, a + "\r\n", 3},
        {"rows not in the file are skipped", a + "\r\n", {row("9")}, a + "\r\n", 0},
        {"blank lines and spaces stay", "  \r\n" + a + "\r\n\r\n", {row("1")}, "  \r\n\r\n", 1},
        {"zero byte and EOF byte end lines", a + std::string(1, '\0') + b + "\x1A" + c, {row("2")},
         a + std::string(1, '\0') + c, 1},
        {"a row added after the run started stays", a + "\r\n" + b + "\r\n" + c + "\r\n", {row("1"), row("3")},
         b + "\r\n", 2},
    };
    for (const Case& cs : cases) {
        std::size_t removed = 99;
        EXPECT_EQ(ListFiles::withoutRows(cs.before, cs.rows, removed), cs.after) << cs.what;
        EXPECT_EQ(removed, cs.removed) << cs.what;
    }
}

TEST_F(ListLockTest, RemoveRowsRewritesTheFileAsItIsNow)
{
    const fs::path list = folder_ / "list.txt";
    writeFile(list, "# keep\r\n" + line("1") + "\r\n" + line("2") + "\r\n");
    std::size_t left = 9;
    ASSERT_TRUE(ListFiles::removeRows({row("1")}, list, left));
    EXPECT_EQ(readFile(list), "# keep\r\n" + line("2") + "\r\n");
    EXPECT_EQ(left, 1u);
    EXPECT_FALSE(ListFiles::removeRows({row("2")}, folder_ / "missing.txt", left));
    EXPECT_FALSE(fs::exists(folder_ / "missing.txt"));
}

TEST_F(ListLockTest, ASecondRunLockIsRefusedAndNamesTheHolder)
{
    const fs::path list = folder_ / "list.txt";
    writeFile(list, "");
    long holder = -1;
    {
        ListFileLock first(list);
        ASSERT_TRUE(first.tryLockRun(holder));
        // Through another path to the same file as well.
        fs::create_symlink(list, folder_ / "link.txt");
        ListFileLock second(folder_ / "link.txt");
        EXPECT_FALSE(second.tryLockRun(holder));
        EXPECT_EQ(holder, static_cast<long>(::getpid()));
        // Edits are not held up by a run.
        second.lockEdits();
        second.unlockEdits();
    }
    ListFileLock again(list);
    EXPECT_TRUE(again.tryLockRun(holder));
    EXPECT_TRUE(fs::exists(ListFileLock::lockFileFor(list)));
    EXPECT_EQ(ListFileLock::lockFileFor(folder_ / "link.txt"), folder_ / ".list.txt.lock");
}

// Writers appending at once and a run's rewrite in between: no row is lost.
TEST_F(ListLockTest, ConcurrentAppendsAndRewritesLoseNoRow)
{
    const fs::path list = folder_ / "list.txt";
    writeFile(list, line("0") + "\r\n");
    constexpr int kWriters = 4;
    constexpr int kRows = 40;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRows; ++i) {
                EXPECT_TRUE(ListFiles::appendRows({row(std::to_string(w * 1000 + i + 1))}, list).ok);
            }
        });
    }
    writers.emplace_back([&] {
        std::size_t left = 0;
        EXPECT_TRUE(ListFiles::removeRows({row("0")}, list, left));
    });
    for (std::thread& t : writers) {
        t.join();
    }
    const std::string bytes = readFile(list);
    EXPECT_EQ(ListFiles::parseListText(bytes).size(), static_cast<std::size_t>(kWriters * kRows));
    EXPECT_EQ(bytes.find(line("0") + "\r\n"), std::string::npos);
}

// Without a writable folder there is nothing to lock and nothing is refused.
TEST_F(ListLockTest, AFolderWithoutLockFileTakesNoLocks)
{
    long holder = -1;
    ListFileLock first(folder_ / "missing" / "list.txt");
    ListFileLock second(folder_ / "missing" / "list.txt");
    EXPECT_TRUE(first.tryLockRun(holder));
    EXPECT_TRUE(second.tryLockRun(holder));
}
