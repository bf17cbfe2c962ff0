// Replacing a file whole: through symbolic links, and without leaving
// temporary files behind when a writer is killed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/scratch_folder.h"
#include "common/test_files.h"
#include "support/atomic_file.h"

using namespace kestrelo;
using kestrelo::test::readFile;
using kestrelo::test::writeFile;
namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(dir_ / "a");
        fs::create_directories(dir_ / "b");
    }

    // Every entry of the test's folders whose name holds ".tmp".
    std::vector<std::string> temporaries()
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            if (entry.path().filename().string().find(".tmp") != std::string::npos) {
                found.push_back(entry.path().filename().string());
            }
        }
        return found;
    }

    test::ScratchFolder scratch_{"atomic"};
    const fs::path dir_ = scratch_.path();
};

// A process id that no longer runs: a child that has ended and been reaped.
pid_t deadProcess()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace

TEST_F(AtomicFileTest, ALinkStaysALinkAndItsTargetIsReplaced)
{
    struct Case {
        const char* what;
        fs::path link;
        fs::path linkText;  // what the link holds
        fs::path target;    // the file that must get the bytes
    };
    const std::vector<Case> cases = {
        {"relative link in the same folder", dir_ / "a" / "l1", "t1", dir_ / "a" / "t1"},
        {"relative link into another folder", dir_ / "a" / "l2", "../b/t2", dir_ / "b" / "t2"},
        {"absolute link", dir_ / "a" / "l3", dir_ / "b" / "t3", dir_ / "b" / "t3"},
        {"dangling link: the target is created", dir_ / "a" / "l4", "../b/new", dir_ / "b" / "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.target.filename() != "new") {
            writeFile(c.target, "old");
            ::chmod(c.target.c_str(), 0600);
        }
        fs::create_symlink(c.linkText, c.link);
        ASSERT_TRUE(replaceFileAtomically(c.link, "new bytes"));
        EXPECT_TRUE(fs::is_symlink(c.link));
        EXPECT_EQ(fs::read_symlink(c.link), c.linkText);
        EXPECT_EQ(readFile(c.target), "new bytes");
        if (c.target.filename() != "new") {
            EXPECT_EQ(fs::status(c.target).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
    }
    // A chain of links ends at the last one's target.
    fs::create_symlink("l2", dir_ / "a" / "chain");
    ASSERT_TRUE(replaceFileAtomically(dir_ / "a" / "chain", "chained"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "a" / "chain"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "a" / "l2"));
    EXPECT_EQ(readFile(dir_ / "b" / "t2"), "chained");
    EXPECT_EQ(replacementTarget(dir_ / "a" / "chain"), dir_ / "a" / "../b/t2");
    EXPECT_TRUE(temporaries().empty());
}

// Leftover temporaries of ended processes go at the next write into their
// folder, whatever target they were for; nothing else that looks like one.
TEST_F(AtomicFileTest, StaleTemporariesOfEndedProcessesAreRemoved)
{
    const fs::path file = dir_ / "a" / "pack.csv";
    const std::string dead = std::to_string(deadProcess());
    const std::string alive = std::to_string(::getppid());
    struct Case {
        std::string name;
        bool removed;
    };
    const std::vector<Case> cases = {
        {".pack.csv.tmp" + dead + "-0", true},
        {".p.csv.tmp" + dead + "-0", true},  // another target's, in the same folder
        {".list.txt.tmp" + dead + "-12", true},
        {".pack.csv.tmp" + alive + "-3", false},  // its process still runs
        {".pack.csv.tmpnotes", false},
        {"pack.csv.tmp1-1", false},      // no leading dot
        {".tmp" + dead + "-0", false},   // no name
        {".x.tmp" + dead + "-", false},  // no counter
        {".x.tmp" + dead + "-1-2", false},
        {".x.tmp" + dead + "-1a", false},
        {".x.tmp" + dead + "-1.bak", false},
    };
    for (const Case& c : cases) {
        writeFile(dir_ / "a" / c.name, "x");
    }
    // Only regular files: a folder or a link of that pattern stays, and so
    // does a file of another user.
    const std::string folder = ".d.tmp" + dead + "-0";
    const std::string link = ".l.tmp" + dead + "-0";
    const std::string foreign = ".f.tmp" + dead + "-0";
    fs::create_directories(dir_ / "a" / folder);
    fs::create_symlink(dir_ / "b", dir_ / "a" / link);
    writeFile(dir_ / "a" / foreign, "another user's");
    const bool chowned = ::geteuid() == 0 && ::chown((dir_ / "a" / foreign).c_str(), 65534, 65534) == 0;
    // Another folder's leftovers wait for a write there.
    const std::string elsewhere = ".pack.csv.tmp" + dead + "-0";
    writeFile(dir_ / "b" / elsewhere, "x");

    ASSERT_TRUE(replaceFileAtomically(file, "package"));
    EXPECT_EQ(readFile(file), "package");
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(dir_ / "a" / c.name), !c.removed) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / folder));
    EXPECT_TRUE(fs::is_symlink(dir_ / "a" / link));
    EXPECT_TRUE(fs::exists(dir_ / "b" / elsewhere));
    if (chowned) {
        EXPECT_TRUE(fs::exists(dir_ / "a" / foreign));
    } else {
        EXPECT_FALSE(fs::exists(dir_ / "a" / foreign)) << "one's own file of the pattern";
    }
}

// A writer killed in the middle of a large write: the old file keeps its
// bytes and, after the next write at the latest, no temporary is left.
TEST_F(AtomicFileTest, AWriterKilledMidWriteLeavesNothingBehind)
{
    const fs::path file = dir_ / "a" / "pack.csv";
    writeFile(file, "old");
    const std::string big(400u << 20, 'p');
    const pid_t child = ::fork();
    if (child == 0) {
        replaceFileAtomically(file, big);
        ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the write ended before it could be killed";
    EXPECT_EQ(readFile(file), "old");
    ASSERT_TRUE(replaceFileAtomically(file, "new"));
    EXPECT_EQ(readFile(file), "new");
    EXPECT_TRUE(temporaries().empty()) << ::testing::PrintToString(temporaries());
}

TEST_F(AtomicFileTest, FailuresKeepTheOldFileAndSayWhy)
{
    writeFile(dir_ / "a" / "kept", "old");
    fs::create_directories(dir_ / "a" / "folder");
    struct Case {
        fs::path path;
        int error;
    };
    const std::vector<Case> cases = {
        {dir_ / "missing" / "x", ENOENT},
        {dir_ / "a" / "folder", EISDIR},
        {dir_ / "a" / "kept" / "x", ENOTDIR},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_FALSE(replaceFileAtomically(c.path, "new")) << c.path;
        EXPECT_EQ(errno, c.error) << c.path;
    }
    EXPECT_EQ(readFile(dir_ / "a" / "kept"), "old");
    EXPECT_TRUE(temporaries().empty());
}

// A replacement written in pieces: invisible until commit (the old bytes
// stay and no temporary name shows), through a link to its target, with
// the target's permissions; given up, it leaves the old file as it was.
TEST_F(AtomicFileTest, AFileWrittenInPiecesAppearsWholeAtCommitOnly)
{
    const fs::path target = dir_ / "b" / "pack.csv";
    writeFile(target, "old");
    ::chmod(target.c_str(), 0640);
    fs::create_symlink("../b/pack.csv", dir_ / "a" / "link.csv");
    {
        ReplacementFile given;
        ASSERT_TRUE(given.open(dir_ / "a" / "link.csv"));
        ASSERT_TRUE(given.append("never"));
        given.discard();
        EXPECT_FALSE(given.isOpen());
        ReplacementFile dropped;
        ASSERT_TRUE(dropped.open(target));
        ASSERT_TRUE(dropped.append("never either"));
    }
    EXPECT_EQ(readFile(target), "old");
    EXPECT_TRUE(temporaries().empty());

    ReplacementFile file;
    ASSERT_TRUE(file.open(dir_ / "a" / "link.csv"));
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        const std::string piece = std::to_string(i) + std::string(1000, static_cast<char>('a' + i % 26)) + "\r\n";
        ASSERT_TRUE(file.append(piece));
        expected += piece;
    }
    EXPECT_EQ(file.size(), expected.size());
    std::string back;
    ASSERT_TRUE(file.readBack(back));
    EXPECT_EQ(back, expected);
    EXPECT_EQ(readFile(target), "old");
    EXPECT_TRUE(temporaries().empty());
    ASSERT_TRUE(file.commit());
    EXPECT_FALSE(file.isOpen());
    EXPECT_TRUE(fs::is_symlink(dir_ / "a" / "link.csv"));
    EXPECT_EQ(readFile(target), expected);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(temporaries().empty());

    ReplacementFile missing;
    errno = 0;
    EXPECT_FALSE(missing.open(dir_ / "missing" / "x"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(missing.isOpen());
}
