/*
 * Checks how ProfileFile reads, edits and saves ini text, that is, key=value lines under section
 * names in brackets. The table tests stay in memory: a row's text goes through parse(), for edits
 * also through setValue(), and is judged by value() or text(). The fixture tests give load() and
 * save() a scratch folder of their own. Text with a UTF-8 mark is read back as GBK, so the Chinese
 * literals here have to reach the compiled program as GBK bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/scratch_folder.h"
#include "common/test_files.h"
#include "support/gbk.h"
#include "support/profile_file.h"

using namespace kestrelo;
namespace fs = std::filesystem;
using kestrelo::test::readFile;

namespace {

class ProfileFileTest : public ::testing::Test {
protected:
    // Has to stay declared before dir_: members are initialised in the order of declaration, and
    // dir_ is taken from this one.
    test::ScratchFolder scratch_{"profile"};
    const fs::path dir_ = scratch_.path();
};

}  // namespace

TEST(ProfileFileRead, Lookups)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* section;
        const char* key;
        std::string expected;
    };
    // Has to be longer than kValueBufferSize - 1, or the case of the cut value would cut nothing.
    const std::string big(20 * 1024, 'x');
    // Rows with zero bytes pass their length, since a plain literal would end at the first zero:
    // the UTF-16 row is a 2-byte mark and seven 2-byte units, 16 in all. In the last row
    // kValueBufferSize - 2 letters and one 2-byte character make one byte too many for the limit
    // of kValueBufferSize - 1, and the whole character goes rather than its second byte alone.
    const Case cases[] = {
        {"crlf", "[A]\r\nk=v\r\n", "A", "k", "v"},
        {"lf", "[A]\nk=v\n", "A", "k", "v"},
        {"no final line end", "[A]\nk=v", "A", "k", "v"},
        {"section and key ignore case", "[Dl_Pic]\nDownLoad=真\n", "DL_PIC", "download", "真"},
        {"first duplicate key wins", "[A]\nk=1\nk=2\n", "A", "k", "1"},
        {"first duplicate section wins", "[A]\nx=1\n[A]\nk=2\n", "A", "k", ""},
        {"key outside sections not found", "k=1\n[A]\nj=2\n", "A", "k", ""},
        {"key in another section not found", "[B]\nk=1\n[A]\n", "A", "k", ""},
        {"spaces trimmed", "  [ A ]  \n  k  =  v w  \n", "A", "k", "v w"},
        {"enclosing quotes removed", "[A]\nk=\" v \"\n", "A", "k", " v "},
        {"single quotes removed", "[A]\nk='v'\n", "A", "k", "v"},
        {"lone quote kept", "[A]\nk=\"v\n", "A", "k", "\"v"},
        {"value after first equals sign", "[A]\nk=a=b\n", "A", "k", "a=b"},
        {"empty value", "[A]\nk=\n", "A", "k", ""},
        {"line without equals sign", "[A]\nk\nk=2\n", "A", "k", "2"},
        {"utf-8 byte-order mark", "\xEF\xBB\xBF[A]\nk=" + gbkToUtf8("真") + "\n", "A", "k", "真"},
        {"utf-16 byte-order mark",
         std::string("\xFF\xFE[\0A\0]\0\n\0k\0=\0"
                     "4\0",
                     16),
         "A", "k", "4"},
        {"zero byte ends the value", std::string("[A]\nk=ab\0cd\n", 12), "A", "k", "ab"},
        {"junk lines", "\x01\x02\xFF\n[A]\n\x81\nk=1\n", "A", "k", "1"},
        {"bracket as trail byte", "[癩]\nk=1\n", "癩", "k", "1"},
        {"long value cut", "[A]\nk=" + big + "\n", "A", "k", big.substr(0, ProfileFile::kValueBufferSize - 1)},
        {"cut never splits a character", "[A]\nk=" + std::string(ProfileFile::kValueBufferSize - 2, 'x') + "真\n", "A",
         "k", std::string(ProfileFile::kValueBufferSize - 2, 'x')},
    };
    for (const Case& c : cases) {
        ProfileFile profile;
        profile.parse(c.bytes);
        EXPECT_EQ(profile.value(c.section, c.key), c.expected) << c.name;
    }
}

// A key that is present but empty counts as found, so its empty value wins over the default.
// hasKey() tells the two cases apart, and ignores case as value() does.
TEST(ProfileFileRead, DefaultOnlyForMissingKey)
{
    ProfileFile profile;
    profile.parse("[A]\nempty=\n");
    EXPECT_EQ(profile.value("A", "empty", "d"), "");
    EXPECT_EQ(profile.value("A", "missing", "d"), "d");
    EXPECT_EQ(profile.value("B", "empty", "d"), "d");
    EXPECT_TRUE(profile.hasKey("a", "EMPTY"));
    EXPECT_FALSE(profile.hasKey("A", "missing"));
}

TEST_F(ProfileFileTest, MissingFileOrAFolderReadsEmpty)
{
    ProfileFile profile;
    EXPECT_FALSE(profile.load(dir_ / "none.ini"));
    // After a failed load the object can still be queried and answers like an empty profile.
    EXPECT_EQ(profile.value("A", "k"), "");
    EXPECT_EQ(profile.text(), "");
    // A folder where the file should be used to end the program with an
    // exception from the stream.
    std::filesystem::create_directories(dir_ / "folder.ini");
    EXPECT_FALSE(profile.load(dir_ / "folder.ini"));
    EXPECT_EQ(profile.text(), "");
}

// text() ends lines with CR LF whatever the input had. A replaced line takes the caller's spelling
// of the key (K=1 becomes k=9), while the section line keeps its own. Only the first match
// changes, which is also the one value() finds. A new key goes before the blank line that closes
// its section, not after it.
TEST(ProfileFileWrite, Edits)
{
    struct Case {
        const char* name;
        std::string before;
        const char* section;
        const char* key;
        std::string value;
        std::string after;
    };
    const Case cases[] = {
        {"new file", "", "A", "k", "v", "[A]\r\nk=v\r\n"},
        {"empty value written as key=", "", "A", "k", "", "[A]\r\nk=\r\n"},
        {"replaces first match, keeps the rest", "; note\n[a]\nK=1\nk=2\nother=3\n", "A", "k", "9",
         "; note\r\n[a]\r\nk=9\r\nk=2\r\nother=3\r\n"},
        {"adds key after the section's last line", "[A]\nx=1\n\n[B]\ny=2\n", "A", "k", "v",
         "[A]\r\nx=1\r\nk=v\r\n\r\n[B]\r\ny=2\r\n"},
        {"adds missing section at the end", "[A]\nx=1\n", "B", "k", "v", "[A]\r\nx=1\r\n[B]\r\nk=v\r\n"},
        {"keeps keys outside sections", "top=1\n", "A", "top", "2", "top=1\r\n[A]\r\ntop=2\r\n"},
        {"spaces at the ends are quoted", "", "A", "k", " v ", "[A]\r\nk=\" v \"\r\n"},
        {"enclosing quotes are quoted", "", "A", "k", "\"v\"", "[A]\r\nk=\"\"v\"\"\r\n"},
        {"line breaks become spaces", "", "A", "k", "a\r\nb", "[A]\r\nk=a  b\r\n"},
    };
    for (const Case& c : cases) {
        ProfileFile profile;
        profile.parse(c.before);
        profile.setValue(c.section, c.key, c.value);
        EXPECT_EQ(profile.text(), c.after) << c.name;
    }
}

// The quoting in setValue() has to be undone exactly by the reader, which strips one enclosing
// pair. A value that already has quotes at both ends therefore gets a second pair, while a lone
// quote or one in the middle must survive as it is.
TEST(ProfileFileWrite, ValuesReadBackAsWritten)
{
    const std::string values[] = {"", "plain", " lead", "trail\t", "\"q\"", "'q'", "\"", "a\"b", "真 假", "=x="};
    for (const std::string& v : values) {
        ProfileFile profile;
        profile.setValue("S", "k", v);
        // A second object is used so that the value comes from the parsed text and not from what
        // setValue() left in the first.
        ProfileFile reread;
        reread.parse(profile.text());
        EXPECT_EQ(reread.value("S", "k"), v) << v;
    }
}

TEST_F(ProfileFileTest, SaveReplacesFileAndLeavesNoTemporary)
{
    const fs::path file = dir_ / "options.ini";
    // The long first line belongs to no section and has no equals sign; it must still be there
    // after the save, with only its line end changed.
    test::writeFile(file, std::string(5000, 'z') + "\n[A]\nk=old\n");
    ProfileFile profile;
    ASSERT_TRUE(profile.load(file));
    profile.setValue("A", "k", "new");
    ASSERT_TRUE(profile.save(file));
    EXPECT_EQ(readFile(file), std::string(5000, 'z') + "\r\n[A]\r\nk=new\r\n");
    // One entry means that options.ini is alone in the folder, with no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ProfileFileTest, SaveFailsIntoMissingFolderOrOverFolder)
{
    ProfileFile profile;
    profile.setValue("A", "k", "v");
    EXPECT_FALSE(profile.save(dir_ / "missing" / "options.ini"));
    fs::create_directories(dir_ / "folder.ini");
    EXPECT_FALSE(profile.save(dir_ / "folder.ini"));
    EXPECT_TRUE(fs::is_directory(dir_ / "folder.ini"));
    // Only folder.ini may be left: the failed saves neither create the missing folder nor leave a
    // temporary next to the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}
