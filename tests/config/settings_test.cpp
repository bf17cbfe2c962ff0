/*
 * Exercises the options file in both directions: text on disk is loaded into page values, fixed
 * settings and service settings, and page values are saved back to disk. Load tests mostly put
 * text at one path inside a scratch folder and compare the result, while save tests read the
 * written keys or raw bytes back. Further tests drive GenerationSettings, which holds the page
 * while it is edited and hands a run its values. Loops reuse the same path, so a case either
 * overwrites what the case before it left or removes the file first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/scratch_folder.h"
#include "common/test_files.h"
#include "config/settings.h"
#include "support/profile_file.h"

using namespace kestrelo;
namespace fs = std::filesystem;
using kestrelo::test::readFile;

namespace {

// SetUp only works out where the options file belongs; no file is put there. A test that wants one
// writes it, and a test that loads straight away sees the state of a first start.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { file_ = Settings::filePath(home_); }

    // Goes through a real file instead of handing the text to a parser, so line ends, byte-order
    // marks and length limits are part of what is tested. Each call replaces the file of the call
    // before.
    LoadedSettings loadText(std::string_view text)
    {
        test::writeFile(file_, text);
        return Settings::load(file_);
    }

    // Must stay declared before home_, which is initialized from its path; members are constructed
    // in the order of declaration. file_ needs home_ too, but gets its value later, in SetUp.
    test::ScratchFolder scratch_{"settings"};
    const fs::path home_ = scratch_.path();
    fs::path file_;
};

// A page that save accepts. Its failure choice, price, stock and layout values differ from those
// of a first start, so a field that is dropped on the way to disk or back shows up in a
// comparison.
ConfigurationValues filledPage()
{
    ConfigurationValues page;
    page.downloadDescPictures = true;
    page.taobaoOnly = true;
    page.taobaoOnlyEnabled = true;
    // The page counts choices from 0 and the file from 1, so this choice is stored as fall=2 and
    // stands for Delete.
    page.failureChoice = 1;
    page.priceAdjust = true;
    page.pricePercent = "120.5";
    page.priceDecimals = "2";
    page.uniformStock = true;
    page.stockValue = "7";
    // Three distinct pairs make a mix-up of rows visible. The last has an empty source, which must
    // still be written as a key without a value.
    page.replacements = {{{"QQ", "微信"}, {"a", "b"}, {"", "c"}}};
    page.fourXChecked = true;
    return page;
}

}  // namespace

// Pins what a user sees before anything was saved. The number boxes are empty here, unlike after
// loading a value that is not taken, which puts a default such as 100 in the box.
TEST_F(SettingsTest, FirstStartWithoutFile)
{
    const LoadedSettings loaded = Settings::load(file_);
    EXPECT_FALSE(loaded.fileRead);
    EXPECT_TRUE(loaded.page.downloadDescPictures);
    EXPECT_FALSE(loaded.page.taobaoOnly);
    EXPECT_TRUE(loaded.page.taobaoOnlyEnabled);
    // Choice 2 is the third entry of the list, and it has to agree with the RetryThenDelete mode
    // expected further down.
    EXPECT_EQ(loaded.page.failureChoice, 2);
    EXPECT_EQ(loaded.page.pricePercent, "");
    EXPECT_EQ(loaded.page.priceDecimals, "");
    EXPECT_EQ(loaded.page.stockValue, "");
    EXPECT_FALSE(loaded.page.priceAdjust);
    EXPECT_FALSE(loaded.page.uniformStock);
    EXPECT_FALSE(loaded.page.fourXChecked);
    EXPECT_EQ(loaded.fixed.layout, PackageFormat::Layout5X);
    EXPECT_EQ(loaded.fixed.descPictureMode, DescPictureMode::All);
    EXPECT_EQ(loaded.fixed.pictureFailureMode, PictureFailureMode::RetryThenDelete);
    EXPECT_EQ(loaded.service.itemHost, "item.taobao.com");
    EXPECT_EQ(loaded.service.mallItemHost, "detail.tmall.com");
    EXPECT_EQ(loaded.service.firstProxy, "");
    EXPECT_EQ(loaded.service.secondProxy, "");
    EXPECT_EQ(loaded.service.gateway, "gw.api.taobao.com");
}

// Just the word 真 turns a box on: an empty value and the English "true" both read as off. A
// missing download key is different from an empty one, since it leaves the default, which is on.
TEST_F(SettingsTest, PictureBoxes)
{
    struct Case {
        const char* text;
        // The marketplace box keeps its own tick even while pictures are off; what changes is
        // whether it is enabled, and that follows the download box.
        bool download, taobaoOnly, enabled;
        DescPictureMode mode;
    };
    // The first case shows the precedence: with download=假 and taobao_only=真 the second box stays
    // ticked but disabled, and the mode is Off. In the last case download is missing, so it counts
    // as on and the mode becomes TaobaoOnly.
    const Case cases[] = {
        {"[DL_PIC]\ndownload=假\ntaobao_only=真\n", false, true, false, DescPictureMode::Off},
        {"[DL_PIC]\ndownload=真\ntaobao_only=真\n", true, true, true, DescPictureMode::TaobaoOnly},
        {"[DL_PIC]\ndownload=\n", false, false, false, DescPictureMode::Off},
        {"[DL_PIC]\ndownload=true\n", false, false, false, DescPictureMode::Off},
        {"[DL_PIC]\ntaobao_only=真\n", true, true, true, DescPictureMode::TaobaoOnly},
    };
    for (const Case& c : cases) {
        const LoadedSettings loaded = loadText(c.text);
        EXPECT_EQ(loaded.page.downloadDescPictures, c.download) << c.text;
        EXPECT_EQ(loaded.page.taobaoOnly, c.taobaoOnly) << c.text;
        EXPECT_EQ(loaded.page.taobaoOnlyEnabled, c.enabled) << c.text;
        EXPECT_EQ(loaded.fixed.descPictureMode, c.mode) << c.text;
    }
}

// fall is compared as text, so 1, 2 and 3 give choices 0, 1 and 2, an empty value gives 2, and 7
// or 01 match nothing. The type works the same way: exactly 4 means the 4.X layout, while 44, x,
// an empty value or a missing key mean 5.X.
TEST_F(SettingsTest, FailureChoiceAndLayout)
{
    struct Case {
        const char* text;
        int choice;
        PictureFailureMode mode;
        bool fourX;
    };
    const Case cases[] = {
        {"[DL_PIC]\nfall=\n[SAVE]\ntype=4\n", 2, PictureFailureMode::RetryThenDelete, true},
        {"[DL_PIC]\nfall=1\n[SAVE]\ntype=\n", 0, PictureFailureMode::Keep, false},
        {"[DL_PIC]\nfall=2\n[SAVE]\ntype=5\n", 1, PictureFailureMode::Delete, false},
        {"[DL_PIC]\nfall=3\n[SAVE]\ntype=x\n", 2, PictureFailureMode::RetryThenDelete, false},
        {"[DL_PIC]\nfall=7\n[SAVE]\ntype=44\n", ConfigurationValues::kNoChoice, PictureFailureMode::Delete, false},
        {"[DL_PIC]\nfall=01\n", ConfigurationValues::kNoChoice, PictureFailureMode::Delete, false},
    };
    for (const Case& c : cases) {
        test::writeFile(file_, c.text);
        FixedSettings before;
        // Where fall matches nothing, the mode handed in has to survive. Delete is not the
        // default, so the fall=7 and fall=01 cases can tell a kept mode from one that was reset to
        // RetryThenDelete.
        before.pictureFailureMode = PictureFailureMode::Delete;
        // This form of load starts from a given page and given fixed settings, which stand in
        // wherever the file does not decide a value.
        const LoadedSettings loaded = Settings::load(file_, ConfigurationValues{}, before);
        EXPECT_EQ(loaded.page.failureChoice, c.choice) << c.text;
        EXPECT_EQ(loaded.fixed.pictureFailureMode, c.mode) << c.text;
        EXPECT_EQ(loaded.page.fourXChecked, c.fourX) << c.text;
        EXPECT_EQ(loaded.fixed.layout, c.fourX ? PackageFormat::Layout4X : PackageFormat::Layout5X) << c.text;
    }
}

// Checks three things that have to agree: the fixed settings that save returns, the same settings
// derived again by a load, and the raw keys in the file. A mapping that is wrong in the same way
// in save and load would pass the first two, which is why the keys are read separately.
TEST_F(SettingsTest, RoundTripKeepsEveryField)
{
    const ConfigurationValues page = filledPage();
    const SaveOutcome saved = Settings::save(page, file_, FixedSettings{});
    EXPECT_TRUE(saved.written);
    EXPECT_EQ(saved.title, "提示");
    EXPECT_EQ(saved.message, "已经保存！");
    EXPECT_EQ(saved.fixed.layout, PackageFormat::Layout4X);
    EXPECT_EQ(saved.fixed.descPictureMode, DescPictureMode::TaobaoOnly);
    EXPECT_EQ(saved.fixed.pictureFailureMode, PictureFailureMode::Delete);

    const LoadedSettings loaded = Settings::load(file_);
    EXPECT_EQ(loaded.page, page);
    // A save takes effect at once and a restart reads the file, so both ways must arrive at the
    // same fixed settings.
    EXPECT_EQ(loaded.fixed, saved.fixed);

    // Row two's target is stored under "to3", row three's under "to2".
    ProfileFile profile;
    ASSERT_TRUE(profile.load(file_));
    EXPECT_EQ(profile.value("REPLACE", "to3"), "b");
    EXPECT_EQ(profile.value("REPLACE", "to2"), "c");
    EXPECT_EQ(profile.value("REPLACE", "to1"), "微信");
    // value() gives an empty text here, which a missing key could give as well, so hasKey is
    // needed to prove that the empty source was written.
    EXPECT_EQ(profile.value("REPLACE", "3"), "");
    EXPECT_TRUE(profile.hasKey("REPLACE", "3"));
    EXPECT_EQ(profile.value("PR_INFO", "price"), "120.5");
    EXPECT_EQ(profile.value("DL_PIC", "fall"), "2");
    EXPECT_EQ(profile.value("SAVE", "type"), "4");

    // The raw bytes show what a parsed read hides: CRLF line ends, a line for the key without a
    // value, and no byte-order mark at the start.
    const std::string bytes = readFile(file_);
    EXPECT_NE(bytes.find("\r\n3=\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("download=真\r\n"), std::string::npos);
    EXPECT_FALSE(bytes.starts_with("\xEF\xBB\xBF"));
}

// Pins the crossed target keys on a file that save did not write. Row two pairs 2=a with to3=b and
// row three pairs 3=y with to2=Y, while row one stays with to1. Straightening the order in load
// and save together would keep the round trip intact but swap the targets in files users already
// have.
TEST_F(SettingsTest, ExistingFileTargetsLoadCrossed)
{
    const LoadedSettings loaded = loadText("[REPLACE]\n1=x\n2=a\n3=y\nto1=X\nto2=Y\nto3=b\n");
    EXPECT_EQ(loaded.page.replacements[0], (ReplacementPair{"x", "X"}));
    EXPECT_EQ(loaded.page.replacements[1], (ReplacementPair{"a", "b"}));
    EXPECT_EQ(loaded.page.replacements[2], (ReplacementPair{"y", "Y"}));
}

TEST_F(SettingsTest, SaveFiveXWritesTypeFive)
{
    ConfigurationValues page = filledPage();
    page.fourXChecked = false;
    FixedSettings before;
    // The settings handed in say 4.X and the page says 5.X. The result has to follow the page, so
    // the old layout cannot simply be carried through.
    before.layout = PackageFormat::Layout4X;
    EXPECT_EQ(Settings::save(page, file_, before).fixed.layout, PackageFormat::Layout5X);
    ProfileFile profile;
    ASSERT_TRUE(profile.load(file_));
    EXPECT_EQ(profile.value("SAVE", "type"), "5");
}

// A fall value outside the known ones leaves the page without a failure choice, and save stops at
// that point with a message. The test fixes which steps come before the stop and which after it,
// both in the file and in the returned settings.
TEST_F(SettingsTest, FallSevenStopsTheNextSave)
{
    test::writeFile(file_, "[DL_PIC]\nfall=7\n[PR_INFO]\nprice=100\n[SAVE]\ntype=4\n");
    FixedSettings before;
    // Keep differs from the default mode, so finding it again after the load and after the stopped
    // save proves that neither of them replaced it.
    before.pictureFailureMode = PictureFailureMode::Keep;
    LoadedSettings loaded = Settings::load(file_, ConfigurationValues{}, before);
    ASSERT_EQ(loaded.page.failureChoice, ConfigurationValues::kNoChoice);

    // These edits touch both sides of the check. The download and price boxes are written before
    // it, while the price itself and the layout would be written after it.
    loaded.page.downloadDescPictures = false;
    loaded.page.priceAdjust = true;
    loaded.page.pricePercent = "150";
    loaded.page.priceDecimals = "0";
    loaded.page.fourXChecked = false;
    const SaveOutcome saved = Settings::save(loaded.page, file_, loaded.fixed);
    EXPECT_EQ(saved.title, "信息：");
    EXPECT_EQ(saved.message, "请设置图片下载失败处理方式");
    // Steps before the check are written, nothing after it.
    EXPECT_EQ(saved.fixed.descPictureMode, DescPictureMode::Off);
    // The layout still comes from type=4 in the file although the page has the 4.X box cleared,
    // because the layout is taken over after the check.
    EXPECT_EQ(saved.fixed.layout, PackageFormat::Layout4X);
    EXPECT_EQ(saved.fixed.pictureFailureMode, PictureFailureMode::Keep);
    ProfileFile profile;
    ASSERT_TRUE(profile.load(file_));
    // The file ends up partly updated: download and p_type carry the new page, while fall, price
    // and type keep their old text.
    EXPECT_EQ(profile.value("DL_PIC", "download"), "假");
    EXPECT_EQ(profile.value("PR_INFO", "p_type"), "真");
    EXPECT_EQ(profile.value("DL_PIC", "fall"), "7");
    EXPECT_EQ(profile.value("PR_INFO", "price"), "100");
    EXPECT_EQ(profile.value("SAVE", "type"), "4");
}

TEST_F(SettingsTest, SaveCreatesFolderAndKeepsOtherLines)
{
    // Without its folder the file cannot be created, so this save has to make the folder first.
    fs::remove_all(home_ / "options");
    ASSERT_TRUE(Settings::save(filledPage(), file_, FixedSettings{}).written);

    // Adds a section that the page knows nothing about, with LF line ends and a comment line. The
    // next save has to keep the section, its value and the comment in place, and gives the lines
    // CRLF ends like the rest.
    test::writeFile(file_, readFile(file_) + "[SERVICE]\nitem_host=127.0.0.1:8080\n; mine\n");
    ASSERT_TRUE(Settings::save(filledPage(), file_, FixedSettings{}).written);
    const std::string bytes = readFile(file_);
    EXPECT_NE(bytes.find("[SERVICE]\r\nitem_host=127.0.0.1:8080\r\n; mine\r\n"), std::string::npos);
    EXPECT_EQ(Settings::load(file_).service.itemHost, "127.0.0.1:8080");
}

// The picture cache is on unless the file turns it off; a save writes its
// key only once it was turned off, so other files keep their bytes.
TEST_F(SettingsTest, PictureCacheKeyIsWrittenOnlyOnceTurnedOff)
{
    struct Case {
        std::string text;
        bool cache;
    };
    // An empty file leaves the cache on. Once the key is there, 真 keeps it on, and both 假 and 0
    // turn it off.
    const Case cases[] = {
        {"", true},
        {"[STORE]\npicture_cache=真\n", true},
        {"[STORE]\npicture_cache=假\n", false},
        {"[STORE]\npicture_cache=0\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loadText(c.text).page.pictureCache, c.cache) << c.text;
    }

    // The last case above left a [STORE] section behind. It has to go, or the check that a save
    // with the cache on adds no such section would find the old one.
    fs::remove(file_);
    ASSERT_TRUE(Settings::save(filledPage(), file_, FixedSettings{}).written);
    const std::string on = readFile(file_);
    EXPECT_EQ(on.find("[STORE]"), std::string::npos);
    ConfigurationValues off = filledPage();
    off.pictureCache = false;
    ASSERT_TRUE(Settings::save(off, file_, FixedSettings{}).written);
    EXPECT_FALSE(Settings::load(file_).page.pictureCache);
    // Turning the cache on again does not take the section away: the key is in the file by now, so
    // it has to be updated, or the next load would still find the cache off.
    ASSERT_TRUE(Settings::save(filledPage(), file_, FixedSettings{}).written);
    EXPECT_TRUE(Settings::load(file_).page.pictureCache);
    EXPECT_NE(readFile(file_).find("[STORE]"), std::string::npos);
}

TEST_F(SettingsTest, UnwritableFileIsNotReportedAsSaved)
{
    // The options folder is a plain file here, so nothing can be written.
    test::writeFile(home_ / "options", "not a folder");
    const SaveOutcome saved = Settings::save(filledPage(), file_, FixedSettings{});
    EXPECT_FALSE(saved.written);
    EXPECT_EQ(saved.title, "提示");
    // The wording of the failure is left open. What counts is that the user gets some text, and
    // not the one that announces success.
    EXPECT_NE(saved.message, "已经保存！");
    EXPECT_FALSE(saved.message.empty());
}

// Files in a poor state still have to load with the values that can be found. For keys and
// sections that appear twice the first one counts, and a key before the first section belongs to
// none.
TEST_F(SettingsTest, DamagedFilesLoad)
{
    struct Case {
        const char* name;
        std::string text;
        const char* price;
        bool fourX;
    };
    // In the second case price=1 stands outside a section and price=3 comes too late, so 2 is
    // taken, and the first [SAVE] gives 4.X. In the junk case the explicit length 17 keeps the
    // leading zero byte in the string, which a plain literal would end at. The section and key
    // after the junk are found although their case differs.
    const Case cases[] = {
        {"bom and crlf", "\xEF\xBB\xBF[PR_INFO]\r\nprice=120\r\n[SAVE]\r\ntype=4\r\n", "120", true},
        {"duplicates and stray keys", "price=1\n[PR_INFO]\nprice=2\nprice=3\n[SAVE]\ntype=4\n[SAVE]\ntype=5\n", "2",
         true},
        {"binary junk", std::string("\x00\xFF\xFE\x81[PR_INFO\n\x01=\x02\n", 17) + "[pr_info]\nPRICE=5\n", "5", false},
        // Cut by the buffer, and too long for a percentage: the default.
        {"huge value", "[PR_INFO]\nprice=" + std::string(20000, '9') + "\n", "100", false},
    };
    for (const Case& c : cases) {
        const LoadedSettings loaded = loadText(c.text);
        EXPECT_EQ(loaded.page.pricePercent, c.price) << c.name;
        EXPECT_EQ(loaded.page.fourXChecked, c.fourX) << c.name;
    }
}

// An empty host counts as not given and falls back to the default. An IPv6 address in brackets
// with a port is taken, while a value with a path is dropped, which for the second proxy leaves it
// empty.
TEST_F(SettingsTest, ServiceSection)
{
    const LoadedSettings loaded = loadText(
        "[SERVICE]\nitem_host=127.0.0.1:4000\nmall_item_host=\nfirst_proxy=[::1]:81\n"
        "second_proxy=evil.example/path?x=1\ngateway=gw.local\n");
    EXPECT_EQ(loaded.service.itemHost, "127.0.0.1:4000");
    EXPECT_EQ(loaded.service.mallItemHost, "detail.tmall.com");
    EXPECT_EQ(loaded.service.firstProxy, "[::1]:81");
    EXPECT_EQ(loaded.service.secondProxy, "");
    EXPECT_EQ(loaded.service.gateway, "gw.local");
    EXPECT_EQ(loaded.service.requestTimeoutSeconds, 90);
}

// Whole numbers from 1 to 89 are taken, leading zeros included, so 05 becomes 5. Anything else
// leaves 90: fractions, signs, units and exponents are refused as a whole instead of being read up
// to the first odd character, which would turn 1e3 into 1.
TEST_F(SettingsTest, RequestTimeoutMayOnlyLowerTheBound)
{
    const std::pair<const char*, int> cases[] = {
        {"5", 5}, {"1", 1},    {"05", 5},  {"2.7", 90}, {"0", 90},   {"-3", 90},        {"abc", 90},
        {"", 90}, {"600", 90}, {"90", 90}, {"1e3", 90}, {"1e1", 90}, {"5 minutes", 90}, {"+5", 90},
    };
    for (const auto& [value, expected] : cases) {
        const LoadedSettings loaded = loadText(std::string("[SERVICE]\nrequest_timeout=") + value + "\n");
        EXPECT_EQ(loaded.service.requestTimeoutSeconds, expected) << value;
    }
}

TEST_F(SettingsTest, BodyLimitsAreSetInWholeMegabytes)
{
    // The sum is done in size_t because the largest accepted value, 4096 MB, is 2 to the power of
    // 32 bytes and does not fit a 32-bit integer.
    constexpr std::size_t MB = std::size_t{1} << 20;
    struct Case {
        const char* value;
        std::size_t page;
        std::size_t picture;
    };
    // The same text goes into both keys. The defaults differ, 32 MB for pages and 64 MB for
    // pictures, so a refused value shows as that pair and an accepted one as two equal limits.
    const Case cases[] = {
        {"", 32 * MB, 64 * MB},
        {"1", 1 * MB, 1 * MB},
        {"100", 100 * MB, 100 * MB},
        {"2.5", 32 * MB, 64 * MB},
        {"0", 32 * MB, 64 * MB},
        {"-4", 32 * MB, 64 * MB},
        {"abc", 32 * MB, 64 * MB},
        {"4096", 4096 * MB, 4096 * MB},
        {"5000", 32 * MB, 64 * MB},
        {"1e9", 32 * MB, 64 * MB},
        {"1e3", 32 * MB, 64 * MB},
        {"2GB", 32 * MB, 64 * MB},
        {"99999999999999999999999", 32 * MB, 64 * MB},
    };
    for (const Case& c : cases) {
        const LoadedSettings loaded =
            loadText(std::string("[SERVICE]\npage_limit_mb=") + c.value + "\npicture_limit_mb=" + c.value + "\n");
        EXPECT_EQ(loaded.service.pageBodyLimit, c.page) << c.value;
        EXPECT_EQ(loaded.service.pictureBodyLimit, c.picture) << c.value;
    }
}

// The rate may be a fraction from 0 to 1000 but needs a digit before the point, so 0.5 is taken
// and .5 is not. The pause count must be a whole number from 0 to 1000 and is 5 otherwise. Zero is
// a real value for both and must not be confused with a missing key.
TEST_F(SettingsTest, PacingOfRequestsPerHost)
{
    struct Case {
        const char* lines;
        double perSecond;  // below 0: the default by host
        int pauseAfter;
    };
    const Case cases[] = {
        {"", -1, 5},
        {"max_requests_per_second=\npause_after_blocks=\n", -1, 5},
        {"max_requests_per_second=0\n", 0, 5},
        {"max_requests_per_second=10\n", 10, 5},
        {"max_requests_per_second=0.5\n", 0.5, 5},
        {"max_requests_per_second=1000\n", 1000, 5},
        {"max_requests_per_second=1001\n", -1, 5},
        {"max_requests_per_second=-2\n", -1, 5},
        {"max_requests_per_second=8/s\n", -1, 5},
        {"max_requests_per_second=.5\n", -1, 5},
        {"pause_after_blocks=0\n", -1, 0},
        {"pause_after_blocks=12\n", -1, 12},
        {"pause_after_blocks=1001\n", -1, 5},
        {"pause_after_blocks=2.5\n", -1, 5},
    };
    for (const Case& c : cases) {
        const LoadedSettings loaded = loadText(std::string("[SERVICE]\n") + c.lines);
        EXPECT_EQ(loaded.service.maxRequestsPerSecond, c.perSecond) << c.lines;
        EXPECT_EQ(loaded.service.pauseAfterBlocks, c.pauseAfter) << c.lines;
    }
    // Two wrong values in one load give two notes, each with the key, the refused text and the
    // range that would have been accepted.
    const LoadedSettings wrong = loadText("[SERVICE]\nmax_requests_per_second=fast\npause_after_blocks=-1\n");
    EXPECT_EQ(wrong.notes,
              (std::vector<std::string>{
                  "options.ini 中 [SERVICE] max_requests_per_second=fast 不是 0 到 1000 之间的数字，已忽略，使用默认值",
                  "options.ini 中 [SERVICE] pause_after_blocks=-1 不是 0 到 1000 之间的整数，已忽略，使用默认值"}));
}

// Values that are not taken are said, once each, naming the key; taken or
// empty values say nothing.
TEST_F(SettingsTest, IgnoredServiceValuesAreNamed)
{
    struct Case {
        std::string lines;
        std::vector<std::string> notes;
    };
    // The notes are compared as a whole list, so their order counts too. It does not follow the
    // file: gateway comes first in the third case, yet first_proxy is named first.
    const std::vector<Case> cases = {
        {"item_host=shop.local:8080\ngateway=\nrequest_timeout=30\npage_limit_mb=8\n", {}},
        {"item_host=shop.local/path\n",
         {"options.ini 中 [SERVICE] item_host=shop.local/path 不是“主机”或“主机:端口”（不能有路径或查询），已忽略，使用默认值"}},
        {"gateway=gw.local?x=1\nfirst_proxy=a b\n",
         {"options.ini 中 [SERVICE] first_proxy=a b 不是“主机”或“主机:端口”（不能有路径或查询），已忽略，使用默认值",
          "options.ini 中 [SERVICE] gateway=gw.local?x=1 不是“主机”或“主机:端口”（不能有路径或查询），已忽略，使用默认值"}},
        {"request_timeout=600\n",
         {"options.ini 中 [SERVICE] request_timeout=600 不是 1 到 89 之间的秒数，已忽略，使用默认值"}},
        {"picture_limit_mb=lots\n",
         {"options.ini 中 [SERVICE] picture_limit_mb=lots 不是 1 到 4096 之间的兆字节数，已忽略，使用默认值"}},
        // An exponent or a unit is not read as its leading digits.
        {"request_timeout=1e9\npicture_limit_mb=1e9\npage_limit_mb=2GB\n",
         {"options.ini 中 [SERVICE] page_limit_mb=2GB 不是 1 到 4096 之间的兆字节数，已忽略，使用默认值",
          "options.ini 中 [SERVICE] picture_limit_mb=1e9 不是 1 到 4096 之间的兆字节数，已忽略，使用默认值",
          "options.ini 中 [SERVICE] request_timeout=1e9 不是 1 到 89 之间的秒数，已忽略，使用默认值"}},
        {"request_timeout=5 minutes\n",
         {"options.ini 中 [SERVICE] request_timeout=5 minutes 不是 1 到 89 之间的秒数，已忽略，使用默认值"}},
    };
    for (const Case& c : cases) {
        const LoadedSettings loaded = loadText("[SERVICE]\n" + c.lines);
        EXPECT_EQ(loaded.notes, c.notes) << c.lines;
    }
    // A settings file that exists but cannot be read is named.
    fs::remove(file_);
    // A folder at the file's path exists but cannot be read as a file. Unlike taking away read
    // permission, this also works when the tests run as a user who may read everything.
    fs::create_directories(file_);
    const LoadedSettings unreadable = Settings::load(file_);
    EXPECT_FALSE(unreadable.fileRead);
    EXPECT_EQ(unreadable.notes, std::vector<std::string>{"无法读取配置文件 " + file_.string() + "，全部使用默认设置"});
    fs::remove(file_);
    EXPECT_TRUE(Settings::load(file_).notes.empty());  // a missing file is the usual first start
}

// GenerationSettings keeps two kinds of values. Price, stock and the 4.X box follow each setPage,
// while layout, failure mode and picture mode stay as loaded until save takes them from the page.
TEST_F(SettingsTest, GenerationSettingsFixedAndLiveFields)
{
    test::writeFile(file_, "[DL_PIC]\nfall=1\n[SAVE]\ntype=4\n[PR_INFO]\np_type=真\nprice=120\n");
    GenerationSettings settings;
    settings.load(file_);
    EXPECT_EQ(settings.layout(), PackageFormat::Layout4X);
    EXPECT_TRUE(settings.fourXChecked());
    EXPECT_TRUE(settings.priceAdjust());
    EXPECT_EQ(settings.pricePercent(), "120");

    ConfigurationValues page = settings.page();
    page.fourXChecked = false;
    page.pricePercent = "80";
    page.failureChoice = 2;
    page.downloadDescPictures = false;
    settings.setPage(page);
    // Live fields follow the page at once; fixed ones wait for a save.
    EXPECT_FALSE(settings.fourXChecked());
    EXPECT_EQ(settings.pricePercent(), "80");
    EXPECT_EQ(settings.layout(), PackageFormat::Layout4X);
    EXPECT_EQ(settings.pictureFailureMode(), PictureFailureMode::Keep);
    // The file has no download key, so the loaded mode is All and stays that way although the page
    // now has the box cleared.
    EXPECT_EQ(settings.descPictureMode(), DescPictureMode::All);

    // save needs no page argument: it stores the page from the last setPage and then moves the
    // fixed values over to it.
    EXPECT_TRUE(settings.save(file_).written);
    EXPECT_EQ(settings.layout(), PackageFormat::Layout5X);
    EXPECT_EQ(settings.pictureFailureMode(), PictureFailureMode::RetryThenDelete);
    EXPECT_EQ(settings.descPictureMode(), DescPictureMode::Off);
}

// One thread reads while another replaces the page, as a run does while the user edits. Whatever
// moment a read hits, it has to see one of the whole texts ever set.
TEST(GenerationSettingsThreads, ReadsWhileThePageChanges)
{
    GenerationSettings settings;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string percent = settings.pricePercent();
            // 100 is the value before the first setPage, and 50 and 75 come from the loop below. A
            // failed assertion just leaves this lambda, so the join at the end still returns.
            ASSERT_TRUE(percent == "100" || percent == "50" || percent == "75") << percent;
            (void)settings.fourXChecked();
            (void)settings.layout();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ConfigurationValues page;
        page.pricePercent = i % 2 ? "50" : "75";
        page.fourXChecked = i % 2;
        settings.setPage(page);
    }
    done = true;
    reader.join();
}

// A value is kept up to 10239 bytes. The 20480-byte source is cut to that length and reported as
// section/key, while a value of exactly 10239 bytes passes whole and is not reported.
TEST_F(SettingsTest, ValuesLongerThanTheBufferAreNamed)
{
    const std::string full(20 * 1024, '7');
    const std::string fits(10239, '8');
    const LoadedSettings loaded = loadText("[PR_INFO]\r\nprice=" + full + "\r\n[REPLACE]\r\n1=" + full +
                                           "\r\n2=" + fits + "\r\nto3=" + full + "\r\n");
    EXPECT_EQ(loaded.page.replacements[0].source, std::string(10239, '7'));
    EXPECT_EQ(loaded.page.replacements[1].source, fits);
    // A number that long is not taken at all, so it is not named as cut.
    EXPECT_EQ(loaded.page.pricePercent, "100");
    EXPECT_EQ(loaded.cutKeys, (std::vector<std::string>{"REPLACE/1", "REPLACE/to3"}));
}

// The page's number boxes read from the file: a value the box does not take
// (or an empty one behind a ticked check box) is named once and replaced by
// the box's laid-out value, so no front end makes a package from it.
TEST_F(SettingsTest, PageNumbersThatAreNotTakenAreNamed)
{
    struct Case {
        std::string lines;
        const char* percent;
        const char* decimals;
        const char* stock;
        std::vector<std::string> notes;
    };
    // A wrong text is refused whether its check box is ticked or not, as price=0 under p_type=假
    // shows. An empty text is refused just where its box is ticked. Price falls back to 100,
    // decimals to 0 and stock to 100, and keys that are not in the file leave their boxes empty
    // without a note.
    const std::vector<Case> cases = {
        {"p_type=真\nprice=95.5\nprice_num=2\nn_type=真\nnum=0\n", "95.5", "2", "0", {}},
        {"p_type=假\nprice=\nprice_num=\nn_type=假\nnum=\n", "", "", "", {}},
        {"p_type=真\nprice=abc\nprice_num=-3\n",
         "100",
         "0",
         "",
         {"options.ini 中 [PR_INFO] price=abc 不是大于 0 的数字，已忽略，使用默认值 100",
          "options.ini 中 [PR_INFO] price_num=-3 不是 0 到 4 之间的整数，已忽略，使用默认值 0"}},
        {"p_type=真\nprice=\nprice_num=5\n",
         "100",
         "0",
         "",
         {"options.ini 中 [PR_INFO] price= 不是大于 0 的数字，已忽略，使用默认值 100",
          "options.ini 中 [PR_INFO] price_num=5 不是 0 到 4 之间的整数，已忽略，使用默认值 0"}},
        {"p_type=假\nprice=0\nprice_num=1.5\n",
         "100",
         "0",
         "",
         {"options.ini 中 [PR_INFO] price=0 不是大于 0 的数字，已忽略，使用默认值 100",
          "options.ini 中 [PR_INFO] price_num=1.5 不是 0 到 4 之间的整数，已忽略，使用默认值 0"}},
        {"p_type=真\nprice=1e3\nprice_num=0\n",
         "100",
         "0",
         "",
         {"options.ini 中 [PR_INFO] price=1e3 不是大于 0 的数字，已忽略，使用默认值 100"}},
        {"n_type=真\nnum=十个\n",
         "",
         "",
         "100",
         {"options.ini 中 [PR_INFO] num=十个 不是 0 或正整数，已忽略，使用默认值 100"}},
        {"n_type=真\nnum=\n", "", "", "100", {"options.ini 中 [PR_INFO] num= 不是 0 或正整数，已忽略，使用默认值 100"}},
        {"n_type=假\nnum=-1\n",
         "",
         "",
         "100",
         {"options.ini 中 [PR_INFO] num=-1 不是 0 或正整数，已忽略，使用默认值 100"}},
    };
    for (const Case& c : cases) {
        const LoadedSettings loaded = loadText("[PR_INFO]\n" + c.lines);
        EXPECT_EQ(loaded.page.pricePercent, c.percent) << c.lines;
        EXPECT_EQ(loaded.page.priceDecimals, c.decimals) << c.lines;
        EXPECT_EQ(loaded.page.stockValue, c.stock) << c.lines;
        EXPECT_EQ(loaded.notes, c.notes) << c.lines;
        // What a run reads from these settings.
        const GenerationSettings settings(loaded);
        // Building the run's settings from the loaded ones must not bring the refused text back.
        EXPECT_EQ(settings.pricePercent(), c.percent) << c.lines;
        EXPECT_EQ(settings.stockValue(), c.stock) << c.lines;
    }
}

// Saving a page whose number box would give a wrong package writes nothing
// and names the box; an empty box behind a cleared check box is saved.
TEST_F(SettingsTest, SaveRefusesNumbersThatGiveAWrongPackage)
{
    struct Case {
        bool priceAdjust;
        const char* percent;
        const char* decimals;
        bool uniformStock;
        const char* stock;
        const char* invalidKey;  // empty: saved
    };
    // An empty number is fine while its box is cleared, and empty decimals are fine even when
    // ticked. A wrong text is refused in both states, as the price 0 and the stock 1.5 under
    // cleared boxes show. A stock of 1000000000 has digits only but is too large.
    const Case cases[] = {
        {true, "120", "2", true, "5", ""},
        {false, "", "", false, "", ""},
        {true, "0.01", "4", true, "0", ""},
        {true, "", "0", false, "", "price"},
        {true, "abc", "0", false, "", "price"},
        {false, "0", "", false, "", "price"},
        {true, "-5", "0", false, "", "price"},
        {true, "1e2", "0", false, "", "price"},
        {true, "120", "", false, "", ""},  // no rounding
        {true, "120", "-3", false, "", "price_num"},
        {false, "", "5", false, "", "price_num"},
        {false, "", "", true, "", "num"},
        {false, "", "", true, "十个", "num"},
        {false, "", "", false, "1.5", "num"},
        {false, "", "", true, "1000000000", "num"},
    };
    for (const Case& c : cases) {
        // Starting each case without a file lets the existence check below tell whether this very
        // save wrote something.
        fs::remove(file_);
        // The other fields come from a page that is known to be accepted, so a refusal can only be
        // due to the number boxes set here.
        ConfigurationValues page = filledPage();
        page.priceAdjust = c.priceAdjust;
        page.pricePercent = c.percent;
        page.priceDecimals = c.decimals;
        page.uniformStock = c.uniformStock;
        page.stockValue = c.stock;
        const SaveOutcome outcome = Settings::save(page, file_, FixedSettings{});
        const std::string label = std::string(c.percent) + "|" + c.decimals + "|" + c.stock;
        EXPECT_EQ(outcome.invalidKey, c.invalidKey) << label;
        EXPECT_EQ(outcome.written, *c.invalidKey == '\0') << label;
        EXPECT_EQ(fs::exists(file_), *c.invalidKey == '\0') << label;
        if (*c.invalidKey) {
            EXPECT_EQ(outcome.title, "提示") << label;
            EXPECT_NE(outcome.message.find("配置没有保存"), std::string::npos) << label;
        }
    }
}

// While a box is edited into a text it does not take, a run goes on with
// the last valid one; a ticked box without any valid value is not applied.
TEST_F(SettingsTest, RunReadsOnlyValidNumbersWhileThePageIsEdited)
{
    GenerationSettings settings;
    ConfigurationValues page;
    page.priceAdjust = true;
    page.pricePercent = "80";
    page.priceDecimals = "1";
    page.uniformStock = true;
    page.stockValue = "9";
    settings.setPage(page);
    EXPECT_TRUE(settings.priceAdjust());
    EXPECT_EQ(settings.pricePercent(), "80");

    // Each box now holds a text it does not take: an empty percentage under a ticked box, decimals
    // above 4, and a stock that is not written in digits. The run must go on with 80, 1 and 9.
    page.pricePercent = "";
    page.priceDecimals = "9";
    page.stockValue = "十";
    settings.setPage(page);
    EXPECT_TRUE(settings.priceAdjust());
    EXPECT_EQ(settings.pricePercent(), "80");
    EXPECT_EQ(settings.priceDecimals(), "1");
    EXPECT_TRUE(settings.uniformStock());
    EXPECT_EQ(settings.stockValue(), "9");

    // Ticked over empty boxes that never held a valid value.
    GenerationSettings fresh;
    ConfigurationValues empty;
    empty.pricePercent = "";
    empty.priceDecimals = "";
    empty.stockValue = "";
    // The empty texts are set while both boxes are cleared, where they are acceptable. Ticking the
    // boxes afterwards then finds no earlier number to fall back on, so neither adjustment may be
    // applied.
    fresh.setPage(empty);
    empty.priceAdjust = true;
    empty.uniformStock = true;
    fresh.setPage(empty);
    EXPECT_FALSE(fresh.priceAdjust());
    EXPECT_FALSE(fresh.uniformStock());
    empty.pricePercent = "50";
    empty.priceDecimals = "0";
    // One valid percentage is enough to bring the price adjustment to life; the stock box stays
    // empty and does not hold it back.
    fresh.setPage(empty);
    EXPECT_TRUE(fresh.priceAdjust());
    EXPECT_EQ(fresh.pricePercent(), "50");
}
