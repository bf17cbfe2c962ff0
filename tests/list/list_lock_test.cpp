// Sharing one list file: the rewrite after a run takes out exactly its rows
// and keeps every other line byte for byte; the locks keep concurrent
// writers from losing rows and a second run from starting.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/scratch_folder.h"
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
    test::ScratchFolder scratch_{"listlock"};
    const fs::path folder_ = scratch_.path();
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
        {"rows joined by CR only read as one odd line",
         a + "\r" + b + "\r\n" + c + "\r\n",
         {row("1"), row("2"), row("3")},
         a + "\r" + b + "\r\n",
         1},
        {"a name holding || is not a row",
         "x||y||" + b + "\r\n" + a + "\r\n",
         {row("1"), row("2")},
         "x||y||" + b + "\r\n",
         1},
        {"LF only, no break at the end", a + "\n" + b + "\n" + c, {row("3")}, a + "\n" + b + "\n", 1},
        {"last line goes, the one before keeps its break", a + "\r\n" + b, {row("2")}, a + "\r\n", 1},
        {"a duplicate row takes out one line", a + "\r\n" + a + "\r\n", {row("1")}, a + "\r\n", 1},
        {"a row asked twice takes out two of three lines",
         a + "\r\n" + b + "\r\n" + a + "\r\n" + a + "\r\n",
         {row("1"), row("2"), row("1")},
         a + "\r\n",
         3},
        {"rows not in the file are skipped", a + "\r\n", {row("9")}, a + "\r\n", 0},
        {"blank lines and spaces stay", "  \r\n" + a + "\r\n\r\n", {row("1")}, "  \r\n\r\n", 1},
        {"zero byte and EOF byte end lines",
         a + std::string(1, '\0') + b + "\x1A" + c,
         {row("2")},
         a + std::string(1, '\0') + c,
         1},
        {"a row added after the run started stays",
         a + "\r\n" + b + "\r\n" + c + "\r\n",
         {row("1"), row("3")},
         b + "\r\n",
         2},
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

// The run lock is refused through any path to the list, with the holder's
// process id (another process's, as a refusal always is), and nothing is
// ever written into the lock file.
TEST_F(ListLockTest, ASecondRunLockIsRefusedAndNamesTheHolder)
{
    const fs::path list = folder_ / "list.txt";
    writeFile(list, "");
    fs::create_symlink(list, folder_ / "link.txt");
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(done[1]);
        ListFileLock held(list);
        long none = 0;
        const char took = held.tryLockRun(none) ? 'y' : 'n';
        [[maybe_unused]] const ssize_t said = ::write(ready[1], &took, 1);
        char end = 0;
        [[maybe_unused]] const ssize_t heard = ::read(done[0], &end, 1);  // until the parent is done
        ::_exit(0);
    }
    char took = 0;
    ASSERT_EQ(::read(ready[0], &took, 1), 1);
    EXPECT_EQ(took, 'y');
    long holder = -1;
    {
        ListFileLock second(folder_ / "link.txt");
        EXPECT_TRUE(second.problem().empty()) << second.problem();
        EXPECT_FALSE(second.tryLockRun(holder));
        EXPECT_EQ(holder, static_cast<long>(child));
        // Edits are not held up by a run.
        EXPECT_EQ(second.lockEdits(), EditLockResult::Taken);
        second.unlockEdits();
    }
    {
        // A second holder in the holder's own process is refused as well.
        ListFileLock first(list);
        ListFileLock second(list);
        ::close(done[1]);
        ::waitpid(child, nullptr, 0);
        EXPECT_TRUE(first.tryLockRun(holder));
        EXPECT_FALSE(second.tryLockRun(holder));
    }
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(done[0]);
    ListFileLock again(list);
    EXPECT_TRUE(again.tryLockRun(holder));
    EXPECT_EQ(fs::file_size(ListFileLock::lockFileFor(list)), 0u);
    EXPECT_EQ(ListFileLock::lockFileFor(folder_ / "link.txt"), folder_ / ".list.txt.lock");
}

// Whatever is found at the lock file's place, nothing is written through it:
// a link, a folder, a FIFO or another user's file is a problem naming the
// lock file and the reason, and no lock is taken; a regular file of ours is
// used as it is, its bytes untouched, even when it is a hard link.
TEST_F(ListLockTest, ALockFileThatIsNotOursIsRefusedAndNeverWritten)
{
    const fs::path list = folder_ / "list.txt";
    const fs::path lockFile = folder_ / ".list.txt.lock";
    const fs::path victim = folder_ / "victim.txt";
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* reason;  // empty: the lock works
    };
    const std::vector<Case> cases = {
        {"symbolic link to a file", [&] { fs::create_symlink(victim, lockFile); }, "is a symbolic link"},
        {"dangling symbolic link", [&] { fs::create_symlink(folder_ / "made.txt", lockFile); }, "is a symbolic link"},
        {"folder", [&] { fs::create_directory(lockFile); }, "is a folder"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(lockFile.c_str(), 0644), 0); }, "is not a regular file"},
        {"hard link to a file", [&] { fs::create_hard_link(victim, lockFile); }, ""},
        {"an earlier run's lock file with bytes", [&] { writeFile(lockFile, "7742\n"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        writeFile(list, line("1") + "\r\n");
        writeFile(victim, "precious");
        c.plant();
        const std::string before = fs::is_regular_file(lockFile) ? readFile(lockFile) : std::string();
        {
            ListFileLock lock(list);
            long holder = -1;
            if (*c.reason == '\0') {
                EXPECT_TRUE(lock.problem().empty()) << lock.problem();
                EXPECT_TRUE(lock.tryLockRun(holder));
                EXPECT_EQ(lock.lockEdits(), EditLockResult::Taken);
                lock.unlockEdits();
            } else {
                EXPECT_NE(lock.problem().find(lockFile.string() + " " + c.reason), std::string::npos) << lock.problem();
                EXPECT_FALSE(lock.tryLockRun(holder));
                EXPECT_EQ(holder, 0);
                EXPECT_EQ(lock.lockEdits(), EditLockResult::Failed);
            }
            // The list's writers refuse just as well, with the same reason.
            std::string problem;
            std::size_t left = 0;
            EXPECT_EQ(ListFiles::removeRows({row("1")}, list, left, &problem), *c.reason == '\0') << problem;
            if (*c.reason != '\0') {
                EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
                EXPECT_EQ(readFile(list), line("1") + "\r\n");
                EXPECT_FALSE(ListFiles::appendRows({row("2")}, list).ok);
            }
        }
        EXPECT_EQ(readFile(victim), "precious");
        EXPECT_FALSE(fs::exists(folder_ / "made.txt"));
        if (fs::is_regular_file(lockFile)) {
            EXPECT_EQ(readFile(lockFile), before);
        }
    }
}

// Runs `body` in a child process as the user nobody; what it returns comes
// back as text.
std::string asNobody(const std::function<std::string()>& body)
{
    int out[2];
    if (::pipe(out) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string text = "cannot become nobody";
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
            text = body();
        }
        [[maybe_unused]] const ssize_t written = ::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

// Another user's view: a lock file it cannot open for writing (left by an
// earlier run of another user, say with sudo) is a problem and nothing is
// done; a list in a folder it cannot write keeps working for reading, runs
// there still exclude each other (the list itself is locked), and the
// rewrite fails with the system's reason, the list keeping its bytes.
TEST_F(ListLockTest, AnotherUsersLockFileOrFolder)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run a part as another user (nobody)";
    }
    const fs::path list = folder_ / "list.txt";
    writeFile(list, line("1") + "\r\n");
    // The list itself may be written by anyone; its folder is root's and
    // read-only for nobody.
    fs::permissions(list, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);

    const std::string readOnly = asNobody([&] {
        ListFileLock first(list);
        ListFileLock second(list);
        long holder = -1;
        std::string problem;
        std::size_t left = 0;
        std::string seen = first.problem() + "|";
        seen += first.tryLockRun(holder) ? "run|" : "no run|";
        seen += second.tryLockRun(holder) ? "second run|" : "no second run|";
        seen += second.lockEdits() == EditLockResult::Taken ? "edits|" : "no edits|";
        seen += ListFiles::removeRows({row("1")}, list, left, &problem) ? "rewritten" : problem;
        return seen;
    });
    EXPECT_EQ(readOnly,
              "|run|no second run|edits|the folder " + folder_.string() + " cannot be written: Permission denied");
    EXPECT_FALSE(fs::exists(folder_ / ".list.txt.lock"));
    EXPECT_EQ(readFile(list), line("1") + "\r\n");

    // A lock file of root's, 0644.
    {
        ListFileLock made(list);
    }
    const std::string foreign = asNobody([&] {
        ListFileLock lock(list);
        long holder = -1;
        return lock.problem() + "|" + (lock.tryLockRun(holder) ? "run" : "no run");
    });
    EXPECT_EQ(foreign,
              "the lock file " + (folder_ / ".list.txt.lock").string() + " cannot be opened: Permission denied|no run");
}

// The wait for another editor has a bound and can be given up; the user
// hears of a wait that lasts.
TEST_F(ListLockTest, TheWaitForAnotherEditorIsBounded)
{
    const fs::path list = folder_ / "list.txt";
    writeFile(list, line("1") + "\r\n");
    ListFileLock editor(list);
    ASSERT_EQ(editor.lockEdits(), EditLockResult::Taken);

    ListFileLock waiter(list);
    int told = 0;
    EditLockWait wait;
    wait.limit = std::chrono::milliseconds(300);
    wait.notice = std::chrono::milliseconds(0);
    wait.waiting = [&told] { ++told; };
    EXPECT_EQ(waiter.lockEdits(wait), EditLockResult::TimedOut);
    EXPECT_EQ(told, 1);

    std::atomic<bool> cancel{true};
    wait.cancel = &cancel;
    wait.limit = std::chrono::milliseconds(60000);
    EXPECT_EQ(waiter.lockEdits(wait), EditLockResult::Cancelled);

    // A rewrite that cannot get the lock changes nothing and says why.
    ListFiles::ListEdit edit;
    edit.wait.limit = std::chrono::milliseconds(200);
    std::string problem;
    std::size_t left = 0;
    EXPECT_FALSE(ListFiles::removeRows({row("1")}, list, left, &problem, edit));
    EXPECT_NE(problem.find("another process has been changing the list file"), std::string::npos) << problem;
    EXPECT_NE(problem.find(".list.txt.lock"), std::string::npos) << problem;
    EXPECT_EQ(readFile(list), line("1") + "\r\n");

    // Once the other editor is done, the lock is taken even with a give-up
    // already asked for: a rewrite that can go on is finished.
    editor.unlockEdits();
    EXPECT_EQ(waiter.lockEdits(wait), EditLockResult::Taken);
}

// A list file that must not be replaced: one with other hard links (its
// other names would keep the old rows) and one marked read-only. Both
// writers refuse with the reason and the file keeps its bytes, links and
// mode.
TEST_F(ListLockTest, AHardLinkedOrReadOnlyListIsNotReplaced)
{
    const fs::path list = folder_ / "list.txt";
    const std::string bytes = line("1") + "\r\n" + line("2") + "\r\n";
    struct Case {
        const char* what;
        std::function<void()> mark;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"hard link", [&] { fs::create_hard_link(list, folder_ / "other.txt"); }, "has 2 hard links"},
        {"mode 0444",
         [&] { fs::permissions(list, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read); },
         "is marked read-only"},
        {"an ordinary list", [] {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        writeFile(list, bytes);
        c.mark();
        const auto before = fs::status(list).permissions();
        const bool refused = *c.reason != '\0';
        const std::string known = ListFiles::listReplaceProblem(list);
        EXPECT_EQ(known.empty(), !refused) << known;
        EXPECT_NE(known.find(c.reason), std::string::npos) << known;
        std::string problem;
        std::size_t left = 0;
        EXPECT_EQ(ListFiles::removeRows({row("1")}, list, left, &problem), !refused);
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
        const ListFiles::Message added = ListFiles::appendRows({row("3")}, list);
        EXPECT_EQ(added.ok, !refused) << added.text;
        if (refused) {
            EXPECT_EQ(readFile(list), bytes);
            EXPECT_EQ(fs::hard_link_count(list), std::string(c.what) == "hard link" ? 2u : 1u);
            EXPECT_EQ(fs::status(list).permissions(), before);
        } else {
            EXPECT_EQ(readFile(list), line("2") + "\r\n" + line("3") + "\r\n");
        }
    }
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

// Without a folder there is nothing to lock and nothing is refused.
TEST_F(ListLockTest, AMissingFolderTakesNoLocks)
{
    long holder = -1;
    ListFileLock first(folder_ / "missing" / "list.txt");
    ListFileLock second(folder_ / "missing" / "list.txt");
    EXPECT_TRUE(first.problem().empty());
    EXPECT_TRUE(first.tryLockRun(holder));
    EXPECT_TRUE(second.tryLockRun(holder));
}
