#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/scratch_folder.h"
#include "common/test_files.h"
#include "config/save_path.h"

using namespace kestrelo;
namespace fs = std::filesystem;

TEST(PackagePath, DirectoryBaseNameAndPictureFolder)
{
    struct Case {
        const char* chosen;
        bool ok;
        const char* path;
        const char* directory;
        const char* base;
    };
    const Case cases[] = {
        {"/home/u/out/pack.csv", true, "/home/u/out/pack.csv", "/home/u/out/", "pack"},
        {"/home/u/out/pack", true, "/home/u/out/pack.csv", "/home/u/out/", "pack"},
        // Only the file name decides whether ".csv" is added.
        {"/home/u/a.b/pack", true, "/home/u/a.b/pack.csv", "/home/u/a.b/", "pack"},
        {"/home/u/.local/share/kestrelo/p", true, "/home/u/.local/share/kestrelo/p.csv",
         "/home/u/.local/share/kestrelo/", "p"},
        // Names as the file system holds them (UTF-8), whatever GBK lacks;
        // "中/" must not read as one double-byte character.
        {"/home/u/\xF0\x9F\x98\x80.csv", true, "/home/u/\xF0\x9F\x98\x80.csv", "/home/u/", "\xF0\x9F\x98\x80"},
        {"/home/u/Bestellung_M\xC3\xA4rz", true, "/home/u/Bestellung_M\xC3\xA4rz.csv", "/home/u/",
         "Bestellung_M\xC3\xA4rz"},
        {"/home/\xE4\xB8\xAD/x", true, "/home/\xE4\xB8\xAD/x.csv", "/home/\xE4\xB8\xAD/", "x"},
        {"/home/u/dir/", false, "", "/home/u/dir/", ""},
        {"/home/u/.csv", false, "", "/home/u/", ""},
        {"/home/u/x.y.csv", true, "/home/u/x.y.csv", "/home/u/", "x.y"},
    };
    for (const auto& c : cases) {
        PackagePath p;
        const auto result = p.changeSavePath(c.chosen);
        EXPECT_EQ(result.ok, c.ok) << c.chosen;
        if (!c.ok) {
            EXPECT_EQ(result.message, "请检查文件名是否正确！");
        }
        EXPECT_EQ(p.packagePath(), c.path) << c.chosen;
        EXPECT_EQ(p.directory(), c.directory) << c.chosen;
        EXPECT_EQ(p.baseName(), c.base) << c.chosen;
    }
    PackagePath p;
    p.setPath("/t/pkg.csv");
    EXPECT_EQ(p.pictureFolder(), "/t/pkg");
    const std::string def = PackagePath::defaultSavePath("/tool/");
    EXPECT_EQ(def.rfind("/tool/csv", 0), 0u);
    EXPECT_EQ(def.substr(def.size() - 4), ".csv");
}

namespace {

// A path typed into the save-path box: taken from the home folder when
// relative, ".csv" added when its file name has none, and the picture
// folder always beside the package actually used.
TEST(PackagePathTyped, FollowsTheTextFromTheHomeFolder)
{
    struct Case {
        std::string typed;
        std::string path;
        std::string pictures;
    };
    const std::string home = "/srv/h\xC3\xA4me";
    const Case cases[] = {
        {"abc", home + "/abc.csv", home + "/abc"},
        {"sub/pack.csv", home + "/sub/pack.csv", home + "/sub/pack"},
        {"a.b/pack", home + "/a.b/pack.csv", home + "/a.b/pack"},
        {"/abs/p.tsv", "/abs/p.tsv", "/abs/p"},
        {"\xF0\x9F\x98\x80", home + "/\xF0\x9F\x98\x80.csv", home + "/\xF0\x9F\x98\x80"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        PackagePath p;
        p.setPath("/old/a.csv");
        p.setTypedPath(c.typed, home);
        EXPECT_EQ(p.packagePath(), c.path) << c.typed;
        EXPECT_EQ(p.pictureFolder(), c.pictures) << c.typed;
    }
}

// A picture folder whose absolute path the GBK package cannot hold is
// named by its first such character; bytes that are no UTF-8 by value.
TEST(PackagePathProblems, ReferencesTheGbkPackageCannotHold)
{
    struct Case {
        std::string folder;
        std::string names;  // empty: no problem
    };
    const Case cases[] = {
        {"/tmp/pack", ""},
        {"/tmp/\xE4\xB8\xAD/pack", ""},  // 中
        {"/tmp/\xC3\xBC/pack", ""},      // ü is a GBK character
        {"/tmp/\xF0\x9F\x98\x80", "U+1F600"},
        {"/tmp/Bestellung_M\xC3\xA4rz", "U+00E4"},
        {"/tmp/caf\xE9/pack", "0xE9"},  // Latin-1, not UTF-8
    };
    for (const Case& c : cases) {
        const std::string problem = pictureFolderReferenceProblem(c.folder);
        if (c.names.empty()) {
            EXPECT_EQ(problem, "") << c.folder;
        } else {
            EXPECT_NE(problem.find(c.names), std::string::npos) << c.folder << " -> " << problem;
        }
    }
}

TEST(PackagePathProblems, NamesWhatIsInTheWay)
{
    const test::ScratchFolder scratch("pp");
    const fs::path dir = scratch.path();
    fs::create_directories(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0500);
    ASSERT_TRUE(test::writeFile(dir / "file", "x"));
    const std::string base = dir.string();

    struct Case {
        std::string path;
        const char* expect;  // a piece of the message; nullptr: no problem
    };
    const Case cases[] = {
        {base + "/pack.csv", nullptr},
        {base + "/missing/pack.csv", "不存在"},
        {base + "/file/pack.csv", "不是文件夹"},
        {base + "/" + std::string(300, 'n') + ".csv", "名称过长"},
        {"/" + std::string(4000, 'p'), "过长"},
        {"", "为空"},
        {base + "/.csv", "文件名"},
        {base, "文件名"},
        // The system's reason, in Chinese where there are words for it.
        {base + "/file/sub/pack.csv", "路径上有一个文件挡住了文件夹"},
    };
    for (const Case& c : cases) {
        PackagePath p;
        p.setPath(c.path);
        const std::string problem = p.folderProblem();
        if (!c.expect) {
            EXPECT_EQ(problem, "") << c.path;
        } else {
            EXPECT_NE(problem.find(c.expect), std::string::npos) << c.path.substr(0, 80) << " -> " << problem;
        }
    }
    if (::geteuid() != 0) {  // root writes anywhere
        PackagePath p;
        p.setPath(base + "/ro/pack.csv");
        EXPECT_NE(p.folderProblem().find("无法写入"), std::string::npos);
    }
}

}  // namespace
