#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "common/scratch_folder.h"
#include "common/small_filesystem.h"
#include "common/test_files.h"
#include "log/run_log.h"
#include "package/generation_context.h"
#include "package/item_pictures.h"
#include "support/gbk.h"
#include "support/md5_hex.h"
#include "support/time_stamp.h"
#include "support/xml_document.h"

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

// A good download: a JPEG whose bytes name the address.
PictureDownload jpeg(const std::string& address) { return {"\xFF\xD8\xFF\xE0 bytes of " + address, 200, ""}; }

class ItemPicturesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(dir_ / "pack");
        context_.workerNo = 4;
        context_.itemNo = 7;
        context_.total = 12;
        context_.live = &radio_;
        context_.pictureFolder = utf8ToGbk((dir_ / "pack").string());
        context_.network.fetchBytes = [this](const std::string& address) {
            requested_.push_back(address);
            return address.find("m2") != std::string::npos ? PictureDownload{} : jpeg(address);
        };
        context_.runLog = &log_;
        record_.title = "宝贝 A";
        record_.num_id = "520000001";
    }

    std::vector<std::string> logged()
    {
        std::vector<std::string> texts;
        for (const std::string& line : log_.lines()) {
            texts.push_back(withoutStamp(line));
        }
        return texts;
    }

    test::ScratchFolder scratch_{"pics"};
    const fs::path dir_ = scratch_.path();
    RunLog log_;
    Radio radio_;
    WorkerContext context_;
    ItemRecord record_;
    XmlDocument document_;
    std::vector<std::string> requested_;
};

// The picture column of an item with three main pictures and one
// sale-property picture, as a shape: the entries with a, b, ... in place of
// the names (in order) and P for the properties text. `names` gets the
// names in order.
std::string columnShape(const std::string& column, std::vector<std::string>& names)
{
    const std::regex entry("([0-9a-f]{32})(:[0-9]:[0-9]:(1627207:283201)?\\|;)");
    std::string shape;
    std::string rebuilt;
    for (std::sregex_iterator it(column.begin(), column.end(), entry), end; it != end; ++it) {
        names.push_back((*it)[1]);
        rebuilt += (*it)[0].str();
        shape += std::string(1, static_cast<char>('a' + names.size() - 1)) + (*it)[2].str();
    }
    if (rebuilt != column) {
        return "column does not read as entries: " + column;
    }
    return std::regex_replace(shape, std::regex("1627207:283201"), "P");
}

TEST_F(ItemPicturesTest, PictureColumnFollowsLayoutAndRadioButton)
{
    struct Case {
        PackageFormat layout;
        bool fourX;
        const char* shape;
    };
    // The second main picture never arrives: it is left out, and the ones
    // after it move up.
    const Case cases[] = {
        {PackageFormat::Layout5X, false, "a:1:0:|;b:1:1:|;c:2:0:P|;"},
        {PackageFormat::Layout4X, true, "a:0:0:|;b:0:1:|;c:1:0:P|;"},
        {PackageFormat::Layout5X, true, "a:1:0:|;b:1:1:|;c:1:0:P|;"},
        {PackageFormat::Layout4X, false, "a:0:0:|;b:0:1:|;c:2:0:P|;"},
    };
    for (const Case& c : cases) {
        context_.fixed.layout = c.layout;
        radio_.fourX = c.fourX;
        ASSERT_TRUE(document_.Load(reply(3, 1)));
        requested_.clear();
        downloadItemPictures(context_, document_, record_);
        std::vector<std::string> names;
        EXPECT_EQ(columnShape(record_.picture, names), c.shape);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 3u);
        // The failed picture was tried twice; each entry's file holds its
        // download.
        ASSERT_EQ(requested_,
                  (std::vector<std::string>{"http://pics/m1.jpg", "http://pics/m2.jpg", "http://pics/m2.jpg",
                                            "http://pics/m3.jpg", "http://pics/p1.jpg"}));
        const std::vector<std::string> kept = {requested_[0], requested_[3], requested_[4]};
        for (std::size_t k = 0; k < names.size(); ++k) {
            const fs::path file = dir_ / "pack" / (names[k] + ".tbi");
            EXPECT_EQ(readFile(file), jpeg(kept[k]).bytes) << file;
        }
        EXPECT_EQ(record_.missingPictures, 1);
        record_.missingPictures = 0;
    }
}

// Whichever main pictures fail, the ones kept are numbered from 0 in their
// order, so that the first picture kept is the item's main picture; the
// sale-property entry does not move. An item left without any main picture
// says so in the log.
TEST_F(ItemPicturesTest, MainPicturesKeptAreNumberedFromZero)
{
    struct Case {
        const char* failing;  // which of m1..m3 fail
        const char* shape5X;
        const char* shape4X;
        std::vector<std::string> kept;  // the addresses behind a, b, ...
    };
    const std::string m1 = "http://pics/m1.jpg", m2 = "http://pics/m2.jpg", m3 = "http://pics/m3.jpg",
                      p1 = "http://pics/p1.jpg";
    const std::vector<Case> cases = {
        {"", "a:1:0:|;b:1:1:|;c:1:2:|;d:2:0:P|;", "a:0:0:|;b:0:1:|;c:0:2:|;d:2:0:P|;", {m1, m2, m3, p1}},
        {"1", "a:1:0:|;b:1:1:|;c:2:0:P|;", "a:0:0:|;b:0:1:|;c:2:0:P|;", {m2, m3, p1}},
        {"2", "a:1:0:|;b:1:1:|;c:2:0:P|;", "a:0:0:|;b:0:1:|;c:2:0:P|;", {m1, m3, p1}},
        {"3", "a:1:0:|;b:1:1:|;c:2:0:P|;", "a:0:0:|;b:0:1:|;c:2:0:P|;", {m1, m2, p1}},
        {"12", "a:1:0:|;b:2:0:P|;", "a:0:0:|;b:2:0:P|;", {m3, p1}},
        {"123", "a:2:0:P|;", "a:2:0:P|;", {p1}},
    };
    const std::string noMain = "  第：7/12  个宝贝没有主图，导入前请补上主图";
    for (const Case& c : cases) {
        for (const PackageFormat layout : {PackageFormat::Layout5X, PackageFormat::Layout4X}) {
            SCOPED_TRACE(std::string("failing ") + c.failing + (layout == PackageFormat::Layout5X ? " 5.X" : " 4.X"));
            const std::string failing = c.failing;
            context_.network.fetchBytes = [&](const std::string& address) {
                const char k = address.at(address.size() - 5);
                const bool main = address.at(address.size() - 6) == 'm';
                return main && failing.find(k) != std::string::npos ? PictureDownload{"<html>gone</html>", 500, ""}
                                                                    : jpeg(address);
            };
            context_.fixed.layout = layout;
            RunLog log;
            context_.runLog = &log;
            record_.missingPictures = 0;
            fs::remove_all(dir_ / "pack");
            fs::create_directories(dir_ / "pack");
            ASSERT_TRUE(document_.Load(reply(3, 1)));
            downloadItemPictures(context_, document_, record_);

            std::vector<std::string> names;
            EXPECT_EQ(columnShape(record_.picture, names), layout == PackageFormat::Layout5X ? c.shape5X : c.shape4X);
            ASSERT_EQ(names.size(), c.kept.size());
            for (std::size_t k = 0; k < names.size(); ++k) {
                EXPECT_EQ(readFile(dir_ / "pack" / (names[k] + ".tbi")), jpeg(c.kept[k]).bytes) << k;
            }
            EXPECT_EQ(static_cast<std::size_t>(
                          std::distance(fs::directory_iterator(dir_ / "pack"), fs::directory_iterator())),
                      names.size());
            EXPECT_EQ(record_.missingPictures, static_cast<int>(failing.size()));
            std::vector<std::string> lines;
            for (const std::string& line : log.lines()) {
                lines.push_back(withoutStamp(line));
            }
            EXPECT_EQ(std::count(lines.begin(), lines.end(), noMain), failing.size() == 3 ? 1 : 0);
        }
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
    record_.missingPictures = 0;
    record_.picture = "stale";
    ASSERT_TRUE(document_.Load(reply(0, 0)));
    downloadItemPictures(context_, document_, record_);
    EXPECT_EQ(record_.picture, "");
    ASSERT_EQ(empty.lines().size(), 5u);
    EXPECT_EQ(withoutStamp(empty.lines()[1]), "  第：7/12  个宝贝没有主图，导入前请补上主图");
    EXPECT_EQ(record_.missingPictures, 0);  // nothing failed
}

// Unusable pictures: tried once more, then left out with the reason; a
// second try that succeeds keeps the picture.
TEST_F(ItemPicturesTest, UnusablePicturesAreTriedAgainThenLeftOut)
{
    struct Case {
        std::vector<PictureDownload> answers;  // for the first and second request
        std::string reason;                    // empty: the picture is kept
    };
    const std::string blank(BlankPixelGif);
    const std::string picture = "\xFF\xD8\xFF\xE0 picture";
    const std::string gone = "<html><body>Gone</body></html>";
    const std::string cap = "回复超过 1 MB 的上限，已放弃";
    const std::vector<Case> cases = {
        {{{"", 0, ""}, {"", 0, ""}}, "没有收到图片"},
        {{{"", 200, ""}, {"", 200, ""}}, "没有收到图片"},
        {{{blank, 200, ""}, {blank, 200, ""}}, "空白像素图片"},
        {{{"<html>404 Not Found</html>", 200, ""}, {"<html>404 Not Found</html>", 200, ""}}, "错误页面"},
        {{{gone, 500, ""}, {gone, 500, ""}}, "服务返回 HTTP 500"},
        {{{gone, 403, ""}, {gone, 403, ""}}, "服务返回 HTTP 403"},
        {{{"not here", 404, ""}, {"not here", 404, ""}}, "服务返回 HTTP 404"},
        {{{picture, 503, ""}, {picture, 410, ""}}, "服务返回 HTTP 410"},  // an error status, whatever the body
        {{{"<html>页面不存在</html>", 200, ""}, {"<html>页面不存在</html>", 200, ""}}, "不是图片"},
        {{{"{\"code\":40001}", 200, ""}, {"{\"code\":40001}", 200, ""}}, "不是图片"},
        {{{"", 0, "等待 1 秒后超时"}, {"", 0, "等待 1 秒后超时"}}, "等待 1 秒后超时"},
        {{{"", 0, cap}, {"", 0, cap}}, cap},
        {{{"", 0, "等待 1 秒后超时"}, {"", 0, "图片服务器 pics 已两次超时，本次生成不再从它下载图片"}},
         "图片服务器 pics 已两次超时，本次生成不再从它下载图片"},
        {{{"", 0, ""}, {picture, 200, ""}}, ""},
        {{{gone, 500, ""}, {picture, 200, ""}}, ""},
        {{{"<html>页面不存在</html>", 200, ""}, {"\x89PNG\r\n\x1A\n", 200, ""}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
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
        const bool kept = c.reason.empty();
        const std::string line = "  图片不可用，未保存：http://pics/m1.jpg（" + c.reason + "）";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), kept ? 0 : 1) << line;
        EXPECT_EQ(record_.picture.empty(), !kept);
        EXPECT_EQ(record_.missingPictures, kept ? 0 : 1);
        EXPECT_EQ(fs::is_empty(dir_ / "pack"), !kept);
        if (kept) {
            EXPECT_EQ(readFile(dir_ / "pack" / (record_.picture.substr(0, 32) + ".tbi")), c.answers[1].bytes);
        }
    }
}

// A host that pushes back (a 429, a block page) is asked again after its
// back-off, up to the picture's bound, without the second try an unusable
// picture gets; a refused picture is never stored, its line names the
// refusal, and a host whose back-offs in a row reached the bound pauses
// the run, which gives the picture its retries back.
TEST_F(ItemPicturesTest, RefusedPicturesAreAskedAgainAndNeverStored)
{
    const auto refused = [](bool throttled, bool pauseRun) {
        PictureDownload d;
        d.status = throttled ? 429 : 200;
        d.throttled = throttled;
        if (!throttled) {
            d.bytes.clear();  // a block page's body is never kept
            d.block.kind = BlockKind::Verification;
            d.block.certain = true;
            d.block.reason = "验证页面（标题含“验证码”）";
        }
        d.pushBack = throttled ? "服务限流：429（pics）" : blockLogText(d.block);
        d.trouble.backedOff = true;
        d.trouble.pauseRun = pauseRun;
        return d;
    };
    const PictureDownload ok = jpeg("http://pics/m1.jpg");
    const PictureDownload throttled = refused(true, false);
    const PictureDownload blocked = refused(false, false);
    const PictureDownload blockedPausing = refused(false, true);
    const std::string blockText = "被限制访问：验证页面（标题含“验证码”）";
    struct Case {
        std::string name;
        std::vector<PictureDownload> answers;
        std::string reason;  // empty: kept
        int retryLines;
        int pauses;
    };
    const std::vector<Case> cases = {
        {"throttled once", {throttled, ok}, "", 1, 0},
        {"blocked twice", {blocked, blocked, ok}, "", 2, 0},
        {"throttled to the end", {throttled, throttled, throttled}, "服务限流：429，已重试 2 次", 2, 0},
        {"blocked to the end", {blocked, blocked, blocked}, blockText, 2, 0},
        // The pause gives the retries back: without it the third answer
        // would end the picture.
        {"blocked, the run paused", {blocked, blockedPausing, blocked, ok}, "", 3, 1},
        {"blocked after the pause too", {blockedPausing, blocked, blocked}, blockText, 2, 1},
    };
    std::atomic<int> selfPauses{0};
    context_.retriesPerRequest = 2;
    context_.selfPauses = &selfPauses;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t call = 0;
        context_.network.fetchBytes = [&](const std::string&) { return c.answers.at(call++); };
        std::vector<std::string> pausedFor;
        context_.pauseRun = [&](const std::string& why, std::chrono::milliseconds) {
            pausedFor.push_back(why);
            ++selfPauses;
        };
        RunLog log;
        context_.runLog = &log;
        record_ = ItemRecord{};
        record_.title = "T";
        record_.num_id = "1";
        fs::remove_all(dir_ / "pack");
        fs::create_directories(dir_ / "pack");
        ASSERT_TRUE(document_.Load(reply(1, 0)));
        downloadItemPictures(context_, document_, record_);
        EXPECT_EQ(call, c.answers.size());
        std::vector<std::string> lines;
        for (const std::string& line : log.lines()) {
            lines.push_back(withoutStamp(line));
        }
        const auto retries = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("，稍后重试：http://pics/m1.jpg") != std::string::npos;
        });
        EXPECT_EQ(retries, c.retryLines);
        EXPECT_EQ(static_cast<int>(pausedFor.size()), c.pauses);
        for (const std::string& why : pausedFor) {
            EXPECT_EQ(why, blockText);
        }
        const bool kept = c.reason.empty();
        const std::string line = "  图片不可用，未保存：http://pics/m1.jpg（" + c.reason + "）";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), kept ? 0 : 1) << line;
        EXPECT_EQ(record_.missingPictures, kept ? 0 : 1);
        EXPECT_EQ(fs::is_empty(dir_ / "pack"), !kept);
        if (kept) {
            EXPECT_EQ(readFile(dir_ / "pack" / (record_.picture.substr(0, 32) + ".tbi")), ok.bytes);
        }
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

// A picture whose file cannot be written is a picture that did not come:
// no entry, counted, the log says why.
TEST_F(ItemPicturesTest, FileThatCannotBeWrittenIsLeftOut)
{
    context_.pictureFolder = utf8ToGbk((dir_ / "missing").string());
    ASSERT_TRUE(document_.Load(reply(1, 0)));
    downloadItemPictures(context_, document_, record_);
    EXPECT_EQ(record_.picture, "");
    EXPECT_EQ(record_.missingPictures, 1);
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 7u);
    const std::string expected = "  图片文件写入失败 " + context_.pictureFolder + "/";
    EXPECT_EQ(lines[2].rfind(expected, 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find(".tbi " + fileProblemText(ENOENT)), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "  第：7/12  个宝贝没有主图，导入前请补上主图");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// A full disk: one picture too large for the room left is written in part,
// then removed (its room comes back); the next fits; the later ones fail
// before their first byte. None leaves a file, none keeps an entry, each is
// counted. On a tmpfs of a few pages where the test may mount one, else
// under a file size limit in a child process.
TEST_F(ItemPicturesTest, FullDiskLeavesNoFileAndNoEntry)
{
    // m1 and m3, p1 do not fit in the one page left; m2 does.
    const std::size_t big = 6000;
    const std::size_t small = 2000;
    context_.network.fetchBytes = [&](const std::string& address) {
        PictureDownload got = jpeg(address);
        got.bytes.resize(address.find("m2") != std::string::npos ? small : big, 'x');
        return got;
    };
    context_.fixed.layout = PackageFormat::Layout5X;
    ASSERT_TRUE(document_.Load(reply(3, 1)));

    const fs::path folder = dir_ / "full";
    test::SmallFilesystem disk(folder, 8 * 4096);
    std::string column;
    int missing = -1;
    std::size_t failedWrites = 0;
    // The lines that say a file could not be written, and why.
    const std::string reason = " " + fileProblemText(disk.mounted() ? ENOSPC : EFBIG);
    auto countFailedWrites = [&] {
        std::size_t failed = 0;
        for (const std::string& line : logged()) {
            failed += line.rfind("  图片文件写入失败 ", 0) == 0 && line.ends_with(reason);
        }
        return failed;
    };
    if (disk.mounted()) {
        ASSERT_TRUE(disk.fill(4096)) << disk.freeBytes();
        context_.pictureFolder = utf8ToGbk(folder.string());
        downloadItemPictures(context_, document_, record_);
        column = record_.picture;
        missing = record_.missingPictures;
        failedWrites = countFailedWrites();
        fs::remove(folder / "filler");
    } else {
        // A file may grow to one page only; the signal such a write raises
        // is ignored, so the write fails with EFBIG instead.
        fs::create_directories(folder);
        context_.pictureFolder = utf8ToGbk(folder.string());
        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(channel[0]);
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 4096;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                ::_exit(2);
            }
            downloadItemPictures(context_, document_, record_);
            const std::string report = std::to_string(record_.missingPictures) + " " +
                                       std::to_string(countFailedWrites()) + " " + record_.picture;
            const bool sent = ::write(channel[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
            ::_exit(sent ? 0 : 3);
        }
        ::close(channel[1]);
        std::string report;
        char buffer[512];
        for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
            report.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(channel[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
            GTEST_SKIP() << disk.why() << "; and no file size limit can be set";
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::istringstream in(report);
        in >> missing >> failedWrites;
        in.get();
        std::getline(in, column);
    }
    SCOPED_TRACE(disk.mounted() ? "tmpfs" : "file size limit");
    std::vector<std::string> names;
    EXPECT_EQ(columnShape(column, names), "a:1:0:|;");
    EXPECT_EQ(missing, 3);
    EXPECT_EQ(failedWrites, 3u);
    // Only the picture that fits is left, whole.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(files[0].filename(), names[0] + ".tbi");
    EXPECT_EQ(fs::file_size(files[0]), small);
}

}  // namespace
