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
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_process.h"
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

// What a picture file must not be: empty, the blank pixel GIF, an HTML page.
std::string unusablePicture(const fs::path& path)
{
    const std::string bytes = readFile(path);
    if (bytes.empty()) {
        return "empty";
    }
    if (bytes.rfind("GIF89a", 0) == 0 && bytes.size() < 64) {
        return "blank pixel";
    }
    if (bytes.find("<html") != std::string::npos || bytes.find("<HTML") != std::string::npos) {
        return "error page";
    }
    return {};
}

struct Fault {
    const char* name;
    std::function<void(sandbox::Knobs&, sandbox::Sandbox&)> apply;
    bool serviceFails;  // no item can be fetched
    std::string reason; // in every failure line, when the service fails (GBK)
};

class FaultMatrixTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("kestrelo-faults-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "home" / "options");
        sandbox::SandboxOptions options;
        options.descPictures = 2;
        ASSERT_TRUE(sandbox_.start(options));
        writeFile(dir_ / "home" / "options" / "options.ini",
                  sandbox_.serviceSection() + "request_timeout=1\npage_limit_mb=1\npicture_limit_mb=1\n");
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
    void TearDown() override
    {
        sandbox_.stop();
        fs::remove_all(dir_);
    }

    fs::path dir_;
    sandbox::Sandbox sandbox_;
    std::string list_;
};

TEST_F(FaultMatrixTest, EveryItemIsAccountedForAndNothingFailedIsReportedAsFetched)
{
    using sandbox::Knobs;
    using sandbox::Sandbox;
    const std::vector<Fault> faults = {
        {"service hangs", [](Knobs& k, Sandbox&) { k.hang = sandbox::Service; }, true, "等待 1 秒后超时，没有收到回复"},
        {"service resets", [](Knobs& k, Sandbox&) { k.resetMidBody = sandbox::Service; }, true,
         "没有收到回复：连接被中断"},
        {"service answers 404", [](Knobs& k, Sandbox&) { k.notFound = sandbox::Service; }, true,
         "服务返回 HTTP 404，不是宝贝信息"},
        {"service replies are cut", [](Knobs& k, Sandbox&) { k.malformedXml = true; }, true, "回复无法解析"},
        {"error replies on every route", [](Knobs& k, Sandbox&) { k.routeError[0] = k.routeError[1] = k.routeError[2] = true; },
         true, "服务返回错误："},
        {"every credential exhausted",
         [](Knobs&, Sandbox& box) {
             for (const auto& credential : box.credentials()) {
                 box.setCredentialExhausted(credential.key, true);
             }
         },
         true, "服务返回错误："},
        {"service replies are huge", [](Knobs& k, Sandbox&) { k.hugeBody = sandbox::Service; k.hugeBodyBytes = 4u << 20; },
         true, "没有收到回复：回复超过 1 MB 的上限，已放弃"},
        {"picture host hangs", [](Knobs& k, Sandbox&) { k.hang = sandbox::Pictures; }, false, ""},
        {"picture host resets", [](Knobs& k, Sandbox&) { k.resetMidBody = sandbox::Pictures; }, false, ""},
        {"pictures answer 404", [](Knobs& k, Sandbox&) { k.notFound = sandbox::Pictures; }, false, ""},
        {"pictures are the blank pixel", [](Knobs& k, Sandbox&) { k.blankPixel = true; }, false, ""},
        {"pictures are huge", [](Knobs& k, Sandbox&) { k.hugeBody = sandbox::Pictures; k.hugeBodyBytes = 4u << 20; },
         false, ""},
    };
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

        const fs::path list = dir_ / "list.txt";
        const fs::path package = dir_ / "pack.csv";
        fs::remove(package);
        fs::remove_all(dir_ / "pack");
        writeFile(list, list_);

        const auto began = std::chrono::steady_clock::now();
        const CliResult result = test::runCli(dir_, {"--home", (dir_ / "home").string(), "generate", "--list",
                                                     list.string(), "--out", package.string()});
        const auto took = std::chrono::steady_clock::now() - began;
        // Hang detection, not a speed goal: one second per request bounds it.
        EXPECT_LT(took, std::chrono::seconds(60));

        const std::string fetched = utf8("获取成功 第：");
        const std::string notFetched = utf8("  获取失败 第：");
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
        const std::string bytes = readFile(package);
        EXPECT_EQ(count(bytes, "\r\n"), 3u + kItems);
        std::set<std::string> named;
        for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), pictureName); it != std::sregex_iterator();
             ++it) {
            named.insert(it->str());
        }
        EXPECT_TRUE(named.empty()) << "the package names pictures that never came, e.g. " << *named.begin();
        if (fs::is_directory(dir_ / "pack")) {
            for (const auto& entry : fs::recursive_directory_iterator(dir_ / "pack")) {
                if (entry.is_regular_file()) {
                    EXPECT_EQ(unusablePicture(entry.path()), "") << entry.path();
                }
            }
        }
    }
}

}  // namespace
