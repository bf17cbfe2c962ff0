/*
 * Checks how CredentialRing loads a file of keys and secrets, and how PackagePath turns a chosen
 * file name into package path, directory and base name. The credential tests mostly load real
 * files made by writeCredentials, because load judges the permissions as well as the content. The
 * path tests are table-driven, with one fresh object per row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/credential_ring.h"
#include "app/package_path.h"

using namespace kestrelo;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps "\r\n" as given. The unnamed stream closes at the end of its statement, so the
// content is on disk before the permissions change, which may take away the owner's right to
// write. The process id keeps parallel runs apart, but within one run a repeated name means the
// same file.
fs::path writeCredentials(const std::string& name, const std::string& content, fs::perms perms)
{
    const fs::path dir = fs::temp_directory_path() / ("kestrelo-cred-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / name;
    std::ofstream(file, std::ios::binary) << content;
    fs::permissions(file, perms);
    return file;
}

}  // namespace

TEST(CredentialRing, ReadsKeysAndSecretsSkippingCommentsAndBlanks)
{
    // Only two lines yield a pair: leading blanks, runs of spaces and a tab all separate, a third
    // word is ignored, and "#k3" counts as a comment.
    const auto file = writeCredentials("ok", "# demo\r\n\r\n  k1   s1\r\nk2\ts2 trailing\n\n#k3 s3\n",
                                       fs::perms::owner_read | fs::perms::owner_write);
    CredentialRing ring;
    const auto result = ring.load(file);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(ring.size(), 2);
    EXPECT_EQ(ring.at(0).key, "k1");
    EXPECT_EQ(ring.at(0).secret, "s1");
    EXPECT_EQ(ring.at(1).key, "k2");
    // With two entries, position 3 gives 3 mod 2 = 1, the second pair.
    EXPECT_EQ(ring.at(3).key, "k2");  // the ring wraps
}

TEST(CredentialRing, AnOverlongLineIsSkippedAndNamed)
{
    // 40 << 20 is 41,943,040 bytes. Valid lines stand on both sides, so the size of 2 below shows
    // that reading resumes after the skipped line.
    const std::string huge(40u << 20, 'k');
    const auto file = writeCredentials("huge", "k1 s1\n" + huge + " secret\nk2 s2\n",
                                       fs::perms::owner_read | fs::perms::owner_write);
    CredentialRing ring;
    const auto result = ring.load(file);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(ring.size(), 2);
    // The 7 is the length of " secret", giving 41,943,047 bytes without the newline. Comparing
    // whole vectors also rules out a second note.
    EXPECT_EQ(result.notes, std::vector<std::string>{"预定信息文件第 2 行过长（" + std::to_string(huge.size() + 7) +
                                                     " 字节），已跳过：" + file.string()});
    // The note may give the line's number and length, but not its content.
    EXPECT_EQ(result.notes.front().find("secret"), std::string::npos);
    fs::remove(file);  // 40 MB
}

TEST(CredentialRing, RefusesUnsafeMissingMalformedOrEmptyFiles)
{
    struct Case {
        std::string name, content;
        fs::perms perms;
    };
    // The first two rows hold a valid pair, so only their permissions can cause the refusal; the
    // last two are readable by the owner alone, so only their content can.
    const Case cases[] = {
        {"readable", "k s\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
        {"world", "k s\n", fs::perms::owner_read | fs::perms::others_read},
        {"nosecret", "k\n", fs::perms::owner_read},
        {"empty", "# nothing\n\n", fs::perms::owner_read},
    };
    for (const auto& c : cases) {
        CredentialRing ring;
        const auto file = writeCredentials(c.name, c.content, c.perms);
        const auto refused = ring.load(file);
        EXPECT_FALSE(refused.ok) << c.name;
        EXPECT_FALSE(refused.error.empty()) << c.name;
        EXPECT_TRUE(ring.empty()) << c.name;
        // "s\n" ends the valid pair line, so an error quoting that line whole would be caught.
        EXPECT_EQ(refused.error.find("s\n"), std::string::npos);
    }
    CredentialRing ring;
    EXPECT_FALSE(ring.load("/nonexistent/kestrelo/credentials").ok);
    EXPECT_TRUE(ring.empty());
}

TEST(PackagePath, DirectoryBaseNameAndPictureFolder)
{
    struct Case {
        const char* chosen;
        bool ok;
        const char* path;
        const char* directory;
        const char* base;
    };
    // A refused name still yields its directory, while path and base stay empty. "/home/u/.csv" is
    // refused because nothing is left before the extension; "x.y.csv" loses only its last suffix.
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
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(def.rfind("/tool/csv", 0), 0u);
    EXPECT_EQ(def.substr(def.size() - 4), ".csv");
}
