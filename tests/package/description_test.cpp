/*
 * Checks how raw PC and mobile description texts become the stored ones: entities and commas are
 * cleaned, quotes doubled, replacement pairs applied and picture addresses turned into local
 * paths. The table tests call the clean-up and folder-name functions directly. The fixture tests
 * adjust a shared context first, then run processDescriptionTexts once or more, and finally
 * compare the record, the requests counted by a fake downloader, the files in a scratch folder and
 * the log lines. Expected paths are rebuilt from the MD5 of the address, so an address has to
 * match to the byte.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "common/scratch_folder.h"
#include "common/test_files.h"
#include "log/run_log.h"
#include "package/description.h"
#include "package/generation_context.h"
#include "package/generation_control.h"
#include "package/item_record.h"
#include "support/gbk.h"
#include "support/md5_hex.h"

using namespace kestrelo;
namespace fs = std::filesystem;
using kestrelo::test::readFile;
using kestrelo::test::withoutStamp;

namespace {

// Settings with fixed answers, in which a test can vary just the replacement pairs. Slots left
// alone hold two empty strings.
class StaticPage : public LiveSettings {
public:
    bool fourXChecked() const override { return false; }
    bool priceAdjust() const override { return false; }
    std::string pricePercent() const override { return {}; }
    std::string priceDecimals() const override { return {}; }
    bool uniformStock() const override { return false; }
    std::string stockValue() const override { return {}; }
    std::array<ReplacementPair, 3> replacements() const override { return pairs; }
    std::array<ReplacementPair, 3> pairs;
};

// Pictures by address: "dead" addresses are unusable, "flaky" ones are
// unusable on the first request only; the rest are usable JPEGs whose file
// name stands for the address.
class FakePictures {
public:
    // Counts the request before judging it, so a "flaky" address fails at count 1 and succeeds at
    // count 2. The key is the address exactly as asked for: another letter case is another entry.
    PictureFetchResult fetch(std::string_view address)
    {
        std::lock_guard lock(mutex_);
        const int call = ++calls[std::string(address)];
        PictureFetchResult result;
        // The name is set for unusable results too, and depends on the address alone, which lets
        // the tests predict the path of a saved picture.
        result.fileName = md5Hex16(address) + ".jpg";
        const bool dead = address.find("dead") != std::string_view::npos ||
                          (address.find("flaky") != std::string_view::npos && call == 1);
        if (!dead) {
            // FF D8 FF is how a JPEG starts. The space after \xE0 also ends the hex escape; a hex
            // digit in its place would be read as part of the number. The address in the content
            // shows which picture landed in which file.
            result.bytes = "\xFF\xD8\xFF\xE0 picture " + std::string(address);
            result.usable = true;
        }
        return result;
    }
    std::mutex mutex_;
    // Reading with [] adds a zero entry for an unknown address, so checks that nothing was
    // requested use count() or empty().
    std::map<std::string, int> calls;
};

// Wires one worker context to a scratch folder, a log, a settings page and fake pictures, all
// owned by the fixture. The context keeps pointers to them, and its fetch function captures the
// fixture. Tests change context_, page_ or record_.title before calling process(), because the run
// reads them there.
class DescriptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(dir_ / "pack");  // the run makes the picture folder
        context_.workerNo = 2;
        context_.itemNo = 3;
        context_.total = 9;
        // Starting point for the tests: fetch all hosts and leave failed pictures as they are.
        // Tests of other modes overwrite these two.
        context_.fixed.descPictureMode = DescPictureMode::All;
        context_.fixed.pictureFailureMode = PictureFailureMode::Keep;
        context_.live = &page_;
        context_.pictureFolder = utf8ToGbk((dir_ / "pack").string());
        context_.network.fetchPicture = [this](std::string_view address) { return pictures_.fetch(address); };
        // Description pictures have to go through fetchPicture. A call that arrives here fails the
        // test instead of passing unnoticed.
        context_.network.fetchBytes = [](const std::string&) {
            ADD_FAILURE() << "no item picture here";
            return PictureDownload{};
        };
        context_.runLog = &log_;
        record_.title = "Title";
    }

    // Takes the PC text first and the mobile text second; the results are left in
    // record_.description and record_.wireless_desc. The title in record_ decides the picture
    // folder.
    void process(const std::string& desc, const std::string& wireless)
    {
        processDescriptionTexts(context_, desc, wireless, record_);
    }
    // Removes the stamp from the log lines, so whole lines can be compared for equality.
    std::vector<std::string> logged()
    {
        std::vector<std::string> texts;
        for (const std::string& line : log_.lines()) {
            texts.push_back(withoutStamp(line));
        }
        return texts;
    }
    // The local path of a picture of item "Title".
    std::string local(const std::string& address)
    {
        // Fits only while the title is "Title"; tests with another title build the path
        // themselves. The result is in the encoding of pictureFolder, GBK, so it can be compared
        // with the text directly but passes through fsPath before the disk is touched.
        return context_.pictureFolder + "/Title/" + md5Hex16(address) + ".jpg";
    }

    // Has to stay above dir_: members are initialised in the order of declaration, and dir_ takes
    // its value from scratch_.
    test::ScratchFolder scratch_{"desc"};
    const fs::path dir_ = scratch_.path();
    RunLog log_;
    StaticPage page_;
    FakePictures pictures_;
    WorkerContext context_;
    ItemRecord record_;
};

// Runs the same raw text through both cleaners, since their lists differ. The symbol entities such
// as "&amp;plusmn;" and the "_.webp" ending are handled for PC only.
TEST(DescriptionCleanUp, ListsApplyInOrderAndDifferByText)
{
    struct Case {
        const char* raw;
        const char* pc;
        const char* mobile;
    };
    // Line breaks show the difference best: from "one\r\ntwo\nthree\rfour" the PC text loses both
    // "\r\n" and the single "\n", the mobile text loses "\r\n" but keeps the "\n", and a lone "\r"
    // survives in both.
    const Case cases[] = {
        {"say &quot;hi&quot;", "say \"\"hi\"\"", "say \"\"hi\"\""},
        {"a,b,c", "a，b，c", "a，b，c"},
        {"&lt;p&gt;x&lt;/p&gt;", "<p>x</p>", "<p>x</p>"},
        {"a&amp;nbsp;b", "a b", "a b"},
        {"&amp;ldquo;q&amp;rdquo;&amp;hellip;&amp;mdash;", "“q”…—", "“q”…—"},
        {"one\r\ntwo\nthree\rfour", "onetwothree\rfour", "onetwo\nthree\rfour"},
        {"&amp;plusmn;&amp;Phi;&amp;times;&amp;deg;", "±Φ×°", "&amp;plusmn;&amp;Phi;&amp;times;&amp;deg;"},
        {"a.jpg_.webp", "a.jpg", "a.jpg_.webp"},
        // "&lt;" made by an earlier step is not read again; "&amp;lt;" stays.
        {"&amp;lt;", "&amp;lt;", "&amp;lt;"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cleanPcDescription(c.raw), c.pc) << c.raw;
        EXPECT_EQ(cleanMobileDescription(c.raw), c.mobile) << c.raw;
    }
}

TEST(DescriptionCleanUp, FolderNameDropsSeparatorsAndPunctuation)
{
    // Slash, colon, space, percent sign and point all vanish without a substitute, which leaves
    // "AB50off".
    EXPECT_EQ(descriptionFolderName("A/B: 50% off."), "AB50off");
    EXPECT_EQ(descriptionFolderName("a\\b c"), "abc");
    // A trail byte 0x5C ("\") inside a double-byte character stays.
    EXPECT_EQ(descriptionFolderName("x\xD5\x5C/y"), "x\xD5\x5Cy");
    EXPECT_EQ(descriptionFolderName("宝贝 标题"), "宝贝标题");
}

TEST_F(DescriptionTest, OffKeepsRemoteAddressesButCleansAndReplaces)
{
    context_.fixed.descPictureMode = DescPictureMode::Off;
    page_.pairs[0] = {"QQ", "微信"};
    // A pair with an empty search text has to be passed over; its replacement appears in neither
    // result.
    page_.pairs[2] = {"", "never"};
    process("<IMG src=&quot;http://img.taobao.com/a.jpg&quot;>QQ,1", "<img>http://img.taobao.com/b.jpg</img>QQ");
    EXPECT_EQ(record_.description, "<IMG src=\"\"http://img.taobao.com/a.jpg\"\">微信，1");
    EXPECT_EQ(record_.wireless_desc, "<img>http://img.taobao.com/b.jpg</img>微信");
    EXPECT_TRUE(pictures_.calls.empty());
    // With pictures off not even the item's own folder is made.
    EXPECT_TRUE(fs::is_empty(dir_ / "pack"));
    EXPECT_EQ(logged(), (std::vector<std::string>{"线程：2  开始获取 第：3/9  个宝贝   描述信息！",
                                                  "线程：2  成功获取 第：3/9  个宝贝   描述信息！"}));
}

// Covers the PC image tags, the PC background attribute and the mobile image tags in one run, with
// 3, 1 and 1 matches.
TEST_F(DescriptionTest, ThreePassesRewriteEveryOccurrenceToLocalFiles)
{
    const std::string a = "img.taobao.com/bao/a.jpg";
    const std::string b = "img.taobao.com/bao/b.jpg";
    const std::string c = "img.taobao.com/bao/c.jpg";
    // The same picture three times, once in other letter case; a
    // background picture; a mobile picture.
    const std::string desc = "<p><IMG src=&quot;http://" + a +
                             "&quot; /></p><IMG  src=&quot;HTTP://IMG.TAOBAO.COM/bao/a.jpg&quot;>"
                             "<img align=&quot;x&quot; src=&quot;http://" +
                             a +
                             "&quot;>"
                             "<td background=&quot;http://" +
                             c + "&quot;>";
    process(desc, "<img>http://" + b + "</img>");
    // The second tag spells its address in capitals yet ends at local(a). Rewriting the first
    // match ignores letter case and replaces each occurrence, so it reaches that tag as well.
    const std::string expected = "<p><IMG src=\"\"file://" + local(a) + "\"\" /></p><IMG  src=\"\"file://" + local(a) +
                                 "\"\"><img align=\"\"x\"\" src=\"\"file://" + local(a) + "\"\">" +
                                 "<td background=\"\"file://" + local(c) + "\"\">";
    EXPECT_EQ(record_.description, expected);
    EXPECT_EQ(record_.wireless_desc, "<img>" + local(b) + "</img>");
    // The matches are collected before the text is rewritten: tags one and three ask for the
    // lower-case address, which makes 2, and tag two still asks for its capital spelling once.
    EXPECT_EQ(pictures_.calls[a], 2);  // one download per match of the pass
    EXPECT_EQ(pictures_.calls["IMG.TAOBAO.COM/bao/a.jpg"], 1);
    EXPECT_EQ(pictures_.calls[b], 1);
    EXPECT_EQ(pictures_.calls[c], 1);
    EXPECT_EQ(readFile(fsPath(local(b))), "\xFF\xD8\xFF\xE0 picture " + b);
    EXPECT_EQ(readFile(fsPath(local(c))), "\xFF\xD8\xFF\xE0 picture " + c);
    EXPECT_TRUE(fs::exists(fsPath(local(a))));
    const std::vector<std::string> expectedLines = {
        "线程：2  开始获取 第：3/9  个宝贝   描述信息！", "线程：2  成功获取 第：3/9  个宝贝   描述信息！",
        " 线程：2  正在下载第:3/9 个宝贝 描述图片 1/3",   " 线程：2  正在下载第:3/9 个宝贝 描述图片 2/3",
        " 线程：2  正在下载第:3/9 个宝贝 描述图片 3/3",   " 线程：2  正在下载第:3/9 个宝贝 描述图片 1/1",
        " 线程：2  正在下载第:3/9 个宝贝 描述图片 1/1",
    };
    EXPECT_EQ(logged(), expectedLines);
}

// Clean-up comes before the picture search, so the full-width comma is already in the address when
// it is requested and hashed for the file name.
TEST_F(DescriptionTest, CommaInAnAddressIsCapturedFullWidthAndFetchedSo)
{
    process("<IMG src=&quot;http://img.taobao.com/a,b.jpg&quot;>", "");
    EXPECT_EQ(pictures_.calls.count("img.taobao.com/a，b.jpg"), 1u);
    EXPECT_EQ(record_.description, "<IMG src=\"\"file://" + local("img.taobao.com/a，b.jpg") + "\"\">");
}

TEST_F(DescriptionTest, TaobaoOnlySkipsOtherHosts)
{
    context_.fixed.descPictureMode = DescPictureMode::TaobaoOnly;
    const std::string desc =
        "<IMG src=&quot;http://other.example/x.jpg&quot;><IMG src=&quot;http://img.taobao.com/y.jpg&quot;>";
    process(desc, "<img>http://TAOBAO.other/z.jpg</img>");
    // A skipped address must not be requested at all, hence count() instead of [].
    EXPECT_EQ(pictures_.calls.count("other.example/x.jpg"), 0u);
    EXPECT_EQ(pictures_.calls.count("TAOBAO.other/z.jpg"), 0u);  // the test is case-sensitive
    EXPECT_EQ(pictures_.calls["img.taobao.com/y.jpg"], 1);
    EXPECT_EQ(record_.description, "<IMG src=\"\"http://other.example/x.jpg\"\"><IMG src=\"\"file://" +
                                       local("img.taobao.com/y.jpg") + "\"\">");
    EXPECT_EQ(record_.wireless_desc, "<img>http://TAOBAO.other/z.jpg</img>");
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 5u);
    // Skipped pictures still take a number: the foreign one is 1/2 and the fetched one 2/2.
    EXPECT_EQ(lines[2], " 线程：2  正在下载第:3/9 个宝贝 描述图片 1/2  非淘宝空间图片 已跳过");
    EXPECT_EQ(lines[3], " 线程：2  正在下载第:3/9 个宝贝 描述图片 2/2");
    EXPECT_EQ(lines[4], " 线程：2  正在下载第:3/9 个宝贝 描述图片 1/1  非淘宝空间图片 已跳过");
}

// Runs three dead pictures, one per pass, through each failure mode. Keep leaves the remote
// address, while the two deleting modes empty the address together with its scheme and leave the
// tag standing.
TEST_F(DescriptionTest, FailureModes)
{
    struct Case {
        PictureFailureMode mode;
        const char* name;
        std::string expectedDesc;
        std::string expectedWireless;
        std::vector<std::string> lines;  // after the two description lines
        int fetchesEach;
    };
    const std::string passA = "<IMG src=&quot;http://h/dead/a.jpg&quot;>";
    const std::string passB = "<img>http://h/dead/b.jpg</img>";
    const std::string passC = "<td background=&quot;http://h/dead/c.jpg&quot;>";
    // Retrying doubles the requests per address from 1 to 2. All three addresses are removed in
    // that mode, but the line about the failed retry is expected once, after the lines of the last
    // picture.
    const std::vector<Case> cases = {
        {PictureFailureMode::Keep,
         "keep",
         "<IMG src=\"\"http://h/dead/a.jpg\"\"><td background=\"\"http://h/dead/c.jpg\"\">",
         passB,
         {" 线程：2  正在下载第:3/9 个宝贝 描述图片 1/1", " 线程：2  正在下载第:3/9 个宝贝 描述图片 1/1",
          " 线程：2  正在下载第:3/9 个宝贝 描述图片 1/1"},
         1},
        {PictureFailureMode::Delete,
         "delete",
         "<IMG src=\"\"\"\"><td background=\"\"\"\">",
         "<img></img>",
         {" 线程：2  正在下载第:3/9 个宝贝 描述图片 1/1", " 线程：2  第:3/9 个宝贝 描述图片 字节集为0 已经删除 1/1",
          " 线程：2  正在下载第:3/9 个宝贝 描述图片 1/1", " 线程：2  第:3/9 个宝贝 描述图片 字节集为0 已经删除 1/1",
          " 线程：2  正在下载第:3/9 个宝贝 描述图片 1/1", " 线程：2  第:3/9 个宝贝 描述图片 字节集为0 已经删除 1/1"},
         1},
        {PictureFailureMode::RetryThenDelete,
         "retry",
         "<IMG src=\"\"\"\"><td background=\"\"\"\">",
         "<img></img>",
         {" 线程：2  正在下载第:3/9 个宝贝 描述图片 1/1", " 线程：2  第:3/9 个宝贝 描述图片 字节集为0 正在重新下载 1/1",
          " 线程：2  正在下载第:3/9 个宝贝 描述图片 1/1", " 线程：2  第:3/9 个宝贝 描述图片 字节集为0 正在重新下载 1/1",
          " 线程：2  正在下载第:3/9 个宝贝 描述图片 1/1", " 线程：2  第:3/9 个宝贝 描述图片 字节集为0 正在重新下载 1/1",
          " 线程：2  第:3/9 个宝贝 描述图片 字节集为0 重新下载失败===已经删除图片 1/1"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round needs its own log and counters, or the lines and calls of the previous mode
        // would add up. The context is pointed at them again before every run, because they end
        // with the round.
        RunLog log;
        FakePictures pictures;
        context_.runLog = &log;
        context_.network.fetchPicture = [&pictures](std::string_view address) { return pictures.fetch(address); };
        context_.fixed.pictureFailureMode = c.mode;
        processDescriptionTexts(context_, passA + passC, passB, record_);
        EXPECT_EQ(record_.description, c.expectedDesc);
        EXPECT_EQ(record_.wireless_desc, c.expectedWireless);
        std::vector<std::string> lines;
        for (const std::string& line : log.lines()) {
            lines.push_back(withoutStamp(line));
        }
        // Makes sure begin() + 2 below stays inside the vector.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.lines);
        for (const char* address : {"h/dead/a.jpg", "h/dead/b.jpg", "h/dead/c.jpg"}) {
            EXPECT_EQ(pictures.calls[address], c.fetchesEach) << address;
        }
    }
}

// The first request is unusable and the second succeeds, so the picture is saved and referenced
// like any other. The retry notice stays the last line; no deletion line follows.
TEST_F(DescriptionTest, RetryThatSucceedsAdoptsThePicture)
{
    context_.fixed.pictureFailureMode = PictureFailureMode::RetryThenDelete;
    process("<IMG src=&quot;http://h/flaky/a.jpg&quot;>", "");
    EXPECT_EQ(record_.description, "<IMG src=\"\"file://" + local("h/flaky/a.jpg") + "\"\">");
    EXPECT_EQ(pictures_.calls["h/flaky/a.jpg"], 2);
    EXPECT_TRUE(fs::exists(fsPath(local("h/flaky/a.jpg"))));
    EXPECT_EQ(logged().back(), " 线程：2  第:3/9 个宝贝 描述图片 字节集为0 正在重新下载 1/1");
}

TEST_F(DescriptionTest, FolderOrFileThatCannotBeMadeIsReported)
{
    // The picture folder's place is taken by a file.
    fs::remove(dir_ / "pack");
    // The temporary stream closes at the end of this statement, so the file is in place before the
    // run starts.
    std::ofstream(dir_ / "pack") << "not a folder";
    process("<IMG src=&quot;http://img.taobao.com/a.jpg&quot;>", "");
    // The text still points at the local path.
    EXPECT_EQ(record_.description, "<IMG src=\"\"file://" + local("img.taobao.com/a.jpg") + "\"\">");
    const std::vector<std::string> lines = logged();
    // Two description lines, then the folder failure, the download and the write failure. A
    // missing folder does not stop the download.
    ASSERT_EQ(lines.size(), 5u);
    // rfind with position 0 tests for a prefix. What follows the path is not compared, only shown
    // if the check fails.
    EXPECT_EQ(lines[2].rfind(" 线程：2  第:3/9 个宝贝 描述图片目录创建失败 " + context_.pictureFolder + "/Title ", 0),
              0u)
        << lines[2];
    EXPECT_EQ(lines[3], " 线程：2  正在下载第:3/9 个宝贝 描述图片 1/1");
    EXPECT_EQ(lines[4].rfind(" 线程：2  第:3/9 个宝贝 描述图片 1/1 写入失败 " + local("img.taobao.com/a.jpg") + " ", 0),
              0u)
        << lines[4];
}

// A stop during the first download discards that picture, although it arrived usable, and the
// second of the two is never requested. That leaves the two description lines and the "1/2" line.
TEST_F(DescriptionTest, StoppedRunAddsNoLineAndNoFile)
{
    RunControl control;
    context_.control = &control;
    int fetched = 0;
    context_.network.fetchPicture = [&](std::string_view address) {
        ++fetched;
        control.stop();  // the stop comes while the picture is on its way
        return pictures_.fetch(address);
    };
    process("<IMG src=&quot;http://img.taobao.com/a.jpg&quot;><IMG src=&quot;http://img.taobao.com/b.jpg&quot;>", "");
    EXPECT_EQ(fetched, 1);
    EXPECT_FALSE(fs::exists(fsPath(local("img.taobao.com/a.jpg"))));
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], " 线程：2  正在下载第:3/9 个宝贝 描述图片 1/2");
}

}  // namespace

namespace {

// A title of `count` copies of a double-byte character.
std::string repeated(const std::string& character, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += character;
    }
    return text;
}

TEST(DescriptionFolderName, DropsQuotesAndControlCharacters)
{
    // The length 9 in the second case counts the eight written characters plus the literal's
    // closing zero byte, and another zero byte is appended. Both have to disappear, since a
    // std::string may hold them in the middle.
    const std::pair<std::string, std::string> cases[] = {
        {"Q\"T", "QT"},
        {std::string("a\tb\r\nc\x01\x1B", 9) + std::string(1, '\0') + "d", "abcd"},
        // A stray lead byte hides no separator, point or quote.
        {"\x81/.\"x", "\x81x"},
        {"\x81", "\x81"},
        // Trail bytes that look like removed characters stay.
        {"乗亅", "乗亅"},
    };
    for (const auto& [title, folder] : cases) {
        EXPECT_EQ(descriptionFolderName(title), folder) << title;
    }
}

TEST(DescriptionFolderName, LongNamesAreCutToFitTheFileSystem)
{
    // 85 characters of three UTF-8 bytes each fill the 255 bytes exactly.
    const std::string fits = repeated("宝", 85);
    EXPECT_EQ(descriptionFolderName(fits), fits);

    struct Case {
        std::string title;
        // The limit counts UTF-8 bytes, but the name is cut in GBK. The suffix takes 9 of the 255
        // bytes and leaves 246, which is 82 characters of three bytes, or 164 bytes in GBK.
        std::size_t keptBytes;  // GBK bytes kept before the suffix
    };
    const Case cases[] = {
        {repeated("宝", 86), 2 * 82},  // 246 bytes on disk leave room for 82
        {repeated("宝", 300), 2 * 82},
        {std::string(400, 'a'), 246},             // one byte each
        {"a" + repeated("宝", 120), 1 + 2 * 81},  // 1 + 243 bytes; one more would make 247
        {repeated("宝", 100) + "/", 2 * 82},      // removed before the length is measured
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.size());
        // Rebuilds the cleaned, uncut name. Among these titles only "/" has to go, and its code
        // 0x2F lies below the GBK trail bytes, so checking byte by byte cannot split a character.
        std::string full;
        for (const char ch : c.title) {
            if (ch != '/') {
                full.push_back(ch);
            }
        }
        const std::string folder = descriptionFolderName(c.title);
        EXPECT_LE(gbkToUtf8(folder).size(), 255u);
        // The 9 is "_" plus eight hex digits.
        ASSERT_EQ(folder.size(), c.keptBytes + 9);
        EXPECT_EQ(folder.substr(0, c.keptBytes), full.substr(0, c.keptBytes));
        // The hash covers the whole cleaned name, not just the part that is kept. This is what
        // separates titles that differ only after the cut.
        EXPECT_EQ(folder.substr(c.keptBytes), "_" + md5Hex(full).substr(0, 8));
        EXPECT_EQ(descriptionFolderName(c.title), folder);  // stable
    }
    // Two long titles with the same beginning keep separate folders.
    EXPECT_NE(descriptionFolderName(repeated("宝", 100) + "甲"), descriptionFolderName(repeated("宝", 100) + "乙"));
    // A stray lead byte before the cut cannot pair with the suffix's "_".
    const std::string stray = descriptionFolderName(std::string(245, 'a') + "\x81" + std::string(20, 'b'));
    EXPECT_LE(gbkToUtf8(stray).size(), 255u);
}

TEST_F(DescriptionTest, LongTitleGetsAShortenedFolderThatTheReferencesUse)
{
    record_.title = repeated("宝", 120) + " 2件/套";
    // The expected folder comes from the function itself: this test shows that references and
    // saved files agree on it, while the table above checks the cut.
    const std::string folder = descriptionFolderName(record_.title);
    ASSERT_LT(folder.size(), record_.title.size());
    process("<IMG src=&quot;http://img.taobao.com/a.jpg&quot;>", "<img>http://img.taobao.com/b.jpg</img>");
    const std::string a = context_.pictureFolder + "/" + folder + "/" + md5Hex16("img.taobao.com/a.jpg") + ".jpg";
    const std::string b = context_.pictureFolder + "/" + folder + "/" + md5Hex16("img.taobao.com/b.jpg") + ".jpg";
    EXPECT_EQ(record_.description, "<IMG src=\"\"file://" + a + "\"\">");
    EXPECT_EQ(record_.wireless_desc, "<img>" + b + "</img>");
    EXPECT_EQ(readFile(fsPath(a)), "\xFF\xD8\xFF\xE0 picture img.taobao.com/a.jpg");
    EXPECT_EQ(readFile(fsPath(b)), "\xFF\xD8\xFF\xE0 picture img.taobao.com/b.jpg");
    EXPECT_EQ(logged().size(), 4u);  // no failure lines
}

// A raw quote ends up doubled just like "&quot;". Two raw quotes in a row therefore become four;
// they are not taken for a finished pair.
TEST_F(DescriptionTest, RawQuotesStandAsPairsLikeEntityQuotes)
{
    context_.fixed.descPictureMode = DescPictureMode::Off;
    process("<p class=\"c\">say &quot;hi\"</p>\"\"", "<txt a=\"1\">\"</txt>");
    EXPECT_EQ(record_.description, "<p class=\"\"c\"\">say \"\"hi\"\"</p>\"\"\"\"");
    EXPECT_EQ(record_.wireless_desc, "<txt a=\"\"1\"\">\"\"</txt>");
}

// The search for pictures has to recognise addresses whose surrounding quotes were raw in the
// source, both in image tags and in backgrounds.
TEST_F(DescriptionTest, RawQuotedPicturesAreFoundInEveryPass)
{
    record_.title = "Q\"T";  // the quote is not part of the folder
    const std::string a = "img.taobao.com/a.jpg";
    const std::string c = "img.taobao.com/c.jpg";
    process("<p class=\"x\"><IMG src=\"http://" + a + "\"></p><td background=\"http://" + c + "\">", "");
    const std::string localA = context_.pictureFolder + "/QT/" + md5Hex16(a) + ".jpg";
    const std::string localC = context_.pictureFolder + "/QT/" + md5Hex16(c) + ".jpg";
    EXPECT_EQ(record_.description, "<p class=\"\"x\"\"><IMG src=\"\"file://" + localA +
                                       "\"\"></p><td background=\"\"file://" + localC + "\"\">");
    EXPECT_TRUE(fs::exists(fsPath(localA)));
    EXPECT_TRUE(fs::exists(fsPath(localC)));
}

TEST_F(DescriptionTest, QuotesOfThePictureFolderArePairedInTheReferences)
{
    // Needs a file system that accepts a quote in a folder name.
    fs::create_directories(dir_ / "a\"b");
    context_.pictureFolder = utf8ToGbk((dir_ / "a\"b").string());
    process("<IMG src=&quot;http://img.taobao.com/a.jpg&quot;>", "<img>http://img.taobao.com/b.jpg</img>");
    // Only the references double the quote. The files lie in the real folder with a single one,
    // which is why the last checks use local() unchanged.
    const std::string folder = utf8ToGbk((dir_ / "a\"\"b").string()) + "/Title/";
    EXPECT_EQ(record_.description, "<IMG src=\"\"file://" + folder + md5Hex16("img.taobao.com/a.jpg") + ".jpg\"\">");
    EXPECT_EQ(record_.wireless_desc, "<img>" + folder + md5Hex16("img.taobao.com/b.jpg") + ".jpg</img>");
    EXPECT_TRUE(fs::exists(fsPath(local("img.taobao.com/a.jpg"))));
    EXPECT_TRUE(fs::exists(fsPath(local("img.taobao.com/b.jpg"))));
}

TEST_F(DescriptionTest, ReplacementPairsTakeQuotesAsTheTextHoldsThem)
{
    context_.fixed.descPictureMode = DescPictureMode::Off;
    // The text holds a quote as two characters, yet each pair of them turns into one apostrophe,
    // so the search text is matched in its doubled form.
    page_.pairs[0] = {"\"", "'"};  // every quote of the text, raw or from "&quot;"
    // Pairs run in order: the quotes this one brings in arrive after the first pair is done, so
    // they stay quotes and are stored doubled.
    page_.pairs[1] = {"Q", "\"Q\""};
    process("<p a=&quot;1&quot; b=\"2\">Q</p>", "\"Q");
    EXPECT_EQ(record_.description, "<p a='1' b='2'>\"\"Q\"\"</p>");
    EXPECT_EQ(record_.wireless_desc, "'\"\"Q\"\"");
}

}  // namespace
