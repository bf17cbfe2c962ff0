#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/scratch_folder.h"
#include "common/test_files.h"

namespace fs = std::filesystem;
using kestrelo::test::ScratchFolder;

namespace {

// Each is a new, empty folder of its own under the temporary folder, open
// for others to read and search.
TEST(ScratchFolder, IsAFreshFolderOfItsOwn)
{
    const ScratchFolder one("same");
    const ScratchFolder two("same");
    EXPECT_NE(one.path(), two.path());
    for (const ScratchFolder* folder : {&one, &two}) {
        EXPECT_EQ(folder->path().parent_path(), fs::temp_directory_path());
        EXPECT_EQ(folder->path().filename().string().rfind("kestrelo-same-", 0), 0u) << folder->path();
        ASSERT_TRUE(fs::is_directory(folder->path()));
        EXPECT_TRUE(fs::is_empty(folder->path()));
        struct stat info {};
        ASSERT_EQ(::stat(folder->path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0755u);
    }
    EXPECT_EQ(one / "a" / "b", one.path() / "a" / "b");
}

// It goes with all it holds, also folders a test left read-only or closed
// and a symbolic link to a folder elsewhere (which keeps its own entries).
TEST(ScratchFolder, GoesWithEverythingInIt)
{
    const ScratchFolder outside("outside");
    ASSERT_TRUE(kestrelo::test::writeFile(outside / "kept", "kept"));
    fs::path path;
    {
        const ScratchFolder folder("goes");
        path = folder.path();
        ASSERT_TRUE(kestrelo::test::writeFile(folder / "read-only" / "deep" / "file", "x"));
        ASSERT_TRUE(kestrelo::test::writeFile(folder / "closed" / "file", "x"));
        fs::create_directory_symlink(outside.path(), folder / "link");
        ::chmod((folder / "read-only" / "deep").c_str(), 0500);
        ::chmod((folder / "read-only").c_str(), 0500);
        ::chmod((folder / "closed").c_str(), 0);
    }
    std::error_code ec;
    EXPECT_FALSE(fs::exists(path, ec));
    EXPECT_EQ(kestrelo::test::readFile(outside / "kept"), "kept");
    struct stat info {};
    ASSERT_EQ(::stat(outside.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

}  // namespace
