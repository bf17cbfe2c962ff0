// The catalogue of packaged items through the real executable against the
// sandbox: what generate records (exactly the packaged items, with the shop
// they were collected from), how catalogue lists it, and collect --only-new.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_process.h"
#include "common/scratch_folder.h"
#include "common/test_files.h"
#include "sandbox/sandbox.h"
#include "store/catalogue.h"
#include "store/database.h"
#include "store/store.h"
#include "support/gbk.h"

using namespace kestrelo;
namespace fs = std::filesystem;
using kestrelo::test::CliResult;
using kestrelo::test::count;
using kestrelo::test::readFile;
using kestrelo::test::writeFile;

namespace {

std::string utf8(const std::string& gbk) { return gbkToUtf8(gbk); }

// One line of a tab-separated listing, by field.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab - at));
        if (tab == std::string::npos) {
            return out;
        }
        at = tab + 1;
    }
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

class CatalogueCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = dir_ / "home";
        fs::create_directories(home_ / "options");
    }
    void TearDown() override { sandbox_.stop(); }

    // A home on the sandbox whose runs raise every price by half (the
    // catalogue keeps the service's price).
    void prepareHome(const sandbox::SandboxOptions& options = {})
    {
        ASSERT_TRUE(sandbox_.start(options));
        writeFile(home_ / "options" / "options.ini",
                  sandbox_.serviceSection() + "[PR_INFO]\np_type=真\nprice=150\nprice_num=2\n");
        std::string text = "# sandbox\n";
        for (const auto& credential : sandbox_.credentials()) {
            text += credential.key + " " + credential.secret + "\n";
        }
        writeFile(home_ / "options" / "credentials", text);
        fs::permissions(home_ / "options" / "credentials", fs::perms::owner_read | fs::perms::owner_write);
    }
    CliResult cli(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--home", home_.string()});
        return test::runCli(dir_, args);
    }
    std::string listLine(const sandbox::ItemInfo& item) const
    {
        return item.title + "||" + item.id + "||" + item.price + "||" + sandbox_.itemAddress(item.id) + "\r\n";
    }
    // The ids of the list file's lines, in order.
    std::vector<std::string> listIds() const
    {
        std::vector<std::string> ids;
        for (const std::string& line : lines(readFile(list_))) {
            const std::size_t a = line.find("||");
            ids.push_back(line.substr(a + 2, line.find("||", a + 2) - a - 2));
        }
        return ids;
    }
    // The catalogue's lines after the header, by field.
    std::vector<std::vector<std::string>> listed(const std::vector<std::string>& options = {})
    {
        std::vector<std::string> args = {"catalogue"};
        args.insert(args.end(), options.begin(), options.end());
        const CliResult result = cli(args);
        EXPECT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> all = lines(result.out);
        EXPECT_FALSE(all.empty());
        if (!all.empty()) {
            EXPECT_EQ(all.front(), utf8("时间\t宝贝ID\t店铺\t宝贝名称\t价格\t库存\t销售属性哈希\t描述哈希\t数据包"));
        }
        std::vector<std::vector<std::string>> rows;
        for (std::size_t i = 1; i < all.size(); ++i) {
            rows.push_back(fields(all[i]));
        }
        return rows;
    }

    test::ScratchFolder scratch_{"catalogue"};
    const fs::path dir_ = scratch_.path();
    fs::path home_;
    fs::path list_ = dir_ / "list.txt";
    fs::path package_ = dir_ / "out" / "pack.csv";
    sandbox::Sandbox sandbox_;
};

// Items of a shop collected with collect --shop, one item of another shop
// added by hand (no shop known) and one the service does not know: the
// catalogue lists exactly the packaged ones, each with its shop where it
// was collected from one, the price before the run's adjustment and hashes
// that do not change from one run to the next.
TEST_F(CatalogueCli, GenerateRecordsExactlyThePackagedItemsWithTheirShop)
{
    prepareHome();
    const sandbox::ShopInfo& shop = sandbox_.shops().at(0);
    const CliResult collected = cli({"collect", "--shop", shop.address(), "--list", list_.string()});
    ASSERT_EQ(collected.status, 0) << collected.err;
    ASSERT_EQ(listIds().size(), shop.itemIds.size());
    const sandbox::ShopInfo& other = sandbox_.shops().at(1);
    const sandbox::ItemInfo& byHand = *sandbox_.findItem(other.itemIds.at(0));
    std::string list = readFile(list_);
    list += listLine(byHand);
    list += "不存在的宝贝||999999999||1.00||http://127.0.0.1:9/item.htm?id=999999999\r\n";
    writeFile(list_, list);

    fs::create_directories(package_.parent_path());
    const std::vector<std::string> generate = {"generate", "--list", list_.string(), "--out", package_.string()};
    const CliResult run = cli(generate);
    ASSERT_EQ(run.status, 3) << run.err;  // the unknown item failed
    ASSERT_EQ(listIds(), std::vector<std::string>{"999999999"});

    const auto rows = listed();
    ASSERT_EQ(rows.size(), shop.itemIds.size() + 1);
    std::set<std::string> ids;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 9u);
        ids.insert(row[1]);
        const sandbox::ItemInfo* item = sandbox_.findItem(row[1]);
        ASSERT_NE(item, nullptr) << row[1];
        SCOPED_TRACE(row[1]);
        EXPECT_EQ(row[2], item->shop == shop.number ? shop.host : "");
        EXPECT_FALSE(row[3].empty());
        EXPECT_EQ(row[4], item->price);
        EXPECT_FALSE(row[5].empty());
        EXPECT_EQ(row[6].size(), 32u);
        EXPECT_EQ(row[7].size(), 32u);
        EXPECT_EQ(row[8], fs::absolute(package_).lexically_normal().string());
    }
    std::set<std::string> expected(shop.itemIds.begin(), shop.itemIds.end());
    expected.insert(byHand.id);
    EXPECT_EQ(ids, expected);
    // The package holds the adjusted prices, the catalogue the service's.
    const sandbox::ItemInfo& first = *sandbox_.findItem(shop.itemIds.at(0));
    EXPECT_EQ(readFile(package_).find("," + first.price + ","), std::string::npos);

    // --shop by any address of the shop; --since; --csv.
    EXPECT_EQ(listed({"--shop", "HTTP://" + shop.host + "/search.htm?search=y"}).size(), shop.itemIds.size());
    EXPECT_TRUE(listed({"--shop", other.address()}).empty());
    EXPECT_TRUE(listed({"--since", "9999-12-31"}).empty());
    EXPECT_EQ(listed({"--since", "2000-01-01"}).size(), rows.size());
    const CliResult csv = cli({"catalogue", "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out.rfind(utf8("时间,宝贝ID,店铺,宝贝名称,价格,库存,销售属性哈希,描述哈希,数据包\r\n"), 0), 0u);
    EXPECT_EQ(count(csv.out, "\r\n"), rows.size() + 1);

    // The same items again: their hashes and stock come out the same (no
    // file name or time of a run goes into them).
    writeFile(list_, [&] {
        std::string again;
        for (const std::string& id : shop.itemIds) {
            again += listLine(*sandbox_.findItem(id));
        }
        return again;
    }());
    fs::remove_all(package_.parent_path());
    fs::create_directories(package_.parent_path());
    ASSERT_EQ(cli(generate).status, 0);
    std::map<std::string, std::vector<std::vector<std::string>>> byId;
    for (auto& row : listed({"--shop", shop.address()})) {
        byId[row[1]].push_back(row);
    }
    ASSERT_EQ(byId.size(), shop.itemIds.size());
    for (const auto& [id, packagings] : byId) {
        ASSERT_EQ(packagings.size(), 2u) << id;
        for (std::size_t field : {2u, 3u, 4u, 5u, 6u, 7u}) {
            EXPECT_EQ(packagings[0][field], packagings[1][field]) << id << " field " << field;
        }
    }
}

// After a run packaged part of a shop, collect --only-new adds only the
// shop's other items, leaving out as well the one already in the list, and
// says how many it skipped.
TEST_F(CatalogueCli, OnlyNewAddsTheRestAndSaysHowManyWereSkipped)
{
    prepareHome();
    const sandbox::ShopInfo& shop = sandbox_.shops().at(0);
    ASSERT_GE(shop.itemIds.size(), 6u);
    std::string packaged;
    for (std::size_t i = 0; i < 4; ++i) {
        packaged += listLine(*sandbox_.findItem(shop.itemIds[i]));
    }
    writeFile(list_, packaged);
    fs::create_directories(package_.parent_path());
    ASSERT_EQ(cli({"generate", "--list", list_.string(), "--out", package_.string()}).status, 0);
    ASSERT_TRUE(listIds().empty());
    writeFile(list_, listLine(*sandbox_.findItem(shop.itemIds[4])));

    const CliResult collected = cli({"collect", "--shop", shop.address(), "--list", list_.string(), "--only-new"});
    ASSERT_EQ(collected.status, 0) << collected.err;
    EXPECT_EQ(count(collected.out, utf8("跳过已打包过或已在列表中的宝贝 5 个")), 1u) << collected.out;
    std::vector<std::string> expected = {shop.itemIds[4]};
    expected.insert(expected.end(), shop.itemIds.begin() + 5, shop.itemIds.end());
    std::vector<std::string> ids = listIds();
    ASSERT_FALSE(ids.empty());
    std::sort(ids.begin() + 1, ids.end());
    std::sort(expected.begin() + 1, expected.end());
    EXPECT_EQ(ids, expected);

    // Nothing new the second time: no row added, exit 1, the count said.
    const CliResult again = cli({"collect", "--shop", shop.address(), "--list", list_.string(), "--only-new"});
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_EQ(count(again.out, utf8("跳过已打包过或已在列表中的宝贝 " + std::to_string(shop.itemIds.size()) + " 个")),
              1u)
        << again.out;
    EXPECT_EQ(listIds().size(), shop.itemIds.size() - 4);

    // Without --only-new the shop is collected whole, and nothing is said.
    const CliResult whole = cli({"collect", "--shop", shop.address(), "--list", list_.string()});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(count(whole.out, utf8("跳过已打包过")), 0u);
    EXPECT_EQ(listIds().size(), 2 * shop.itemIds.size() - 4);
}

// A run killed part-way and continued: the rows it took over from the
// journal enter the catalogue with the others, each item once, with its
// shop and hashes.
TEST_F(CatalogueCli, ContinuedRunRecordsTheRowsItTookOver)
{
    sandbox::SandboxOptions slow;
    slow.latencyMs = 40;
    prepareHome(slow);
    const sandbox::ShopInfo& shop = sandbox_.shops().at(0);
    ASSERT_EQ(cli({"collect", "--shop", shop.address(), "--list", list_.string()}).status, 0);
    fs::create_directories(package_.parent_path());
    const std::vector<std::string> generate = {"--home",       home_.string(), "generate",       "--list",
                                               list_.string(), "--out",        package_.string()};
    const CliResult killed = test::runCli(dir_, generate, [](pid_t pid, const fs::path& out) {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (count(readFile(out), utf8(" 个宝贝 下载完成！\n")) < 3 && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(pid, SIGKILL);
    });
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    EXPECT_TRUE(listed().empty());

    const CliResult continued = test::runCli(dir_, generate);
    ASSERT_EQ(continued.status, 0) << continued.err;
    ASSERT_NE(continued.err.find(utf8("继续上次没有完成的生成")), std::string::npos) << continued.err;
    const auto rows = listed();
    std::set<std::string> ids;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 9u);
        ids.insert(row[1]);
        EXPECT_EQ(row[2], shop.host) << row[1];
        EXPECT_EQ(row[4], sandbox_.findItem(row[1])->price) << row[1];
        EXPECT_EQ(row[6].size(), 32u) << row[1];
        EXPECT_EQ(row[7].size(), 32u) << row[1];
    }
    EXPECT_EQ(rows.size(), shop.itemIds.size());
    EXPECT_EQ(ids, std::set<std::string>(shop.itemIds.begin(), shop.itemIds.end()));
}

// Wrong usage is refused before anything is touched; a store that cannot
// be used is said, with a failure status; a home that never packaged lists
// the header alone and gets no store.
TEST_F(CatalogueCli, UsageAndStoreProblems)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* said;
    };
    const std::vector<Case> usage = {
        {{"catalogue", "--since", "2026-13-01"}, 2, "--since takes a day"},
        {{"catalogue", "--since", "2026-02-30"}, 2, "--since takes a day"},
        {{"catalogue", "--since", "yesterday"}, 2, "--since takes a day"},
        {{"catalogue", "--since"}, 2, "--since takes a day"},
        {{"catalogue", "--shop", ""}, 2, "--shop needs a shop address"},
        {{"catalogue", "--shop", "http:///x"}, 2, "--shop needs a shop address"},
        {{"catalogue", "--tsv"}, 2, "unknown argument: --tsv"},
        {{"collect", "--item", "http://127.0.0.1:9/item.htm?id=1", "--only-new"}, 2, "--only-new goes with"},
    };
    for (const Case& c : usage) {
        SCOPED_TRACE(c.args.at(1));
        const CliResult result = cli(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(Store::fileFor(home_)));
    }

    const CliResult empty = cli({"catalogue"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(lines(empty.out).size(), 1u);
    EXPECT_FALSE(fs::exists(Store::fileFor(home_)));

    // A database of a newer program is refused and left as it is.
    {
        Database db;
        ASSERT_TRUE(db.open(Store::fileFor(home_), 1000));
        ASSERT_TRUE(db.execute(("PRAGMA user_version = " + std::to_string(Store::kSchemaVersion + 1)).c_str()));
    }
    const std::string before = readFile(Store::fileFor(home_));
    const CliResult newer = cli({"catalogue"});
    EXPECT_EQ(newer.status, 1);
    EXPECT_NE(newer.err.find(utf8("数据库不能使用，无法列出打包记录")), std::string::npos) << newer.err;
    EXPECT_TRUE(lines(newer.out).empty());
    EXPECT_EQ(readFile(Store::fileFor(home_)), before);
}

}  // namespace
