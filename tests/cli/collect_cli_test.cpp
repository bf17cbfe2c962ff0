// kestrelo-cli collect and spreadsheet: the real executable against the
// sandbox, its exit statuses, the list file it appends to and Ctrl-C.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "cli/cli_process.h"
#include "common/scratch_folder.h"
#include "common/test_files.h"
#include "sandbox/content.h"
#include "sandbox/sandbox.h"
#include "support/gbk.h"

using namespace kestrelo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestrelo::test::CliResult;
using kestrelo::test::readFile;
using kestrelo::test::writeFile;

namespace {

// Gives a test its own scratch folder, with home/ inside it as the program's home. A test that
// crawls calls startSandbox() first, which writes the options.ini that points the program at the
// sandbox; run() then starts the program with whatever arguments it is given, so a test that wants
// this home passes --home itself. Results are read back from the exit status, the captured output
// and the files left behind, with listIds() reducing a list file to its ids. The usage and
// spreadsheet tests need no server and skip startSandbox().
class CollectCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = dir_ / "home";
        fs::create_directories(home_ / "options");
    }
    void TearDown() override { sandbox_.stop(); }
    // A failed start returns before options.ini is written. The function returns void because
    // ASSERT_TRUE requires that.
    void startSandbox(sandbox::SandboxOptions options = {})
    {
        ASSERT_TRUE(sandbox_.start(options));
        writeFile(home_ / "options" / "options.ini", sandbox_.serviceSection());
    }

    // Runs the executable; `interruptWhen` (checked every 10 ms against its
    // standard output) decides when it gets a Ctrl-C.
    CliResult run(const std::vector<std::string>& args,
                  const std::function<bool(const std::string&)>& interruptWhen = {})
    {
        // With no condition given the callback returns at once and no signal is sent, so the
        // program runs to its own end.
        return test::runCli(dir_, args, [&](pid_t pid, const fs::path& out) {
            if (!interruptWhen) {
                return;
            }
            // Bounds the wait: if the condition is not met within 20 s, SIGINT is sent anyway.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            // The output file is read from its start on each pass, so the condition sees
            // everything printed so far and not just the newest part.
            while (std::chrono::steady_clock::now() < deadline && !interruptWhen(readFile(out))) {
                std::this_thread::sleep_for(10ms);
            }
            ::kill(pid, SIGINT);
        });
    }

    // The ids of the list file's lines, in order.
    std::vector<std::string> listIds(const fs::path& file)
    {
        std::vector<std::string> ids;
        std::istringstream in(readFile(file));
        for (std::string line; std::getline(in, line);) {
            const std::size_t a = line.find("||");
            ids.push_back(line.substr(a + 2, line.find("||", a + 2) - a - 2));
        }
        return ids;
    }

    // Must stay above dir_, whose initializer reads it: members are initialized in the order they
    // are declared.
    test::ScratchFolder scratch_{"collect"};
    const fs::path dir_ = scratch_.path();
    fs::path home_;
    sandbox::Sandbox sandbox_;
};

}  // namespace

TEST_F(CollectCli, WrongUsageExitsTwo)
{
    // Covers a missing source, an option without its value, two sources at once, an unknown option
    // and a stray word.
    const std::vector<std::vector<std::string>> cases = {
        {"collect"},
        {"collect", "--shop"},
        {"collect", "--shop", "http://a/", "--item", "http://b/"},
        {"collect", "--shop", "http://a/", "--list"},
        {"collect", "--shop", "http://a/", "--bogus"},
        {"collect", "http://a/"},
        {"spreadsheet", "--list"},
        {"spreadsheet", "extra"},
    };
    for (const auto& args : cases) {
        const CliResult result = run(args);
        EXPECT_EQ(result.status, 2) << ::testing::PrintToString(args);
        EXPECT_NE(result.err.find("usage: kestrelo-cli"), std::string::npos);
    }
}

TEST_F(CollectCli, AShopIsAppendedToTheListFile)
{
    startSandbox();
    const sandbox::ShopInfo& shop = sandbox_.shops().at(1);
    writeFile(home_ / "list.txt", "old||1||2||http://x/1");  // kept, a line break added
    const CliResult result =
        run({"--home", home_.string(), "collect", "--shop", shop.address(), "--log", (dir_ / "log.txt").string()});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> ids = listIds(home_ / "list.txt");
    ASSERT_EQ(ids.size(), shop.itemIds.size() + 1);
    EXPECT_EQ(ids.front(), "1");
    // Compared as sets because the order of the crawled rows is not fixed here. Together with the
    // size check this still catches a row that is missing or foreign.
    EXPECT_EQ(std::set<std::string>(ids.begin() + 1, ids.end()),
              std::set<std::string>(shop.itemIds.begin(), shop.itemIds.end()));
    const std::string list = readFile(home_ / "list.txt");
    // rfind from position 0 is a "starts with" test. The CR LF in it shows that the unfinished old
    // line was closed before new rows were added.
    EXPECT_EQ(list.rfind("old||1||2||http://x/1\r\n", 0), 0u);
    const sandbox::ItemInfo* item = sandbox_.findItem(shop.itemIds.front());
    EXPECT_NE(
        list.find(item->title + "||" + item->id + "||" + item->price + "||" + sandbox_.itemAddress(item->id) + "\r\n"),
        std::string::npos);

    // The log: UTF-8 on standard output, GBK with CR LF in the log file.
    EXPECT_NE(result.out.find(gbkToUtf8("  共搜索到：30 个商品\n")), std::string::npos) << result.out;
    // The literals in this source are GBK, so they match the log file's bytes as they stand,
    // whereas standard output needs gbkToUtf8.
    const std::string log = readFile(dir_ / "log.txt");
    EXPECT_NE(log.find("  宝贝页码从第 1 页到第  3  页下载，总页码数是 3 页！\r\n"), std::string::npos);
    EXPECT_NE(log.find("  宝贝下载完成 【共提取了：  30  个宝贝】\r\n"), std::string::npos);
}

TEST_F(CollectCli, ItemsAndCategoriesGoToTheNamedFile)
{
    startSandbox();
    const fs::path file = dir_ / "mine.txt";  // created
    const sandbox::ItemInfo& item = sandbox_.items().at(3);
    CliResult result =
        run({"--home", home_.string(), "collect", "--item", sandbox_.itemAddress(item.id), "--list", file.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // A single item is listed without a price, hence the empty field between the two pairs of
    // bars.
    EXPECT_EQ(readFile(file), item.title + "||" + item.id + "||||" + sandbox_.itemAddress(item.id) + "\r\n");

    const sandbox::CategoryInfo& category = sandbox_.shops().front().categories.at(1);
    result = run({"--home", home_.string(), "collect", "--category", category.catIdAddress, "--list", file.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // The 1 is the row from the first run: the second run must add to the file, not replace it.
    EXPECT_EQ(listIds(file).size(), 1 + category.itemIds.size());
    EXPECT_FALSE(fs::exists(home_ / "list.txt"));
}

TEST_F(CollectCli, NothingFoundExitsOneAndLeavesTheFile)
{
    startSandbox();
    writeFile(home_ / "list.txt", "keep\r\n");
    // These arguments are well formed but lead to no item, so the status is 1 and not the 2 of a
    // usage error.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"collect", "--item", sandbox_.itemAddress("1")},
          std::vector<std::string>{"collect", "--shop", "http://" + sandbox_.host() + "/"},
          std::vector<std::string>{"collect", "--category",
                                   sandbox_.shops().front().address() + "search.htm?scid=5"}}) {
        std::vector<std::string> full{"--home", home_.string()};
        full.insert(full.end(), args.begin(), args.end());
        const CliResult result = run(full);
        EXPECT_EQ(result.status, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(readFile(home_ / "list.txt"), "keep\r\n");
    }
}

TEST_F(CollectCli, CtrlCStopsTheCrawlAndKeepsWhatWasFound)
{
    // One item a page makes the crawl long enough to interrupt: 30 pages at 150 ms are 4.5 s when
    // read one after another.
    sandbox::SandboxOptions options;
    options.shopCount = 1;
    options.itemsPerPage = 1;  // 30 pages
    options.latencyMs = 150;
    startSandbox(options);
    const auto started = std::chrono::steady_clock::now();
    const CliResult result =
        run({"--home", home_.string(), "collect", "--shop", sandbox_.shops().front().address()},
            [](const std::string& out) { return out.find(gbkToUtf8("读取成功")) != std::string::npos; });
    // Kept below the 20 s fallback in run(), so a crawl that never printed the awaited text fails
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(result.status, 0) << result.err;
    const std::size_t rows = listIds(home_ / "list.txt").size();
    EXPECT_GE(rows, 1u);
    EXPECT_LT(rows, 30u);
}

TEST_F(CollectCli, SpreadsheetWritesTempXls)
{
    writeFile(home_ / "list.txt", "a||1||2.00||http://x/1\r\n");
    CliResult result = run({"--home", home_.string(), "spreadsheet"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Compares just the leading signature, so the test pins the kind of file and not its contents.
    EXPECT_EQ(readFile(home_ / "temp.xls").substr(0, 8), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
    EXPECT_NE(result.out.find((home_ / "temp.xls").string()), std::string::npos);

    result = run({"--home", home_.string(), "spreadsheet", "--list", (dir_ / "none.txt").string()});
    EXPECT_EQ(result.status, 1);
}
