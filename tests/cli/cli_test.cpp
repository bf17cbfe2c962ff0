// kestrelo-cli as scripts use it: the real executable against the sandbox,
// its exit statuses, its output, the rewritten list file and Ctrl-C.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "cli/cli_process.h"
#include "common/scratch_folder.h"
#include "common/test_files.h"
#include "list/list_lock.h"
#include "package/package_file.h"
#include "sandbox/sandbox.h"
#include "support/gbk.h"

// Starts the built executable as a child process on a scratch home and judges it from outside:
// exit status, both output streams, the files left behind and the requests that reached the
// sandbox. Most tests call prepareHome to start the sandbox and write settings and credentials,
// then write a list and run a command; some step in while the child is running. Expected list
// bytes come from listLine and listOf, so an untouched list can be compared exactly. Statuses seen
// here are 0 for success, 1 for failure, 2 for wrong usage, 3 for a partial result, 4 for a list
// that could not be rewritten and 130 after a signal.
extern char** environ;

using namespace kestrelo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestrelo::test::CliResult;
using kestrelo::test::count;
using kestrelo::test::readFile;

namespace {

// Needed by the tests that start the executable themselves instead of through runCli, because they
// want a pipe or a shell redirection on its output.
const std::string kCli = std::string(KESTRELO_BINARY_DIR) + "/src/kestrelo-cli";

void writeFile(const fs::path& path, const std::string& bytes, mode_t mode = 0644)
{
    // The mode given to open is reduced by the umask and ignored when the file already exists, so
    // fchmod sets it again afterwards. Without that, rewriting a credentials file with a different
    // mode would keep the old one, and the tests on readable credentials would not test what they
    // say.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

// Literals here are GBK; the executable speaks UTF-8.
std::string utf8(const std::string& gbk) { return gbkToUtf8(gbk); }

// The sandbox is not started by SetUp, so tests of argument errors or signals run without one. A
// test that uses sandbox items or credentials calls prepareHome first. The home, the list and the
// captured output all lie below one scratch folder.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = dir_ / "home";
        tzset();  // before the sandbox's threads start
        fs::create_directories(home_ / "options");
    }
    // Also runs after tests that never started the sandbox, so stop() has to accept that state.
    void TearDown() override { sandbox_.stop(); }

    void prepareHome(sandbox::SandboxOptions options = {}, bool credentials = true)
    {
        ASSERT_TRUE(sandbox_.start(options));
        // The extra line is appended directly to the service section and so belongs to it. Tests
        // that write this file again have to keep serviceSection(), or the executable would no
        // longer talk to the sandbox.
        writeFile(home_ / "options" / "options.ini", sandbox_.serviceSection() + "request_timeout=5\n");
        if (credentials) {
            std::string text = "# sandbox\n";
            for (const auto& credential : sandbox_.credentials()) {
                text += credential.key + " " + credential.secret + "\n";
            }
            // Mode 0600 is required: credentials that others may read are refused, as
            // NothingHappensWithoutUsableCredentials shows.
            writeFile(home_ / "options" / "credentials", text, 0600);
        }
    }
    // Builds a row as title, id, price and address separated by "||" and ended by CR LF, with the
    // title in GBK. An index beyond the sandbox's items throws instead of giving a broken row.
    std::string listLine(std::size_t index)
    {
        const sandbox::ItemInfo& item = sandbox_.items().at(index);
        return item.title + "||" + item.id + "||" + item.price + "||" + sandbox_.itemAddress(item.id) + "\r\n";
    }
    // Joins the rows of items 0 to items - 1. The result is the same on each call, so tests write
    // it once and later compare the file with a fresh copy to show that the list was left alone.
    std::string listOf(std::size_t items)
    {
        std::string text;
        for (std::size_t i = 0; i < items; ++i) {
            text += listLine(i);
        }
        return text;
    }

    // Runs the executable; `whileRunning` gets its process id and the path
    // of its standard output while it runs.
    CliResult run(const std::vector<std::string>& args,
                  const std::function<void(pid_t, const fs::path&)>& whileRunning = {})
    {
        return test::runCli(dir_, args, whileRunning);
    }

    // scratch_ stays ahead of dir_, which is initialised from it.
    test::ScratchFolder scratch_{"cli"};
    const fs::path dir_ = scratch_.path();
    fs::path home_;
    sandbox::Sandbox sandbox_;
};

TEST_F(CliTest, WrongUsageExitsTwo)
{
    // No case gets as far as needing a home or a server: each is refused while the arguments are
    // read. The usage text goes to standard error and standard output stays empty, so a script
    // reading the output gets nothing to misread.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--home"},
        {"generate", "--layout", "6x"},
        {"generate", "--layout"},
        {"generate", "--bogus"},
        {"generate", "--list"},
        {"generate", "extra"},
        {"demo", "now"},
    };
    for (const auto& args : cases) {
        const CliResult result = run(args);
        EXPECT_EQ(result.status, 2) << ::testing::PrintToString(args);
        EXPECT_NE(result.err.find("usage: kestrelo-cli"), std::string::npos);
        EXPECT_TRUE(result.out.empty());
    }
}

TEST_F(CliTest, NothingHappensWithoutUsableCredentials)
{
    prepareHome({}, false);
    writeFile(home_ / "list.txt", listOf(2));
    CliResult result = run({"--home", home_.string(), "generate"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(utf8("预定信息 加载失败，请重新启动--")), std::string::npos);
    EXPECT_TRUE(result.out.empty());
    // No request at all means the refusal came before any network work, not after a first failed
    // fetch.
    EXPECT_EQ(sandbox_.requests().size(), 0u);

    // A file others may read is refused as well.
    writeFile(home_ / "options" / "credentials", "21000001 secret\n", 0644);
    result = run({"--home", home_.string(), "generate"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(utf8("预定信息 加载失败，请重新启动--")), std::string::npos);
    EXPECT_EQ(readFile(home_ / "list.txt"), listOf(2));
    // The home is searched because a package goes there when --out is not given.
    for (const auto& entry : fs::directory_iterator(home_)) {
        EXPECT_NE(entry.path().extension(), ".csv");
    }
}

TEST_F(CliTest, UnreadableListOrUnwritablePackageExitOne)
{
    prepareHome();
    // The sandbox and credentials are in order here, so the unreadable list is the one thing left
    // to fail on.
    CliResult result = run({"--home", home_.string(), "generate", "--list", (dir_ / "none.txt").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(sandbox_.requests().size(), 0u);

    writeFile(dir_ / "list.txt", listOf(3));
    const std::string out = (dir_ / "missing" / "pack.csv").string();
    result = run({"--home", home_.string(), "generate", "--list", (dir_ / "list.txt").string(), "--out", out});
    EXPECT_EQ(result.status, 1);
    // The package's folder is checked before the run starts.
    EXPECT_NE(result.err.find(utf8("保存文件夹不存在：") + (dir_ / "missing").string()), std::string::npos)
        << result.err;
    EXPECT_EQ(sandbox_.requests().size(), 0u);
    EXPECT_EQ(result.out.find(utf8(" 文件写成功！")), std::string::npos);
    // Nothing was lost: the packaged rows are still listed.
    EXPECT_EQ(readFile(dir_ / "list.txt"), listOf(3));
}

TEST_F(CliTest, ClashingFilesAreRefusedBeforeAnyWork)
{
    prepareHome();
    const fs::path list = dir_ / "list.txt";
    const fs::path folder = dir_ / "folder";
    fs::create_directories(folder);
    fs::create_directories(dir_ / "pack");
    // A folder called out.csv catches the case where --out names "out": the extension is added
    // first, and only the resulting path turns out to be a folder.
    fs::create_directories(dir_ / "out.csv");
    writeFile(list, listOf(2));
    writeFile(dir_ / "pack" / "list.txt", listOf(2));
    writeFile(dir_ / "pack2", listOf(2));
    // The links give the list a second name, one through a symbolic link and one through the same
    // inode. Comparing path texts would find neither, and writing the package would destroy the
    // list.
    fs::create_symlink(list, dir_ / "link.csv");
    fs::create_hard_link(list, dir_ / "hard.csv");
    const std::string l = list.string();
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // In each case one output would overwrite or enclose another file of the run. The folder "sub"
    // is never created, so the path through ".." has to be recognised although the file system
    // cannot resolve it. A package pack2.csv has the picture folder pack2, which is where that
    // case's list lies.
    const std::vector<Case> cases = {
        {{"generate", "--list", l, "--out", l}, "are the same file"},
        {{"generate", "--list", l, "--out", (dir_ / "p.csv").string(), "--log", l}, "are the same file"},
        {{"generate", "--list", l, "--out", (dir_ / "p.csv").string(), "--log", (dir_ / "p.csv").string()},
         "are the same file"},
        {{"generate", "--list", l, "--out", (dir_ / "link.csv").string()}, "are the same file"},
        {{"generate", "--list", l, "--out", (dir_ / "hard.csv").string()}, "are the same file"},
        {{"generate", "--list", l, "--out", (dir_ / "sub" / ".." / "list.txt").string()}, "are the same file"},
        // The picture folder is the package's path without its extension.
        {{"generate", "--list", (dir_ / "pack2").string(), "--out", (dir_ / "pack2.csv").string()},
         "are the same file"},
        {{"generate", "--list", (dir_ / "pack" / "list.txt").string(), "--out", (dir_ / "pack.csv").string()},
         "lies inside the picture folder"},
        {{"generate", "--list", l, "--out", (dir_ / "p.csv").string(), "--log", (dir_ / "p" / "run.log").string()},
         "lies inside the picture folder"},
        {{"generate", "--list", l, "--out", folder.string()}, "--out names an existing folder"},
        {{"generate", "--list", l, "--out", (dir_ / "out").string()}, "is an existing folder"},
        {{"generate", "--list", l, "--out", dir_.string() + "/"}, "--out names an existing folder"},
        {{"collect", "--item", sandbox_.itemAddress(sandbox_.items().at(0).id), "--list", l, "--log", l},
         "are the same file"},
    };
    for (const Case& c : cases) {
        // The home comes before the command, and the case's own arguments follow unchanged.
        std::vector<std::string> args = {"--home", home_.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const CliResult result = run(args);
        EXPECT_EQ(result.status, 2) << result.err;
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the program's name.
        EXPECT_EQ(result.err.rfind("kestrelo-cli: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_TRUE(result.out.empty());
        // The files are checked after each case, not once at the end, so damage is reported with
        // the arguments that caused it.
        EXPECT_EQ(readFile(list), listOf(2));
        EXPECT_EQ(readFile(dir_ / "pack" / "list.txt"), listOf(2));
        EXPECT_EQ(readFile(dir_ / "pack2"), listOf(2));
        EXPECT_TRUE(fs::is_symlink(dir_ / "link.csv"));
        EXPECT_FALSE(fs::exists(dir_ / "p.csv"));
        EXPECT_FALSE(fs::exists(dir_ / "p"));
        EXPECT_TRUE(fs::is_empty(folder));
    }
    EXPECT_EQ(sandbox_.requests().size(), 0u);
}

// The files the program keeps for itself (the list's lock file, the
// settings, the credentials, the options folder) are never written over by
// a package, its picture folder or a log, however they are reached.
TEST_F(CliTest, KeptFilesAreRefusedByIdentity)
{
    prepareHome();
    const fs::path list = home_ / "list.txt";
    writeFile(list, listOf(2));
    const fs::path options = home_ / "options";
    const fs::path lock = ListFileLock::lockFileFor(list);
    // The bytes are kept before any case runs and compared after each one, because a refusal that
    // had already truncated the file would still print the right message.
    const std::string settings = readFile(options / "options.ini");
    const std::string credentials = readFile(options / "credentials");
    fs::create_symlink(options / "credentials", dir_ / "link.log");
    // The link's target does not exist, but opening the link for writing would create it inside
    // the options folder. The check therefore has to follow a link that leads nowhere yet.
    fs::create_symlink(options / "fresh.log", dir_ / "dangling.log");
    fs::create_symlink(options, dir_ / "opts");
    fs::create_hard_link(options / "options.ini", dir_ / "hard.ini");
    fs::create_hard_link(options / "credentials", dir_ / "hard.log");
    const std::string item = sandbox_.itemAddress(sandbox_.items().at(0).id);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The case with options.csv names a harmless file, but its picture folder would be the options
    // folder itself. The others reach a kept file directly, through a link to it or through a link
    // to its folder.
    const std::vector<Case> cases = {
        {{"generate", "--out", lock.string()}, "the list's lock file"},
        {{"generate", "--log", lock.string()}, "the list's lock file"},
        {{"generate", "--log", (options / "credentials").string()}, "is the credentials file"},
        {{"generate", "--out", (options / "options.ini").string()}, "is the settings file"},
        {{"generate", "--out", (options / "p.csv").string()}, "lies inside the options folder"},
        {{"generate", "--out", (home_ / "options.csv").string()}, "the picture folder"},
        {{"generate", "--log", (dir_ / "link.log").string()}, "is the credentials file"},
        {{"generate", "--log", (dir_ / "dangling.log").string()}, "lies inside the options folder"},
        {{"generate", "--out", (dir_ / "opts" / "q.csv").string()}, "lies inside the options folder"},
        {{"generate", "--out", (dir_ / "hard.ini").string()}, "is the settings file"},
        {{"generate", "--log", (dir_ / "hard.log").string()}, "is the credentials file"},
        {{"collect", "--item", item, "--log", (options / "credentials").string()}, "is the credentials file"},
        {{"collect", "--item", item, "--log", (dir_ / "opts" / "c.log").string()}, "lies inside the options folder"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--home", home_.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const CliResult result = run(args);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_TRUE(result.out.empty());
        EXPECT_EQ(readFile(list), listOf(2));
        EXPECT_EQ(readFile(options / "options.ini"), settings);
        EXPECT_EQ(readFile(options / "credentials"), credentials);
        EXPECT_FALSE(fs::exists(options / "fresh.log"));
        EXPECT_FALSE(fs::exists(options / "p.csv"));
        // A package written as options.ini would have put its pictures in options/options, so that
        // folder must not have appeared either.
        EXPECT_FALSE(fs::exists(options / "options"));
    }
    EXPECT_EQ(sandbox_.requests().size(), 0u);
}

// Package paths keep the names the system gave them: a character GBK lacks
// never turns into "?". Without description pictures the package and its
// pictures go exactly where named; with them (their references in the GBK
// package would name another folder) the path is refused, naming the
// character.
TEST_F(CliTest, PackagePathsKeepTheirNames)
{
    prepareHome();
    // Kept as the base to which each case adds its own picture setting; the file is rewritten from
    // it, so settings do not pile up from case to case.
    const std::string service = readFile(home_ / "options" / "options.ini");
    // The four bytes are the UTF-8 form of U+1F600, and C3 A4 in the next name is U+00E4. Those
    // are the code points the refusals have to name.
    const std::string emoji = "\xF0\x9F\x98\x80";
    const std::string umlaut = "Bestellung_M\xC3\xA4rz";
    const fs::path oddHome = dir_ / ("hk_" + emoji);
    fs::create_directories(oddHome / "options");
    fs::copy_file(home_ / "options" / "credentials", oddHome / "options" / "credentials");
    // If the character were replaced by "?", the package for the first case would be written to
    // exactly this file. Its unchanged bytes at the end show that this did not happen.
    writeFile(dir_ / "?.csv", "unrelated\r\n");
    struct Case {
        fs::path home;
        std::string out;  // empty: the default package name
        bool descPictures;
        std::string package;  // the file written, relative to the home; empty: refused
        std::string says;
    };
    const std::vector<Case> cases = {
        {home_, (dir_ / (emoji + ".csv")).string(), false, "../" + emoji + ".csv", ""},
        {home_, (dir_ / umlaut).string(), false, "../" + umlaut + ".csv", ""},
        {oddHome, "", false, "csv", ""},
        {home_, (dir_ / (emoji + ".csv")).string(), true, "", "(U+1F600)"},
        {home_, (dir_ / (umlaut + ".csv")).string(), true, "", "(U+00E4)"},
        {oddHome, "", true, "", "(U+1F600)"},
    };
    for (const Case& c : cases) {
        // Written afresh for each case, since the home is shared by several of them. The value is
        // the GBK word for true or false, in the encoding of this source.
        writeFile(c.home / "options" / "options.ini",
                  service + "[DL_PIC]\r\ndownload=" + (c.descPictures ? "真" : "假") + "\r\n");
        // A successful case empties the list, so it has to be filled again before the next run.
        writeFile(c.home / "list.txt", listOf(2));
        std::vector<std::string> args = {"--home", c.home.string(), "generate"};
        if (!c.out.empty()) {
            args.insert(args.end(), {"--out", c.out});
        }
        SCOPED_TRACE(::testing::PrintToString(args));
        const CliResult result = run(args);
        // A refused case ends here: the list must still hold both rows, and there is no package to
        // look at.
        if (c.package.empty()) {
            EXPECT_EQ(result.status, 2) << result.err;
            EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
            EXPECT_EQ(readFile(c.home / "list.txt"), listOf(2));
            continue;
        }
        ASSERT_EQ(result.status, 0) << result.err;
        fs::path package = c.home / c.package;
        // The default name contains the time of the run and cannot be known beforehand, so the
        // package is found by its extension. The name in the table only marks the case as one that
        // succeeds.
        if (c.out.empty()) {
            for (const auto& entry : fs::directory_iterator(c.home)) {
                if (entry.path().extension() == ".csv") {
                    package = entry.path();
                }
            }
        }
        // In this layout a package has three header lines and then one line per item, so two items
        // make 5. Counts of the form 3u + n in other tests are built the same way.
        EXPECT_EQ(count(readFile(package), "\r\n"), 3u + 2u) << package;
        fs::path pictures = package;
        // The picture folder is the package path without ".csv"; it has to carry the same
        // unaltered name as the package.
        pictures.replace_extension();
        EXPECT_TRUE(fs::is_directory(pictures)) << pictures;
        EXPECT_FALSE(fs::is_empty(pictures)) << pictures;
        EXPECT_EQ(readFile(c.home / "list.txt"), "");
    }
    EXPECT_EQ(readFile(dir_ / "?.csv"), "unrelated\r\n");
    EXPECT_FALSE(fs::exists(dir_ / "?"));
    EXPECT_FALSE(fs::exists(dir_ / "Bestellung_M?rz.csv"));
}

// Only the file name decides whether ".csv" is added; a name that leaves
// no base name is wrong usage.
TEST_F(CliTest, OutNamesAreJudgedByTheFileNameOnly)
{
    prepareHome();
    // Both folder names contain dots. Looking for an extension in the whole path would find one
    // there and leave "pkg" without its ".csv".
    fs::create_directories(dir_ / "a.b" / ".hidden.d");
    struct Case {
        std::string out;
        int status;
        std::string written;  // relative to dir_, for status 0
    };
    // ".csv" alone leaves nothing in front of the extension, and a path ending in a slash has no
    // file name at all; both count as wrong usage.
    const std::vector<Case> cases = {
        {(dir_ / "a.b" / "pkg").string(), 0, "a.b/pkg.csv"},
        {(dir_ / "a.b" / ".hidden.d" / "p").string(), 0, "a.b/.hidden.d/p.csv"},
        {(dir_ / "a.b" / ".csv").string(), 2, ""},
        {(dir_ / "missing" / "").string(), 2, ""},
    };
    for (const Case& c : cases) {
        writeFile(home_ / "list.txt", listOf(1));
        SCOPED_TRACE(c.out);
        const CliResult result = run({"--home", home_.string(), "generate", "--out", c.out});
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.status == 0) {
            EXPECT_EQ(count(readFile(dir_ / c.written), "\r\n"), 3u + 1u);
        } else {
            // The refusal comes before packaging, so the single row is still listed.
            EXPECT_NE(result.err.find("has no file name"), std::string::npos) << result.err;
            EXPECT_EQ(readFile(home_ / "list.txt"), listOf(1));
        }
    }
}

TEST_F(CliTest, AHomeThatIsAFileIsNamedAsSuch)
{
    // No sandbox is started: the home is found unusable before settings or credentials could
    // matter. Both commands are tried, as each has to report it.
    writeFile(dir_ / "file", "x");
    for (const char* command : {"generate", "spreadsheet"}) {
        const CliResult result = run({"--home", (dir_ / "file").string(), command});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find(utf8("不是文件夹")), std::string::npos) << result.err;
        EXPECT_EQ(readFile(dir_ / "file"), "x");
    }
}

// spreadsheet ends on the first Ctrl-C or SIGTERM, also while its list is
// a FIFO that nothing is written to.
TEST_F(CliTest, SpreadsheetEndsOnASignalWhileReadingAFifo)
{
    const fs::path fifo = dir_ / "list.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Both signals have to end in status 130. runCli reports a child killed by a signal as 128
    // plus its number, which would be 143 for SIGTERM, so 130 there shows that the program handled
    // the signal and exited by itself.
    for (const int signal : {SIGINT, SIGTERM}) {
        int writer = -1;
        const CliResult result =
            run({"--home", home_.string(), "spreadsheet", "--list", fifo.string()}, [&](pid_t pid, const fs::path&) {
                // Once the reader has the FIFO open it waits in read().
                const auto deadline = std::chrono::steady_clock::now() + 20s;
                while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
                    // With O_NONBLOCK, opening a FIFO for writing fails until some process has it
                    // open for reading, so success tells that the child has arrived. A blocking
                    // open would hang the test if the child never got there.
                    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                    std::this_thread::sleep_for(5ms);
                }
                ::kill(pid, signal);
            });
        // The writer stays open until the child has ended. Closing it earlier would give the
        // reader an end of file, and the command could finish without the signal having had any
        // effect.
        ASSERT_GE(writer, 0);
        ::close(writer);
        EXPECT_EQ(result.status, 130) << signal << " " << result.err;
        EXPECT_FALSE(fs::exists(home_ / "temp.xls"));
    }
}

// Names the file system refuses end in a message and status 1 or 2, never
// in an uncaught exception (status 134), and nothing is touched.
TEST_F(CliTest, OverlongNamesGiveAMessageNotACrash)
{
    prepareHome();
    const fs::path list = dir_ / "list.txt";
    writeFile(list, listOf(2));
    const std::string l = list.string();
    // 300 bytes exceed the usual limit of 255 for one name; with ".csv" added it becomes the 304
    // that the first message has to state.
    const std::string longName = std::string(300, 'a');
    std::string longPath = dir_.string();
    // Each round adds 201 bytes, so the path passes 5000 and is beyond the Linux limit of 4096,
    // while its single names of 200 stay allowed. That separates the path check from the name
    // check.
    while (longPath.size() < 5000) {
        longPath += "/" + std::string(200, 'b');
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    // The path cut to 3900 bytes gives a package path of 3904, which is within 4096. Only the
    // longer picture paths below it would not fit, so the run has to work those out before it
    // starts.
    const std::vector<Case> cases = {
        {{"generate", "--list", l, "--out", (dir_ / (longName + ".csv")).string()},
         2,
         "the package holds a name of 304"},
        {{"generate", "--list", l, "--out", (dir_ / longName).string()}, 2, "the package holds a name of"},
        {{"generate", "--list", l, "--out", longPath + "/p.csv"}, 2, "the package has a path of"},
        // The package fits, the deepest description picture would not.
        {{"generate", "--list", l, "--out", longPath.substr(0, 3900) + ".csv"},
         2,
         "the longest picture path of the run has a path of"},
        {{"generate", "--list", l, "--log", (dir_ / longName).string()}, 2, "the log file holds a name of 300"},
        {{"generate", "--list", (dir_ / longName).string()}, 2, "the list file holds a name of 300"},
        {{"--home", (dir_ / longName).string(), "generate"}, 2, "the list file holds a name of 300"},
        {{"collect", "--item", "http://127.0.0.1:1/item.htm?id=1", "--list", (dir_ / longName).string()},
         2,
         "the list file holds a name of 300"},
        {{"collect", "--item", "http://127.0.0.1:1/item.htm?id=1", "--list", l, "--log", longPath},
         2,
         "the log file has a path of"},
        {{"spreadsheet", "--list", (dir_ / longName).string()}, 1, ""},
    };
    for (const Case& c : cases) {
        // One case brings its own --home after this one, and its expected message shows that the
        // later option counts.
        std::vector<std::string> args = {"--home", home_.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.says);
        const CliResult result = run(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        // This is what the C++ runtime prints for an uncaught exception. Looking for it tells a
        // crash from an orderly refusal even where the status check has already failed.
        EXPECT_EQ(result.err.find("terminate called"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(readFile(list), listOf(2));
    }
    EXPECT_EQ(sandbox_.requests().size(), 0u);
}

TEST_F(CliTest, FullRunWritesPackageLogAndEmptiesTheList)
{
    prepareHome();
    writeFile(home_ / "list.txt", listOf(6));
    const fs::path logFile = dir_ / "run.log";
    // The 4x layout has one header line, not three, so the row count below is 1 + 6.
    const CliResult result = run({"--home", home_.string(), "generate", "--layout", "4x", "--log", logFile.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(home_ / "list.txt"), "");

    // The package went to the default save path: home/csv<seconds>.csv.
    fs::path package;
    for (const auto& entry : fs::directory_iterator(home_)) {
        if (entry.path().extension() == ".csv") {
            package = entry.path();
        }
    }
    ASSERT_FALSE(package.empty());
    // The digits are the seconds since 1970, which have ten places.
    EXPECT_TRUE(std::regex_match(package.filename().string(), std::regex("csv[0-9]{10}\\.csv")));
    const std::string bytes = readFile(package);
    EXPECT_EQ(bytes.rfind(packageHeader(PackageFormat::Layout4X), 0), 0u);
    EXPECT_EQ(count(bytes, "\r\n"), 1u + 6u);
    EXPECT_TRUE(fs::is_directory(package.parent_path() / package.stem()));

    // The log file holds the pane's bytes (GBK, CR LF); standard output the
    // same lines in UTF-8.
    const std::string log = readFile(logFile);
    std::string converted = gbkToUtf8(log);
    std::string lf;
    // Removes a CR only where an LF follows: "a\r\nb" becomes "a\nb", while a lone CR stays and
    // would make the comparison fail. The log is converted to UTF-8 first, so both sides are
    // compared in one encoding.
    for (std::size_t i = 0; i < converted.size(); ++i) {
        if (!(converted[i] == '\r' && i + 1 < converted.size() && converted[i + 1] == '\n')) {
            lf += converted[i];
        }
    }
    EXPECT_EQ(lf, result.out);
    EXPECT_EQ(count(log, "\r\n"), count(result.out, "\n"));
    EXPECT_NE(log.find(" 文件写成功！\r\n"), std::string::npos);
    EXPECT_EQ(count(result.out, utf8(" 个宝贝 下载完成！\n")), 6u);
}

// generate | head: the reader goes away after the first line; the run goes
// on and writes its package.
TEST_F(CliTest, ClosedStandardOutputDoesNotEndTheRun)
{
    sandbox::SandboxOptions options;
    // The delay keeps the run busy after the reader has gone, so that it still has lines to write
    // to the closed pipe.
    options.latencyMs = 20;
    prepareHome(options);
    writeFile(dir_ / "list.txt", listOf(8));
    const std::string out = (dir_ / "pack.csv").string();
    // argv below points into these strings, so the vector has to stay alive and unchanged until
    // the child has been started.
    const std::vector<std::string> args = {
        kCli, "--home", home_.string(), "generate", "--list", (dir_ / "list.txt").string(), "--out", out};
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child, except for the copy made as its
    // standard output. If the child inherited the reading end, the pipe would never count as
    // closed and its writes would not fail.
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const fs::path errFile = dir_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, kCli.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // Read the first line, then close the reading end as head does.
    std::string first;
    char c = 0;
    // Reads one byte at a time so that nothing beyond the first line is taken. The parent's copy
    // of the writing end is closed by now, so a child that ends early gives an end of file here
    // instead of a hang.
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') {
        first += c;
    }
    ::close(pipeFds[0]);
    EXPECT_FALSE(first.empty());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string err = readFile(errFile);
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default; such an
    // end would show here as signal 13.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_EQ(count(readFile(out), "\r\n"), 3u + 8u);
    EXPECT_EQ(readFile(dir_ / "list.txt"), "");
}

// Other commands on the list while a run is under way: a second generate is
// refused at once naming the running one, a collect's row survives the
// run's rewrite, and lines the run did not package stay byte for byte.
TEST_F(CliTest, OneListSharedWithOtherCommandsDuringARun)
{
    sandbox::SandboxOptions options;
    // Keeps the first run going long enough for two more commands to start and end inside the
    // callback. If it finished earlier, the second generate would not be refused.
    options.latencyMs = 40;
    prepareHome(options);
    // Three lines the run must not tidy up: a comment, two rows joined by a lone CR, and a row
    // with spaces around its separator. They end in three CR LF, the 3u in the count below.
    const std::string odd = "# my list\r\n" + std::string("Joined||1||2.00||a\rJoined||2||2.00||b\r\n") +
                            "A || B||3||4.00||http://x/item.htm?id=3\r\n";
    writeFile(dir_ / "list.txt", odd + listOf(10));
    const std::string list = (dir_ / "list.txt").string();
    const std::string out = (dir_ / "pack.csv").string();
    // runCli writes its output files into the folder it is given and removes old ones first. In
    // dir_ the later commands would delete the output of the run that is still going.
    fs::create_directories(dir_ / "second");
    fs::create_directories(dir_ / "third");
    // Item 20 is not among the ten listed ones, so its row can only come from the collect.
    const std::string added = sandbox_.items().at(20).id;
    CliResult second;
    CliResult third;
    std::chrono::steady_clock::duration secondTook{};
    const CliResult first =
        run({"--home", home_.string(), "generate", "--list", list, "--out", out},
            [&](pid_t pid, const fs::path& stdoutFile) {
                const auto deadline = std::chrono::steady_clock::now() + 20s;
                // The first output shows that the run is under way. The deadline keeps a run that
                // never prints from blocking the test.
                while (readFile(stdoutFile).empty() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(10ms);
                }
                const auto begin = std::chrono::steady_clock::now();
                second = test::runCli(dir_ / "second", {"--home", home_.string(), "generate", "--list", list, "--out",
                                                        (dir_ / "other.csv").string()});
                secondTook = std::chrono::steady_clock::now() - begin;
                third = test::runCli(dir_ / "third", {"--home", home_.string(), "collect", "--item",
                                                      sandbox_.itemAddress(added), "--list", list});
                // Both ran while the first was still fetching.
                EXPECT_EQ(readFile(stdoutFile).find(utf8(" 文件写成功！")), std::string::npos);
                (void)pid;
            });
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("another generate run (process "), std::string::npos) << second.err;
    // The limit tells a refusal from a wait: a command that waited for the list would end
    // successfully or much later.
    EXPECT_LT(secondTook, 3s);
    EXPECT_FALSE(fs::exists(dir_ / "other.csv"));
    EXPECT_EQ(third.status, 0) << third.err;

    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(count(readFile(out), "\r\n"), 3u + 10u);
    const std::string after = readFile(dir_ / "list.txt");
    EXPECT_EQ(after.rfind(odd, 0), 0u) << after;
    // Three line ends from the odd lines and one from the collected row. The ten packaged rows are
    // gone.
    EXPECT_EQ(count(after, "\r\n"), 3u + 1u) << after;
    EXPECT_NE(after.find("||" + added + "||"), std::string::npos) << after;
}

// The package is written but the list file cannot be rewritten (here a
// folder has taken its place during the run): exit 4, and standard error
// names the packaged rows the next run would package again.
TEST_F(CliTest, AListThatCannotBeRewrittenExitsFourAndNamesItsRows)
{
    sandbox::SandboxOptions options;
    options.latencyMs = 30;
    prepareHome(options);
    // The last row has no id. It is never packaged, so it must be neither counted nor named in the
    // message.
    writeFile(dir_ / "list.txt", listOf(4) + "No id||||2.00||http://nowhere/x\r\n");
    const std::string out = (dir_ / "pack.csv").string();
    const CliResult result =
        run({"--home", home_.string(), "generate", "--list", (dir_ / "list.txt").string(), "--out", out},
            [&](pid_t, const fs::path& stdoutFile) {
                const auto deadline = std::chrono::steady_clock::now() + 20s;
                while (readFile(stdoutFile).empty() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(10ms);
                }
                // The swap has to happen after the list was read and before it is rewritten, hence
                // the delay and the wait for output. A folder at the path blocks the rewrite even
                // for root, which permission bits would not.
                fs::rename(dir_ / "list.txt", dir_ / "list.moved");
                fs::create_directories(dir_ / "list.txt");
            });
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_EQ(count(readFile(out), "\r\n"), 3u + 4u);
    // With the system's reason; the row without an id was never packaged.
    EXPECT_NE(result.err.find(utf8("无法改写宝贝列表文件 ") + (dir_ / "list.txt").string() + utf8("：")),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(utf8("下列已打包的 4 个宝贝仍在其中")), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("No id"), std::string::npos) << result.err;
    // Each packaged row is named by its id, so a user can take it out by hand before the next run.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NE(result.err.find("  " + sandbox_.items().at(i).id + "||"), std::string::npos) << i;
    }
}

// Not one item packaged (every service reply malformed): exit 1, an older
// package keeps its bytes and the list stays as it was.
TEST_F(CliTest, ARunThatPackagesNothingWritesNothing)
{
    prepareHome();
    // The current knobs are copied and one is changed, so the others keep their values.
    sandbox::Knobs knobs = sandbox_.knobs();
    knobs.malformedXml = true;
    sandbox_.setKnobs(knobs);
    writeFile(dir_ / "list.txt", listOf(3));
    // An older package at the target path shows whether the file is replaced only once there is
    // something to write.
    writeFile(dir_ / "pack.csv", "older package\r\n");
    const CliResult result = run({"--home", home_.string(), "generate", "--list", (dir_ / "list.txt").string(), "--out",
                                  (dir_ / "pack.csv").string()});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(readFile(dir_ / "pack.csv"), "older package\r\n");
    EXPECT_EQ(readFile(dir_ / "list.txt"), listOf(3));
    // The reason appears on both streams: as a log line on standard output and as the final
    // message on standard error.
    EXPECT_NE(result.out.find(utf8(" 没有写数据包：没有一个宝贝获取成功！")), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(utf8("没有一个宝贝获取成功，没有写数据包")), std::string::npos) << result.err;
}

// A file where the picture folder should go: the run does not start.
TEST_F(CliTest, APictureFolderThatCannotBeMadeExitsOneAndChangesNothing)
{
    prepareHome();
    writeFile(dir_ / "list.txt", listOf(3) + "No id||||2.00||http://nowhere/x\r\n");
    // The package pack.csv needs a folder called pack, and an ordinary file of that name stands in
    // its way.
    writeFile(dir_ / "pack", "a file");
    const CliResult result = run({"--home", home_.string(), "generate", "--list", (dir_ / "list.txt").string(), "--out",
                                  (dir_ / "pack.csv").string()});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find(utf8("图片目录创建失败 ") + (dir_ / "pack").string()), std::string::npos) << result.err;
    // Even the row without an id is still there. A run that finishes drops such rows, so this
    // shows that the list was not touched at all.
    EXPECT_EQ(readFile(dir_ / "list.txt"), listOf(3) + "No id||||2.00||http://nowhere/x\r\n");
    EXPECT_FALSE(fs::exists(dir_ / "pack.csv"));
    EXPECT_EQ(readFile(dir_ / "pack"), "a file");
    EXPECT_EQ(sandbox_.requests().size(), 0u);
}

// Settings that are not taken are said once on standard error.
TEST_F(CliTest, IgnoredSettingsAreSaidOnce)
{
    prepareHome();
    // Replaces the settings prepareHome wrote, so it has to come after it. The value is not a
    // number and is therefore ignored with a message.
    writeFile(home_ / "options" / "options.ini", sandbox_.serviceSection() + "request_timeout=5\npage_limit_mb=lots\n");
    // The first line is usable and lets the run succeed. The second is 5000 characters plus " x",
    // the 5002 bytes the message has to give along with line number 2.
    writeFile(home_ / "options" / "credentials",
              sandbox_.credentials().front().key + " " + sandbox_.credentials().front().secret + "\n" +
                  std::string(5000, 'k') + " x\n",
              0600);
    writeFile(dir_ / "list.txt", listOf(1));
    const CliResult result = run({"--home", home_.string(), "generate", "--list", (dir_ / "list.txt").string(), "--out",
                                  (dir_ / "pack.csv").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(count(result.err, utf8("[SERVICE] page_limit_mb=lots 不是 1 到 4096 之间的兆字节数，已忽略")), 1u)
        << result.err;
    EXPECT_EQ(count(result.err, utf8("预定信息文件第 2 行过长（5002 字节），已跳过：")), 1u) << result.err;
}

// Every picture answered with a 404 page: the items are packaged without
// them, the summary counts them and the status is 3.
TEST_F(CliTest, ItemsWithMissingPicturesExitThree)
{
    prepareHome();
    sandbox::Knobs knobs = sandbox_.knobs();
    // Only picture requests get the 404; the service replies stay normal, so the items themselves
    // succeed.
    knobs.notFound = sandbox::Pictures;
    sandbox_.setKnobs(knobs);
    writeFile(dir_ / "list.txt", listOf(2));
    const CliResult result = run({"--home", home_.string(), "generate", "--list", (dir_ / "list.txt").string(), "--out",
                                  (dir_ / "pack.csv").string()});
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_EQ(count(readFile(dir_ / "pack.csv"), "\r\n"), 3u + 2u);
    EXPECT_EQ(readFile(dir_ / "list.txt"), "");  // packaged all the same
    // Missing pictures are counted apart from failed downloads: two items lack them and none
    // failed.
    EXPECT_NE(result.err.find(utf8("下载失败： 0  缺少图片的宝贝： 2")), std::string::npos) << result.err;
    EXPECT_NE(result.out.find(utf8("图片不可用，未保存：")), std::string::npos);
}

TEST_F(CliTest, SomeFailedItemsExitThreeAndStayListed)
{
    prepareHome();
    const std::string unknown = "Unknown||99999999||1.00||http://nowhere/item.htm?id=99999999\r\n";
    const std::string noId = "No id||||2.00||http://nowhere/x\r\n";
    // The failing rows lie between two good ones, so the second good row also shows that the run
    // goes on after a failure.
    writeFile(dir_ / "list.txt", listLine(0) + unknown + noId + listLine(1));
    const std::string out = (dir_ / "pack.csv").string();
    const CliResult result =
        run({"--home", home_.string(), "generate", "--list", (dir_ / "list.txt").string(), "--out", out});
    EXPECT_EQ(result.status, 3) << result.err;
    // The failed row stays; the packaged rows and the row without an id go.
    EXPECT_EQ(readFile(dir_ / "list.txt"), unknown);
    const std::string bytes = readFile(out);
    EXPECT_EQ(count(bytes, "\r\n"), 3u + 2u);
    // Four rows are listed and the one without an id is dropped, which leaves 3; of those, 2
    // succeed and 1 fails.
    EXPECT_NE(result.out.find(utf8("去除空ID宝贝【实际宝贝数量为3  个宝贝】")), std::string::npos);
    EXPECT_NE(result.out.find(utf8("成功： 2 失败：1 正在写文件...")), std::string::npos);
    // A run that was not stopped has no figure for items left.
    EXPECT_NE(result.err.find(utf8("下载总数： 3  成功下载： 2  下载失败： 1\n")), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(utf8("未处理")), std::string::npos);
    // After the summary: the run's pace and the one host it talked to, as
    // the log has them too.
    const std::regex figures(
        utf8("下载总数： 3  成功下载： 2  下载失败： 1\n速度：每分钟 [0-9]+\\.[0-9] 个宝贝（本次处理 3 "
             "个，用时 [0-9]+:[0-9]{2}:[0-9]{2}，不含暂停）\n  (主机 ") +
        sandbox_.host() + utf8("：请求 [0-9]+ 次，限流 0 次，退避 0 次，被限制访问 0 次)\n$"));
    std::smatch host;
    ASSERT_TRUE(std::regex_search(result.err, host, figures)) << result.err;
    EXPECT_NE(result.out.find(utf8(" 速度：每分钟 ")), std::string::npos);
    EXPECT_NE(result.out.find("  " + host[1].str() + "\n"), std::string::npos) << result.out;
}

// The service starts answering verification pages part way: the run pauses
// itself, and with --on-block stop the finished items are written, the
// rest stay listed, none counted failed.
TEST_F(CliTest, OnBlockStopWritesWhatIsFinishedAndKeepsTheRest)
{
    prepareHome();
    // Rewritten with a limit of one block, so the first verification page is enough to pause the
    // run.
    writeFile(home_ / "options" / "options.ini",
              sandbox_.serviceSection() + "request_timeout=5\npause_after_blocks=1\n");
    sandbox::Knobs knobs = sandbox_.knobs();
    // Six service requests are answered before the blocking starts. An item needs at least one
    // reply, so no more than six of the 15 rows can be packaged, which is the upper bound checked
    // below.
    knobs.blockAfter = 6;
    knobs.blockTargets = sandbox::Service;
    sandbox_.setKnobs(knobs);
    constexpr std::size_t kRows = 15;
    writeFile(dir_ / "list.txt", listOf(kRows));
    const std::string out = (dir_ / "pack.csv").string();
    const CliResult result = run({"--home", home_.string(), "generate", "--list", (dir_ / "list.txt").string(), "--out",
                                  out, "--on-block", "stop"});
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_NE(result.err.find(utf8("访问被限制，生成已暂停：被限制访问：")), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(utf8("下载失败： 0")), std::string::npos) << result.err;
    // Items that met the block are put back, not counted as failures, so no failure line may
    // appear.
    EXPECT_EQ(count(result.out, utf8("获取失败")), 0u) << result.out;
    // Every row is either packaged or still listed, never both.
    const std::string bytes = readFile(out);
    const std::string left = readFile(dir_ / "list.txt");
    std::size_t packaged = 0;
    for (std::size_t i = 0; i < kRows; ++i) {
        const std::string& id = sandbox_.items().at(i).id;
        const bool inPackage = bytes.find("," + id + ",") != std::string::npos;
        const bool listed = left.find(listLine(i)) != std::string::npos;
        // The two flags have to differ: equal values would mean that an item was lost, or that the
        // next run would package it again.
        EXPECT_NE(inPackage, listed) << id;
        packaged += inPackage ? 1 : 0;
    }
    EXPECT_GE(packaged, 1u);
    EXPECT_LE(packaged, 6u);
    EXPECT_EQ(count(bytes, "\r\n"), 3u + packaged);
}

TEST_F(CliTest, CtrlCOnceWritesWhatIsFinishedTwiceWritesNothing)
{
    sandbox::SandboxOptions options;
    // The delay leaves time to interrupt, while the small number of pictures lets items finish
    // soon enough to reach four before the signal.
    options.latencyMs = 60;
    options.descPictures = 0;
    options.propPictures = 1;
    options.mainPictures = 1;
    prepareHome(options);
    for (int interrupts : {1, 2}) {
        SCOPED_TRACE(interrupts);
        writeFile(dir_ / "list.txt", listOf(25));
        const std::string out = (dir_ / "pack.csv").string();
        // Both rounds use the same paths, so the first round's package and pictures have to go
        // before the second can show that nothing is written.
        fs::remove(out);
        fs::remove_all(dir_ / "pack");
        const CliResult result =
            run({"--home", home_.string(), "generate", "--list", (dir_ / "list.txt").string(), "--out", out},
                [&](pid_t pid, const fs::path& stdoutFile) {
                    const auto deadline = std::chrono::steady_clock::now() + 20s;
                    // Waiting for four finished items gives the stopped run something to write. 25
                    // rows are enough that some should still be open when the signal comes.
                    while (count(readFile(stdoutFile), utf8(" 个宝贝 下载完成！\n")) < 4 &&
                           std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::sleep_for(10ms);
                    }
                    ::kill(pid, SIGINT);
                    if (interrupts == 2) {
                        // Signals of one kind do not queue: let the first be taken.
                        std::this_thread::sleep_for(20ms);
                        ::kill(pid, SIGINT);
                    }
                });
        const std::size_t done = count(result.out, utf8(" 个宝贝 下载完成！\n"));
        if (interrupts == 1) {
            EXPECT_EQ(result.status, 3) << result.err;
            const std::string bytes = readFile(out);
            EXPECT_GE(done, 4u);
            EXPECT_LT(done, 25u);
            // Takes off the three header lines. If 7 items are in the package, 18 of the 25 rows
            // must still be listed. Rows may be fewer than the completion lines but never more.
            const std::size_t rows = count(bytes, "\r\n") - 3;
            EXPECT_LE(rows, done);
            EXPECT_EQ(count(readFile(dir_ / "list.txt"), "\r\n"), 25u - rows);
            EXPECT_NE(result.out.find(utf8(" 文件写成功！\n")), std::string::npos);
            // Every item is packaged, failed or left; the sandbox fails none.
            std::smatch figures;
            // The matches point into the searched string, so it is held in a named variable that
            // outlives them.
            const std::string err = result.err;
            ASSERT_TRUE(std::regex_search(err, figures,
                                          std::regex(utf8("下载总数： 25  成功下载： ([0-9]+)  下载失败： ([0-9]+)  "
                                                          "未处理： ([0-9]+)\n"))))
                << err;
            // Packaged, failed and left add up to 25, and each figure is tied to what the files
            // show, so the summary cannot drift from the package.
            EXPECT_EQ(std::stoul(figures[1]), rows);
            EXPECT_EQ(figures[2].str(), "0");
            EXPECT_EQ(std::stoul(figures[3]), 25u - rows);
            EXPECT_NE(result.out.find(utf8(" 已停止：成功 " + figures[1].str() + " 个，失败 0 个，未处理 " +
                                           figures[3].str() + " 个，写入已完成的宝贝\n")),
                      std::string::npos);
        } else {
            // The second signal drops the finished items as well: no package, no picture folder,
            // and all 25 rows still listed.
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_FALSE(fs::exists(out));
            EXPECT_FALSE(fs::exists(dir_ / "pack"));  // the pictures went with the run
            EXPECT_EQ(readFile(dir_ / "list.txt"), listOf(25));
            EXPECT_NE(result.out.find(utf8(" 已停止，没有写数据包：")), std::string::npos);
        }
    }
}

}  // namespace

namespace {

TEST(CliDemo, RunsTheWholeRoadOnLoopbackAndSaysWhereThePackageIs)
{
    const test::ScratchFolder scratch("demo-test");
    const fs::path out = scratch / "out";
    // The shell sends both streams to one file, since the test needs only the text as a whole. No
    // home is given because the demo makes its own folder.
    const std::string command = kCli + " demo > " + out.string() + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string text = readFile(out);
    // system() returns a wait status, not an exit code, so it has to be taken apart before it is
    // compared.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    std::smatch package;
    // The folder and file name are taken from the printed line, since both differ from run to run.
    // This also checks that the path the demo announces really leads to the package.
    ASSERT_TRUE(
        std::regex_search(text, package, std::regex("Package:  (/tmp/kestrelo-demo-[^/\n]+)/(csv[0-9]+\\.csv)\n")))
        << text;
    const fs::path home = package[1].str();
    const fs::path file = home / package[2].str();
    const std::string bytes = readFile(file);
    EXPECT_EQ(bytes.rfind(packageHeader(PackageFormat::Layout5X), 0), 0u);
    EXPECT_GT(count(bytes, "\r\n"), 3u);
    EXPECT_TRUE(fs::is_directory(home / file.stem()));
    EXPECT_NE(text.find("Pictures: " + (home / file.stem()).string() + "/\n"), std::string::npos);
    EXPECT_EQ(readFile(home / "list.txt"), "");  // every item was packaged
    // The demo leaves its folder behind for its user, so the test removes it. It lies outside the
    // scratch folder and would not be cleared with it.
    fs::remove_all(home);
}

}  // namespace
