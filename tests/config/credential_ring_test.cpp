/*
 * Writes credential files with chosen bytes and permissions, loads them into a `CredentialRing`
 * and checks which entries, notes or errors come out. The files share one folder for the whole
 * process, so each needs a name of its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/scratch_folder.h"
#include "config/credential_ring.h"

using namespace kestrelo;
namespace fs = std::filesystem;

namespace {

fs::path writeCredentials(const std::string& name, const std::string& content, fs::perms perms)
{
    // Made on the first call and kept until the process ends, so returned paths stay usable after
    // the call.
    static const test::ScratchFolder folder("cred");
    const fs::path file = folder / name;
    // The unnamed stream closes at the end of this statement, so the bytes are written out before
    // the permissions may forbid writing.
    std::ofstream(file, std::ios::binary) << content;
    fs::permissions(file, perms);
    return file;
}

}  // namespace

TEST(CredentialRing, ReadsKeysAndSecretsSkippingCommentsAndBlanks)
{
    const auto file = writeCredentials("ok", "# demo\r\n\r\n  k1   s1\r\nk2\ts2 trailing\n\n#k3 s3\n",
                                       fs::perms::owner_read | fs::perms::owner_write);
    CredentialRing ring;
    const auto result = ring.load(file);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(ring.size(), 2);
    EXPECT_EQ(ring.at(0).key, "k1");
    EXPECT_EQ(ring.at(0).secret, "s1");
    EXPECT_EQ(ring.at(1).key, "k2");
    // 3 modulo the size 2 is 1, the second entry.
    EXPECT_EQ(ring.at(3).key, "k2");  // the ring wraps
}

TEST(CredentialRing, AnOverlongLineIsSkippedAndNamed)
{
    const std::string huge(40u << 20, 'k');
    const auto file =
        writeCredentials("huge", "k1 s1\n" + huge + " secret\nk2 s2\n", fs::perms::owner_read | fs::perms::owner_write);
    CredentialRing ring;
    const auto result = ring.load(file);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(ring.size(), 2);
    // The length counts the key's 41943040 bytes plus the 7 of ` secret`, without the line feed.
    EXPECT_EQ(result.notes, std::vector<std::string>{"预定信息文件第 2 行过长（" + std::to_string(huge.size() + 7) +
                                                     " 字节），已跳过：" + file.string()});
    // The note may tell the line's number and length but not its secret.
    EXPECT_EQ(result.notes.front().find("secret"), std::string::npos);
    fs::remove(file);  // 40 MB
}

TEST(CredentialRing, RefusesUnsafeMissingMalformedOrEmptyFiles)
{
    struct Case {
        std::string name, content;
        fs::perms perms;
    };
    // The first two hold a good line but let the group or others read; the last two are private,
    // so their content is what gets them refused.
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
        EXPECT_EQ(refused.error.find("s\n"), std::string::npos);
    }
    CredentialRing ring;
    EXPECT_FALSE(ring.load("/nonexistent/kestrelo/credentials").ok);
    EXPECT_TRUE(ring.empty());
}

TEST(CredentialRing, TheLastLineNeedsNoLineBreak)
{
    // The first line ends in CR LF and the second in nothing; neither may change the secret.
    const auto file = writeCredentials("nolf", "k1 s1\r\nk2 s2", fs::perms::owner_read | fs::perms::owner_write);
    CredentialRing ring;
    const auto result = ring.load(file);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(ring.size(), 2);
    EXPECT_EQ(ring.at(1).key, "k2");
    EXPECT_EQ(ring.at(1).secret, "s2");
}
