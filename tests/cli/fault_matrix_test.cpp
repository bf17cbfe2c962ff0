// One `generate` run of 20 items against each fault the sandbox can put on
// the item-detail service or on the picture host: the run ends within its
// bound, every item is either packaged or failed, no item is logged as
// fetched when it was not, failed rows stay in the list, every picture the
// package names is a usable file, and the exit status is the documented one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_process.h"
#include "common/scratch_folder.h"
#include "common/small_filesystem.h"
#include "common/test_files.h"
#include "sandbox/sandbox.h"
#include "support/gbk.h"

using namespace kestrelo;
namespace fs = std::filesystem;
using kestrelo::test::CliResult;
using kestrelo::test::count;
using kestrelo::test::readFile;

namespace {

constexpr int kItems = 20;

std::string utf8(const std::string& gbk) { return gbkToUtf8(gbk); }

void writeFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// What a picture file must not be: empty, the blank pixel GIF, anything
// but a picture (an HTML page, a JSON error).
std::string unusablePicture(const fs::path& path)
{
    const std::string bytes = readFile(path);
    if (bytes.empty()) {
        return "empty";
    }
    if (bytes.rfind("GIF89a", 0) == 0 && bytes.size() < 64) {
        return "blank pixel";
    }
    for (const char* signature : {"\xFF\xD8\xFF", "\x89PNG", "GIF8", "BM"}) {
        if (bytes.rfind(signature, 0) == 0) {
            return {};
        }
    }
    return "not a picture: " + bytes.substr(0, 40);
}

struct Fault {
    std::string name;
    std::function<void(sandbox::Knobs&, sandbox::Sandbox&)> apply;
    bool serviceFails;   // no item can be fetched
    std::string reason;  // in every failure line, when the service fails (GBK)
    // When pictures fail: the reasons a line for an unusable main or
    // sale-property picture may give (GBK; "HOST" stands for the picture
    // host), and whether only the first main picture of each item fails.
    std::vector<std::string> pictureReasons = {};
    bool firstMainOnly = false;
    // The host pushes back on every request (a block page, a burst of
    // resets): the run pauses itself (at the first back-off, as the home's
    // settings ask) and `--on-block stop` ends it; `reason` is in the log.
    bool blocked = false;
    // Requests reset before the burst fail as ever (an item, a picture):
    // some may, not all.
    bool someFail = false;
    // The host only slows the run down: every item is packaged with every
    // picture. The run never pauses itself (pause_after_blocks=0).
    bool allPackaged = false;
};

// The lines "图片不可用，未保存：ADDRESS（REASON）" of a run's output (UTF-8): the
// address and the reason, each as GBK.
std::vector<std::pair<std::string, std::string>> unusablePictureLines(const std::string& out)
{
    std::vector<std::pair<std::string, std::string>> lines;
    const std::string gbk = utf8ToGbk(out);
    const std::string lead = "图片不可用，未保存：";
    for (std::size_t at = gbk.find(lead); at != std::string::npos; at = gbk.find(lead, at + 1)) {
        const std::size_t begin = at + lead.size();
        std::string line = gbk.substr(begin, gbk.find('\n', begin) - begin);
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        const std::size_t open = line.find("（");
        lines.emplace_back(line.substr(0, open), open == std::string::npos ? "" : line.substr(open));
    }
    return lines;
}

class FaultMatrixTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(dir_ / "home" / "options");
        sandbox::SandboxOptions options;
        options.descPictures = 2;
        ASSERT_TRUE(sandbox_.start(options));
        writeFile(dir_ / "home" / "options" / "options.ini",
                  sandbox_.serviceSection() +
                      "request_timeout=1\npage_limit_mb=1\npicture_limit_mb=1\npause_after_blocks=1\n");
        std::string credentials;
        for (const auto& credential : sandbox_.credentials()) {
            credentials += credential.key + " " + credential.secret + "\n";
        }
        writeFile(dir_ / "home" / "options" / "credentials", credentials);
        for (int i = 0; i < kItems; ++i) {
            const sandbox::ItemInfo& item = sandbox_.items().at(static_cast<std::size_t>(i));
            list_ += item.title + "||" + item.id + "||" + item.price + "||" + sandbox_.itemAddress(item.id) + "\r\n";
        }
    }
    void TearDown() override { sandbox_.stop(); }

    test::ScratchFolder scratch_{"faults"};
    const fs::path dir_ = scratch_.path();
    sandbox::Sandbox sandbox_;
    std::string list_;
};

TEST_F(FaultMatrixTest, EveryItemIsAccountedForAndNothingFailedIsReportedAsFetched)
{
    using sandbox::Knobs;
    using sandbox::Sandbox;
    std::vector<Fault> faults = {
        {"service hangs", [](Knobs& k, Sandbox&) { k.hang = sandbox::Service; }, true, "等待 1 秒后超时，没有收到回复"},
        // Resets in a burst are the server pushing back, as a 503 would.
        {"service resets",
         [](Knobs& k, Sandbox&) { k.resetMidBody = sandbox::Service; },
         false,
         "服务连接多次被中断",
         {},
         false,
         true,
         true},
        {"service answers 404", [](Knobs& k, Sandbox&) { k.notFound = sandbox::Service; }, true,
         "服务返回 HTTP 404，不是宝贝信息"},
        {"service replies are cut", [](Knobs& k, Sandbox&) { k.malformedXml = true; }, true, "回复无法解析"},
        {"error replies on every route",
         [](Knobs& k, Sandbox&) { k.routeError[0] = k.routeError[1] = k.routeError[2] = true; }, true,
         "服务返回错误："},
        {"every credential exhausted",
         [](Knobs&, Sandbox& box) {
             for (const auto& credential : box.credentials()) {
                 box.setCredentialExhausted(credential.key, true);
             }
         },
         true, "服务返回错误："},
        {"service replies are huge",
         [](Knobs& k, Sandbox&) {
             k.hugeBody = sandbox::Service;
             k.hugeBodyBytes = 4u << 20;
         },
         true, "没有收到回复：回复超过 1 MB 的上限，已放弃"},
        // A blocked service answers verification pages: pages, never item
        // data.
        {"service answers verification pages",
         [](Knobs& k, Sandbox&) {
             k.blockAfter = 0;
             k.blockTargets = sandbox::Service;
         },
         false,
         "被限制访问：",
         {},
         false,
         true},
        {"picture host hangs",
         [](Knobs& k, Sandbox&) { k.hang = sandbox::Pictures; },
         false,
         "",
         {"等待 1 秒后超时", "图片服务器 HOST 已两次超时，本次生成不再从它下载图片"}},
        {"picture host resets",
         [](Knobs& k, Sandbox&) { k.resetMidBody = sandbox::Pictures; },
         false,
         "连接多次被中断",
         {},
         false,
         true,
         true},
        {"pictures answer 404",
         [](Knobs& k, Sandbox&) { k.notFound = sandbox::Pictures; },
         false,
         "",
         {"服务返回 HTTP 404"}},
        {"pictures are the blank pixel", [](Knobs& k, Sandbox&) { k.blankPixel = true; }, false, "", {"空白像素图片"}},
        {"pictures are huge",
         [](Knobs& k, Sandbox&) {
             k.hugeBody = sandbox::Pictures;
             k.hugeBodyBytes = 4u << 20;
         },
         false,
         "",
         {"回复超过 1 MB 的上限，已放弃"}},
        // A block of the picture host is the host pushing back, not a
        // picture that is missing.
        {"pictures answer verification pages",
         [](Knobs& k, Sandbox&) {
             k.blockAfter = 0;
             k.blockTargets = sandbox::Pictures;
         },
         false,
         "被限制访问：验证页面",
         {},
         false,
         true},
        {"pictures redirect to the login page",
         [](Knobs& k, Sandbox&) { k.loginRedirect = sandbox::Pictures; },
         false,
         "被限制访问：转到了登录页面",
         {},
         false,
         true},
        // The service's replies redirected to a login page: a block, never
        // an item; the POST routes get the page at once (the redirect's GET
        // carries no body), nothing waits for a time-out.
        {"service redirects to the login page",
         [](Knobs& k, Sandbox&) { k.loginRedirect = sandbox::Service; },
         false,
         "被限制访问：转到了登录页面",
         {},
         false,
         true},
    };
    // More requests a second than the host allows, on the service and the
    // pictures alike: each is asked again after the host's Retry-After.
    faults.push_back({"service and pictures over the rate limit",
                      [](Knobs& k, Sandbox&) { k.rateLimit = 25; },
                      false,
                      "服务限流：429",
                      {},
                      false,
                      false,
                      false,
                      true});
    // Error replies of every kind, then a first main picture that fails.
    const std::map<std::string, std::string> errorReasons = {
        {"500", "服务返回 HTTP 500"},       {"403", "服务返回 HTTP 403"}, {"410", "服务返回 HTTP 410"},
        {"404-short", "服务返回 HTTP 404"}, {"html-200", "不是图片"},     {"json-200", "不是图片"},
    };
    for (const sandbox::PictureErrorReply& error : Sandbox::pictureErrorReplies()) {
        if (error.status == 503) {
            // The picture host asks to be left alone: it backs off, not a
            // picture that is missing.
            faults.push_back({"pictures answer " + error.name,
                              [error](Knobs& k, Sandbox&) { k.pictureError = error; },
                              false,
                              "服务限流：503",
                              {},
                              false,
                              true});
            continue;
        }
        faults.push_back({"pictures answer " + error.name,
                          [error](Knobs& k, Sandbox&) { k.pictureError = error; },
                          false,
                          "",
                          {errorReasons.at(error.name)}});
    }
    faults.push_back({"first main pictures answer 500",
                      [](Knobs& k, Sandbox&) {
                          k.pictureError = Sandbox::pictureErrorReply("500");
                          k.pictureErrorPart = "_m1.";
                      },
                      false,
                      "",
                      {"服务返回 HTTP 500"},
                      true});
    const std::string host = sandbox_.host();
    const std::regex pictureName("[0-9a-f]{32}(?=:)");
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        Knobs knobs;
        sandbox_.setKnobs(knobs);
        for (const auto& credential : sandbox_.credentials()) {
            sandbox_.setCredentialExhausted(credential.key, false);
        }
        fault.apply(knobs, sandbox_);
        sandbox_.setKnobs(knobs);

        writeFile(dir_ / "home" / "options" / "options.ini",
                  sandbox_.serviceSection() +
                      "request_timeout=1\npage_limit_mb=1\npicture_limit_mb=1\npause_after_blocks=" +
                      (fault.allPackaged ? "0" : "1") + "\n");
        const fs::path list = dir_ / "list.txt";
        const fs::path package = dir_ / "pack.csv";
        fs::remove(package);
        fs::remove_all(dir_ / "pack");
        writeFile(list, list_);

        const auto began = std::chrono::steady_clock::now();
        std::vector<std::string> args = {"--home", (dir_ / "home").string(), "generate", "--list", list.string(),
                                         "--out",  package.string()};
        if (fault.blocked) {
            args.insert(args.end(), {"--on-block", "stop"});
        }
        const CliResult result = test::runCli(dir_, args);
        const auto took = std::chrono::steady_clock::now() - began;
        // Hang detection, not a speed goal: one second per request bounds it.
        EXPECT_LT(took, std::chrono::seconds(60));

        const std::string fetched = utf8("获取成功 第：");
        const std::string notFetched = utf8("  获取失败 第：");
        if (fault.blocked) {
            // A block page is never an item or a picture, and no item counts
            // as failed because of it: the run stops at its first pause
            // before any item is finished, nothing is packaged, every row
            // stays listed.
            EXPECT_EQ(result.status, 1) << result.err;
            if (fault.someFail) {
                EXPECT_LT(count(result.out, notFetched), static_cast<std::size_t>(kItems)) << result.out;
            } else {
                EXPECT_EQ(count(result.out, notFetched), 0u) << result.out;
                EXPECT_NE(result.err.find(utf8("下载失败： 0")), std::string::npos) << result.err;
                EXPECT_EQ(count(result.out, utf8("图片不可用，未保存：")), 0u) << result.out;
            }
            EXPECT_NE(result.out.find(utf8(fault.reason)), std::string::npos) << result.out;
            EXPECT_NE(result.err.find(utf8("访问被限制，生成已暂停：")), std::string::npos) << result.err;
            EXPECT_FALSE(fs::exists(package));
            EXPECT_EQ(readFile(list), list_);
            if (fs::is_directory(dir_ / "pack")) {
                for (const auto& entry : fs::recursive_directory_iterator(dir_ / "pack")) {
                    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
                }
            }
            continue;
        }
        if (fault.allPackaged) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(count(result.out, fetched), static_cast<std::size_t>(kItems));
            EXPECT_EQ(count(result.out, notFetched), 0u);
            EXPECT_EQ(count(result.out, utf8("图片不可用，未保存：")), 0u) << result.out;
            EXPECT_NE(result.out.find(utf8(fault.reason)), std::string::npos) << result.out;
            EXPECT_EQ(result.err.find(utf8("访问被限制")), std::string::npos) << result.err;
            EXPECT_EQ(readFile(list), "");
            EXPECT_NE(result.err.find(utf8("下载总数： 20  成功下载： 20  下载失败： 0")), std::string::npos)
                << result.err;
            const std::string bytes = readFile(package);
            std::set<std::string> named;
            for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), pictureName); it != std::sregex_iterator();
                 ++it) {
                named.insert(it->str());
            }
            EXPECT_EQ(named.size(), static_cast<std::size_t>(kItems) * 7);
            for (const std::string& name : named) {
                EXPECT_EQ(unusablePicture(dir_ / "pack" / (name + ".tbi")), "") << name;
            }
            continue;
        }
        if (fault.serviceFails) {
            EXPECT_EQ(result.status, 1) << result.err;
            EXPECT_EQ(count(result.out, fetched), 0u);
            EXPECT_EQ(count(result.out, utf8("成功获取 第：")), 0u);
            EXPECT_EQ(count(result.out, notFetched), static_cast<std::size_t>(kItems));
            EXPECT_EQ(count(result.out, utf8(" 个宝贝：" + fault.reason)), static_cast<std::size_t>(kItems))
                << result.out;
            EXPECT_FALSE(fs::exists(package));
            EXPECT_EQ(readFile(list), list_);  // every row stays, byte for byte
            EXPECT_NE(result.err.find(utf8("下载总数： 20  成功下载： 0  下载失败： 20")), std::string::npos)
                << result.err;
            continue;
        }

        // Pictures fail, items do not: all packaged, every one counted as
        // missing pictures, exit 3.
        EXPECT_EQ(result.status, 3) << result.err;
        EXPECT_EQ(count(result.out, fetched), static_cast<std::size_t>(kItems));
        EXPECT_EQ(count(result.out, notFetched), 0u);
        EXPECT_EQ(readFile(list), "");
        EXPECT_NE(result.err.find(utf8("下载总数： 20  成功下载： 20  下载失败： 0  缺少图片的宝贝： 20")),
                  std::string::npos)
            << result.err;
        // Each picture left out is named with its reason: 5 main and 2
        // sale-property pictures an item, or the first main picture only.
        const auto unusable = unusablePictureLines(result.out);
        EXPECT_EQ(unusable.size(), static_cast<std::size_t>(kItems) * (fault.firstMainOnly ? 1 : 7));
        for (const auto& [address, reason] : unusable) {
            bool known = false;
            for (const std::string& expected : fault.pictureReasons) {
                known = known || reason == "（" + std::regex_replace(expected, std::regex("HOST"), host) + "）";
            }
            EXPECT_TRUE(known) << utf8(address + reason);
            if (fault.firstMainOnly) {
                EXPECT_TRUE(address.ends_with("_m1.jpg")) << address;
            }
        }
        const std::string bytes = readFile(package);
        EXPECT_EQ(count(bytes, "\r\n"), 3u + kItems);
        std::set<std::string> named;
        for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), pictureName); it != std::sregex_iterator();
             ++it) {
            named.insert(it->str());
        }
        if (fault.firstMainOnly) {
            // The second picture became the main one: each row numbers its
            // four main pictures from 0, then has both sale-property ones.
            EXPECT_EQ(named.size(), static_cast<std::size_t>(kItems) * 6);
            const std::regex mainEntries("([0-9a-f]{32}:1:[0-9]:\\|;)+");
            std::size_t rows = 0;
            for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), mainEntries); it != std::sregex_iterator();
                 ++it, ++rows) {
                EXPECT_TRUE(std::regex_match(it->str(), std::regex("([0-9a-f]{32}):1:0:\\|;[0-9a-f]{32}:1:1:\\|;"
                                                                   "[0-9a-f]{32}:1:2:\\|;[0-9a-f]{32}:1:3:\\|;")))
                    << it->str();
            }
            EXPECT_EQ(rows, static_cast<std::size_t>(kItems));
            for (const std::string& name : named) {
                EXPECT_EQ(unusablePicture(dir_ / "pack" / (name + ".tbi")), "") << name;
            }
        } else {
            EXPECT_TRUE(named.empty()) << "the package names pictures that never came, e.g. " << *named.begin();
        }
        if (fs::is_directory(dir_ / "pack")) {
            for (const auto& entry : fs::recursive_directory_iterator(dir_ / "pack")) {
                if (entry.is_regular_file()) {
                    EXPECT_EQ(unusablePicture(entry.path()), "") << entry.path();
                }
            }
        }
    }
}

// A full disk. Pictures behind a link to a full file system: no file is
// left (not even an empty one), no row names a picture, every item counts
// as missing pictures, exit 3. The package itself on the full file system:
// not written, the reason given, the list as it was, exit 1.
TEST_F(FaultMatrixTest, AFullDiskLeavesNoEmptyPictureAndLosesNoRow)
{
    test::SmallFilesystem disk(dir_ / "small", 16 * 4096);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    ASSERT_TRUE(disk.fill(0));
    const std::string noSpace = "No space left on device";
    const fs::path list = dir_ / "list.txt";
    auto regularFiles = [&] {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "small")) {
            if (!entry.is_directory()) {
                files.push_back(entry.path().lexically_relative(dir_ / "small").string());
            }
        }
        return files;
    };

    fs::create_directory_symlink(dir_ / "small", dir_ / "pack");
    writeFile(list, list_);
    CliResult result = test::runCli(dir_, {"--home", (dir_ / "home").string(), "generate", "--list", list.string(),
                                           "--out", (dir_ / "pack.csv").string()});
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_NE(result.err.find(utf8("下载总数： 20  成功下载： 20  下载失败： 0  缺少图片的宝贝： 20")),
              std::string::npos)
        << result.err;
    EXPECT_EQ(count(result.out, utf8("  图片文件写入失败 ")), static_cast<std::size_t>(kItems) * 7);
    EXPECT_EQ(count(result.out, noSpace), count(result.out, utf8("写入失败 ")));
    const std::string bytes = readFile(dir_ / "pack.csv");
    EXPECT_EQ(count(bytes, "\r\n"), 3u + kItems);
    EXPECT_FALSE(std::regex_search(bytes, std::regex("[0-9a-f]{32}:[0-9]:[0-9]:")));
    EXPECT_EQ(readFile(list), "");
    EXPECT_EQ(regularFiles(), std::vector<std::string>{"filler"});

    // The package on the full file system as well.
    writeFile(list, list_);
    result = test::runCli(dir_, {"--home", (dir_ / "home").string(), "generate", "--list", list.string(), "--out",
                                 (dir_ / "small" / "p.csv").string()});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find(noSpace), std::string::npos) << result.err;
    EXPECT_EQ(readFile(list), list_);
    EXPECT_EQ(regularFiles(), std::vector<std::string>{"filler"});
}

}  // namespace
