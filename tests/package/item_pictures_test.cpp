#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "app/run_log.h"
#include "package/generation_context.h"
#include "package/item_pictures.h"
#include "support/gbk.h"
#include "support/text.h"
#include "support/xml_document.h"
#include "common/test_files.h"

using namespace kestrelo;
namespace fs = std::filesystem;
using kestrelo::test::readFile;
using kestrelo::test::withoutStamp;

namespace {

long long localStamp()
{
    const long long now = currentMilliseconds();
    const std::time_t seconds = static_cast<std::time_t>(now / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    return now + local.tm_gmtoff * 1000LL - 8LL * 3600 * 1000;
}

class Radio : public LiveSettings {
public:
    bool fourXChecked() const override { return fourX; }
    bool priceAdjust() const override { return false; }
    std::string pricePercent() const override { return {}; }
    std::string priceDecimals() const override { return {}; }
    bool uniformStock() const override { return false; }
    std::string stockValue() const override { return {}; }
    std::array<ReplacementPair, 3> replacements() const override { return {}; }
    bool fourX = false;
};

std::string reply(int mainCount, int propCount)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"gb2312\"?><item_get_response><item><title>T</title><item_imgs>";
    for (int k = 1; k <= mainCount; ++k) {
        x += "<item_img><url>http://pics/m" + std::to_string(k) + ".jpg</url></item_img>";
    }
    x += "</item_imgs><prop_imgs>";
    for (int k = 1; k <= propCount; ++k) {
        x += "<prop_img><url>http://pics/p" + std::to_string(k) + ".jpg</url><properties>1627207:28320" +
             std::to_string(k) + "</properties></prop_img>";
    }
    x += "</prop_imgs></item></item_get_response>";
    return x;
}

class ItemPicturesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("kestrelo-pics-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "pack");
        context_.workerNo = 4;
        context_.itemNo = 7;
        context_.total = 12;
        context_.live = &radio_;
        context_.pictureFolder = utf8ToGbk((dir_ / "pack").string());
        context_.network.fetchBytes = [this](const std::string& address) {
            requested_.push_back(address);
            return address.find("m2") != std::string::npos ? std::string() : "bytes of " + address;
        };
        context_.runLog = &log_;
        record_.title = "宝贝 A";
        record_.num_id = "520000001";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> logged()
    {
        std::vector<std::string> texts;
        for (const std::string& line : log_.lines()) {
            texts.push_back(withoutStamp(line));
        }
        return texts;
    }

    fs::path dir_;
    RunLog log_;
    Radio radio_;
    WorkerContext context_;
    ItemRecord record_;
    XmlDocument document_;
    std::vector<std::string> requested_;
};

TEST_F(ItemPicturesTest, PictureColumnFollowsLayoutAndRadioButton)
{
    struct Case {
        PackageFormat layout;
        bool fourX;
        const char* shape;  // with a..d for the names and P for the properties
    };
    const Case cases[] = {
        // The second main picture never arrives: it is left out, and the
        // others keep their positions.
        {PackageFormat::Layout5X, false, "a:1:0:|;b:1:2:|;c:2:0:P|;"},
        {PackageFormat::Layout4X, true, "a:0:0:|;b:0:2:|;c:1:0:P|;"},
        {PackageFormat::Layout5X, true, "a:1:0:|;b:1:2:|;c:1:0:P|;"},
        {PackageFormat::Layout4X, false, "a:0:0:|;b:0:2:|;c:2:0:P|;"},
    };
    for (const Case& c : cases) {
        context_.fixed.layout = c.layout;
        radio_.fourX = c.fourX;
        ASSERT_TRUE(document_.Load(reply(3, 1)));
        requested_.clear();
        downloadItemPictures(context_, document_, record_);
        const std::regex entry("([0-9a-f]{32})(:[0-9]:[0-9]:(1627207:283201)?\\|;)");
        std::string shape;
        std::string rebuilt;
        std::vector<std::string> names;
        const std::string& column = record_.picture;
        for (std::sregex_iterator it(column.begin(), column.end(), entry), end; it != end; ++it) {
            names.push_back((*it)[1]);
            rebuilt += (*it)[0].str();
            shape += std::string(1, static_cast<char>('a' + names.size() - 1)) + (*it)[2].str();
        }
        shape = std::regex_replace(shape, std::regex("1627207:283201"), "P");
        EXPECT_EQ(shape, c.shape);
        EXPECT_EQ(rebuilt, column);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 3u);
        // The failed picture was tried twice; each entry's file holds its
        // download.
        ASSERT_EQ(requested_, (std::vector<std::string>{"http://pics/m1.jpg", "http://pics/m2.jpg", "http://pics/m2.jpg",
                                                        "http://pics/m3.jpg", "http://pics/p1.jpg"}));
        const std::vector<std::string> kept = {requested_[0], requested_[3], requested_[4]};
        for (std::size_t k = 0; k < names.size(); ++k) {
            const fs::path file = dir_ / "pack" / (names[k] + ".tbi");
            EXPECT_EQ(readFile(file), "bytes of " + kept[k]) << file;
        }
        EXPECT_EQ(record_.missingPictures, 1);
        record_.missingPictures = 0;
    }
}

TEST_F(ItemPicturesTest, LogLinesAndNoPictures)
{
    ASSERT_TRUE(document_.Load(reply(2, 1)));
    downloadItemPictures(context_, document_, record_);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "  开始下载 第：7/12  个宝贝   宝贝主图数据！",
                            "  正在下载 第：1/2  张 宝贝主图数据... ",
                            "  正在下载 第：2/2  张 宝贝主图数据... ",
                            "  图片不可用，未保存：http://pics/m2.jpg（没有收到图片）",
                            "  下载完毕 第：7/12  个宝贝   宝贝主图数据！",
                            "  开始下载 第：7/12  个宝贝   销售属性图片数据！",
                            "  正在下载 第：1/1  张 销售属性图片数据... ",
                            "  下载完毕 第：7/12  个宝贝   销售属性图片数据！",
                        }));

    RunLog empty;
    context_.runLog = &empty;
    record_.picture = "stale";
    ASSERT_TRUE(document_.Load(reply(0, 0)));
    downloadItemPictures(context_, document_, record_);
    EXPECT_EQ(record_.picture, "");
    EXPECT_EQ(empty.lines().size(), 4u);
}

// Unusable pictures: tried once more, then left out with the reason; a
// second try that succeeds keeps the picture.
TEST_F(ItemPicturesTest, UnusablePicturesAreTriedAgainThenLeftOut)
{
    struct Case {
        std::vector<std::string> answers;  // for the first and second request
        std::string line;                  // empty: the picture is kept
    };
    const std::string blank(BlankPixelGif);
    const std::vector<Case> cases = {
        {{"", ""}, "  图片不可用，未保存：http://pics/m1.jpg（没有收到图片）"},
        {{blank, blank}, "  图片不可用，未保存：http://pics/m1.jpg（空白像素图片）"},
        {{"<html>404 Not Found</html>", "<html>404 Not Found</html>"}, "  图片不可用，未保存：http://pics/m1.jpg（错误页面）"},
        {{"", "\xFF\xD8\xFF picture"}, ""},
    };
    for (const Case& c : cases) {
        std::size_t call = 0;
        context_.network.fetchBytes = [&](const std::string&) { return c.answers.at(call++); };
        RunLog log;
        context_.runLog = &log;
        record_ = ItemRecord{};
        record_.title = "T";
        record_.num_id = "1";
        fs::remove_all(dir_ / "pack");
        fs::create_directories(dir_ / "pack");
        ASSERT_TRUE(document_.Load(reply(1, 0)));
        downloadItemPictures(context_, document_, record_);
        EXPECT_EQ(call, 2u);
        std::vector<std::string> lines;
        for (const std::string& line : log.lines()) {
            lines.push_back(withoutStamp(line));
        }
        const bool kept = c.line.empty();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), kept ? 0 : 1) << c.line;
        EXPECT_EQ(record_.picture.empty(), !kept);
        EXPECT_EQ(record_.missingPictures, kept ? 0 : 1);
        EXPECT_EQ(fs::is_empty(dir_ / "pack"), !kept);
    }
}

TEST_F(ItemPicturesTest, NamesComeFromTimeTitleAndIdAndNeverRepeat)
{
    const long long before = localStamp();
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) {
        names.push_back(pictureFileName(record_.title, record_.num_id));
    }
    const long long after = localStamp();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    // The first name is md5Hex of a millisecond count of this window, the
    // title and the id.
    bool found = false;
    for (long long ms = before; ms <= after + 200 && !found; ++ms) {
        found = md5Hex(std::to_string(ms) + record_.title + record_.num_id) == names.front();
    }
    EXPECT_TRUE(found);
    for (const std::string& name : names) {
        EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{32}"))) << name;
    }
}

TEST_F(ItemPicturesTest, FileThatCannotBeWrittenIsLoggedAndEntryStays)
{
    context_.pictureFolder = utf8ToGbk((dir_ / "missing").string());
    ASSERT_TRUE(document_.Load(reply(1, 0)));
    downloadItemPictures(context_, document_, record_);
    EXPECT_EQ(record_.picture.size(), std::string("a:1:0:|;").size() + 31);
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 6u);
    const std::string expected = "  图片文件写入失败 " + context_.pictureFolder + "/" + record_.picture.substr(0, 32) + ".tbi ";
    EXPECT_EQ(lines[2].rfind(expected, 0), 0u) << lines[2];
}

}  // namespace
