// The list's locks and the end of a run as scripts meet them: what is found
// at the lock file's place, lists that must not be replaced, and signals
// between the package write and the end of the list's rewrite.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <ctime>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "cli/cli_process.h"
#include "common/scratch_folder.h"
#include "common/test_files.h"
#include "list/list_files.h"
#include "list/list_lock.h"
#include "sandbox/sandbox.h"
#include "support/gbk.h"

extern char** environ;

using namespace kestrelo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestrelo::test::CliResult;
using kestrelo::test::count;
using kestrelo::test::readFile;
using kestrelo::test::writeFile;

namespace {

std::string utf8(const std::string& gbk) { return gbkToUtf8(gbk); }

// Waits (at most 20 s) until `file` holds `text`.
bool waitForText(const fs::path& file, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (readFile(file).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class ListLockCliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = dir_ / "home";
        tzset();  // before the sandbox's threads start
        fs::create_directories(home_ / "options");
        list_ = dir_ / "list.txt";
    }
    void TearDown() override { sandbox_.stop(); }

    void prepareHome()
    {
        sandbox::SandboxOptions options;
        options.latencyMs = 20;
        options.descPictures = 0;
        options.propPictures = 1;
        options.mainPictures = 1;
        ASSERT_TRUE(sandbox_.start(options));
        writeFile(home_ / "options" / "options.ini", sandbox_.serviceSection() + "request_timeout=5\n");
        std::string text;
        for (const auto& credential : sandbox_.credentials()) {
            text += credential.key + " " + credential.secret + "\n";
        }
        writeFile(home_ / "options" / "credentials", text);
        ::chmod((home_ / "options" / "credentials").c_str(), 0600);
    }
    std::string listLine(std::size_t index)
    {
        const sandbox::ItemInfo& item = sandbox_.items().at(index);
        return item.title + "||" + item.id + "||" + item.price + "||" + sandbox_.itemAddress(item.id) + "\r\n";
    }
    std::string listOf(std::size_t from, std::size_t to)
    {
        std::string text;
        for (std::size_t i = from; i < to; ++i) {
            text += listLine(i);
        }
        return text;
    }
    // The sandbox items (by index, of the first `items`) a run started on,
    // by its log; the package's row count must agree.
    std::vector<std::size_t> packaged(const CliResult& run, const fs::path& package, std::size_t items)
    {
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < items; ++i) {
            if (run.out.find(utf8(" 个宝贝:" + sandbox_.items().at(i).title + "\n")) != std::string::npos) {
                found.push_back(i);
            }
        }
        EXPECT_EQ(count(readFile(package), "\r\n"), 3 + found.size()) << package;
        return found;
    }
    std::vector<std::string> generateArgs(const fs::path& out)
    {
        return {"--home", home_.string(), "generate", "--list", list_.string(), "--out", out.string()};
    }

    test::ScratchFolder scratch_{"cli-locks"};
    const fs::path dir_ = scratch_.path();
    fs::path home_;
    fs::path list_;
    sandbox::Sandbox sandbox_;
};

// Whatever was planted at the lock file's place, and a list with a second
// hard link (a second run through it would not meet the first one's lock,
// and a rewrite would part the names): generate and collect stop before any
// work with status 1 and a message naming the file and the reason, and no
// file is written through the plant.
TEST_F(ListLockCliTest, LockFileProblemsAndHardLinkedListsStopBeforeAnyWork)
{
    const fs::path lockFile = dir_ / ".list.txt.lock";
    const fs::path victim = dir_ / "victim.txt";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"link to a file", [&] { fs::create_symlink(victim, lockFile); }, lockFile.string() + " is a symbolic link"},
        {"dangling link", [&] { fs::create_symlink(dir_ / "made.txt", lockFile); },
         lockFile.string() + " is a symbolic link"},
        {"folder", [&] { fs::create_directory(lockFile); }, lockFile.string() + " is a folder"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(lockFile.c_str(), 0644), 0); }, lockFile.string() + " is not a regular file"},
        {"hard-linked list", [&] { fs::create_hard_link(list_, dir_ / "other.txt"); },
         list_.string() + " has 2 hard links"},
    };
    const std::string rows = "name1||1||1.00||http://127.0.0.1:1/item.htm?id=1\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::create_directories(home_ / "options");
        writeFile(list_, rows);
        writeFile(victim, "precious");
        c.plant();
        const CliResult generated = test::runCli(dir_, generateArgs(dir_ / "pack.csv"));
        EXPECT_EQ(generated.status, 1) << generated.err;
        EXPECT_NE(generated.err.find(c.said), std::string::npos) << generated.err;
        EXPECT_NE(generated.err.find("nothing was done"), std::string::npos) << generated.err;
        EXPECT_FALSE(fs::exists(dir_ / "pack.csv"));
        const CliResult collected = test::runCli(dir_, {"--home", home_.string(), "collect", "--item",
                                                        "http://127.0.0.1:1/item.htm?id=2", "--list", list_.string()});
        EXPECT_EQ(collected.status, 1) << collected.err;
        EXPECT_NE(collected.err.find(c.said), std::string::npos) << collected.err;
        EXPECT_EQ(readFile(list_), rows);
        EXPECT_EQ(readFile(victim), "precious");
        EXPECT_FALSE(fs::exists(dir_ / "made.txt"));
    }
}

// A list marked read-only is not replaced: the package is written and the
// run exits 4 naming the packaged rows, the list keeps its bytes and mark.
// collect says so before its crawl.
TEST_F(ListLockCliTest, AReadOnlyListIsRespected)
{
    prepareHome();
    writeFile(list_, listOf(0, 3));
    ::chmod(list_.c_str(), 0444);
    const CliResult result = test::runCli(dir_, generateArgs(dir_ / "pack.csv"));
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.err.find(list_.string() + " is marked read-only"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(utf8("下列已打包的 3 个宝贝仍在其中")), std::string::npos) << result.err;
    EXPECT_EQ(packaged(result, dir_ / "pack.csv", 3).size(), 3u);
    EXPECT_EQ(readFile(list_), listOf(0, 3));
    EXPECT_EQ(fs::status(list_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    const CliResult collected =
        test::runCli(dir_, {"--home", home_.string(), "collect", "--item",
                            sandbox_.itemAddress(sandbox_.items().at(5).id), "--list", list_.string()});
    EXPECT_EQ(collected.status, 1) << collected.err;
    EXPECT_NE(collected.err.find("is marked read-only"), std::string::npos) << collected.err;
    EXPECT_EQ(readFile(list_), listOf(0, 3));
}

// A signal at each step of the end of a run: right after the package
// write, while waiting for another process's edit lock, and once that lock
// is free (the rewrite then goes on). Each leaves a state the next run
// handles as the messages say: after all runs every row was packaged
// exactly once, and the row another process added meanwhile survives.
TEST_F(ListLockCliTest, ASignalAtTheEndOfARunLeavesAStateTheNextRunHandles)
{
    prepareHome();
    enum class Step { AfterThePackageWrite, WhileWaitingForTheEditLock, OnceTheEditLockIsFree };
    for (const Step step :
         {Step::AfterThePackageWrite, Step::WhileWaitingForTheEditLock, Step::OnceTheEditLockIsFree}) {
        SCOPED_TRACE(static_cast<int>(step));
        fs::remove(dir_ / "first.csv");
        fs::remove(dir_ / "second.csv");
        writeFile(list_, listOf(0, 4));
        const bool holdLock = step != Step::AfterThePackageWrite;
        ListFileLock editor(list_);
        if (holdLock) {
            ASSERT_EQ(editor.lockEdits(), EditLockResult::Taken);
        }
        const CliResult first =
            test::runCli(dir_, generateArgs(dir_ / "first.csv"), [&](pid_t pid, const fs::path& out) {
                if (!holdLock) {
                    ASSERT_TRUE(waitForText(out, utf8(" 文件写成功！")));
                    ::kill(pid, SIGTERM);
                    std::this_thread::sleep_for(20ms);
                    ::kill(pid, SIGINT);
                    return;
                }
                // The run waits for the editor, who adds a row meanwhile.
                ASSERT_TRUE(waitForText(out.parent_path() / "stderr", utf8("等待其完成")));
                writeFile(list_, listOf(0, 5));
                if (step == Step::WhileWaitingForTheEditLock) {
                    ::kill(pid, SIGTERM);
                    return;
                }
                // Stopped, the lock given back, then the signal: the run finds
                // the lock free and a signal taken at the same time.
                ::kill(pid, SIGSTOP);
                std::this_thread::sleep_for(100ms);
                editor.unlockEdits();
                ::kill(pid, SIGTERM);
                ::kill(pid, SIGCONT);
            });
        editor.unlockEdits();
        EXPECT_EQ(packaged(first, dir_ / "first.csv", 5), (std::vector<std::size_t>{0, 1, 2, 3}));
        if (step == Step::WhileWaitingForTheEditLock) {
            EXPECT_EQ(first.status, 4) << first.err;
            EXPECT_NE(first.err.find("interrupted while waiting"), std::string::npos) << first.err;
            EXPECT_NE(first.err.find(utf8("下列已打包的 4 个宝贝仍在其中")), std::string::npos) << first.err;
            EXPECT_EQ(readFile(list_), listOf(0, 5));
            // As the message asks: the named rows are taken out by hand.
            std::vector<ItemRow> named;
            for (std::size_t i = 0; i < 4; ++i) {
                EXPECT_NE(first.err.find("  " + sandbox_.items().at(i).id + "||"), std::string::npos) << i;
                named.push_back(ListFiles::parseListText(listLine(i)).at(0));
            }
            std::size_t left = 0;
            ASSERT_TRUE(ListFiles::removeRows(named, list_, left));
        } else {
            EXPECT_EQ(first.status, 0) << first.err;
        }
        EXPECT_EQ(readFile(list_), holdLock ? listLine(4) : std::string());

        const CliResult second = test::runCli(dir_, generateArgs(dir_ / "second.csv"));
        if (holdLock) {
            EXPECT_EQ(second.status, 0) << second.err;
            EXPECT_EQ(packaged(second, dir_ / "second.csv", 5), std::vector<std::size_t>{4});
        } else {
            EXPECT_EQ(second.status, 1) << second.err;  // nothing left to package
            EXPECT_FALSE(fs::exists(dir_ / "second.csv"));
        }
        EXPECT_EQ(readFile(list_), "");
    }
}

// collect while another process edits the list: it waits, saying so, and
// adds its row once the other is done; a signal while it waits gives the
// wait up with status 1 and the list as the other left it.
TEST_F(ListLockCliTest, CollectWaitsForAnotherEditorAndASignalGivesTheWaitUp)
{
    prepareHome();
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt);
        writeFile(list_, listLine(0));
        ListFileLock editor(list_);
        ASSERT_EQ(editor.lockEdits(), EditLockResult::Taken);
        const CliResult collected =
            test::runCli(dir_,
                         {"--home", home_.string(), "collect", "--item",
                          sandbox_.itemAddress(sandbox_.items().at(1).id), "--list", list_.string()},
                         [&](pid_t pid, const fs::path& out) {
                             ASSERT_TRUE(waitForText(out.parent_path() / "stderr", utf8("等待其完成")));
                             writeFile(list_, listLine(0) + listLine(2));
                             if (interrupt) {
                                 ::kill(pid, SIGTERM);
                             } else {
                                 editor.unlockEdits();
                             }
                         });
        editor.unlockEdits();
        if (interrupt) {
            EXPECT_EQ(collected.status, 1) << collected.err;
            EXPECT_NE(collected.err.find("interrupted while waiting"), std::string::npos) << collected.err;
            EXPECT_EQ(readFile(list_), listLine(0) + listLine(2));
        } else {
            EXPECT_EQ(collected.status, 0) << collected.err;
            const std::string after = readFile(list_);
            EXPECT_EQ(after.rfind(listLine(0) + listLine(2), 0), 0u) << after;
            EXPECT_NE(after.find("||" + sandbox_.items().at(1).id + "||"), std::string::npos) << after;
        }
    }
}

// Runs kestrelo-cli as the user nobody (through setpriv); standard output
// and error go to files in `dir`.
CliResult runAsNobody(const fs::path& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    std::string(KESTRELO_BINARY_DIR) + "/src/kestrelo-cli"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const fs::path out = dir / "stdout";
    const fs::path err = dir / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    CliResult result;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.err = "cannot start setpriv";
        return result;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

// Another user's view of a list: in a folder it cannot write (no lock file
// can be made there) a run goes on, and ends with status 4 naming its rows
// as the list cannot be rewritten; a lock file it cannot open (another
// user's, left say by a run under sudo) stops the run before any work.
TEST_F(ListLockCliTest, AnotherUsersFolderOrLockFile)
{
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs root and setpriv, to run kestrelo-cli as another user (nobody)";
    }
    prepareHome();
    ASSERT_EQ(::chown((home_ / "options" / "credentials").c_str(), 65534, 65534), 0);
    const fs::path outFolder = dir_ / "out";
    fs::create_directories(outFolder);
    ASSERT_EQ(::chown(outFolder.c_str(), 65534, 65534), 0);
    writeFile(list_, listOf(0, 2));  // root's, in root's folder

    const std::vector<std::string> args = {
        "--home", home_.string(), "generate", "--list", list_.string(), "--out", (outFolder / "pack.csv").string()};
    const CliResult readOnly = runAsNobody(dir_, args);
    EXPECT_EQ(readOnly.status, 4) << readOnly.err;
    EXPECT_NE(readOnly.err.find(utf8("下列已打包的 2 个宝贝仍在其中")), std::string::npos) << readOnly.err;
    EXPECT_EQ(readFile(list_), listOf(0, 2));
    EXPECT_FALSE(fs::exists(dir_ / ".list.txt.lock"));

    // The list in a folder of nobody's, with a lock file of root's.
    const fs::path shared = dir_ / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    writeFile(shared / "list.txt", listOf(0, 2));
    ASSERT_EQ(::chown((shared / "list.txt").c_str(), 65534, 65534), 0);
    {
        ListFileLock made(shared / "list.txt");
    }
    fs::remove(outFolder / "pack.csv");
    const CliResult foreign =
        runAsNobody(dir_, {"--home", home_.string(), "generate", "--list", (shared / "list.txt").string(), "--out",
                           (outFolder / "pack.csv").string()});
    EXPECT_EQ(foreign.status, 1) << foreign.err;
    EXPECT_NE(foreign.err.find("the lock file " + (shared / ".list.txt.lock").string() +
                               " cannot be opened: Permission denied; nothing was done"),
              std::string::npos)
        << foreign.err;
    EXPECT_FALSE(fs::exists(outFolder / "pack.csv"));
    EXPECT_EQ(readFile(shared / "list.txt"), listOf(0, 2));
}

}  // namespace
