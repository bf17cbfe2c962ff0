// kestrelo-cli changes: the real executable against a sandbox whose shops
// change between crawls, compared with a catalogue filled through the
// store; its report files, the rows it adds to the list and its refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "cli/cli_process.h"
#include "common/scratch_folder.h"
#include "common/strict_csv.h"
#include "common/test_files.h"
#include "config/credential_ring.h"
#include "net/item_detail_client.h"
#include "sandbox/sandbox.h"
#include "shell/shop_changes.h"
#include "store/catalogue.h"
#include "store/store.h"
#include "support/gbk.h"
#include "support/xml_document.h"

using namespace kestrelo;
namespace fs = std::filesystem;
using kestrelo::test::CliResult;
using kestrelo::test::readFile;
using kestrelo::test::writeFile;

namespace {

using KindIds = std::map<std::string, std::set<std::string>>;  // kind name (GBK) -> item ids

// Runs the changes command on one shop of a local sandbox and compares what it writes with the
// change set the sandbox itself keeps. A test first fills the catalogue with the shop as it stood
// at generation 0, through packageTheShop or through real collect and generate runs. Then the shop
// moves to generation 1, by a further visit or by setShopGeneration, and the command is run. Its
// CSV report, HTML page, list rows and summary are reduced to sets of item ids, so that row order
// does not matter. The baseline has to come first: once the shop has moved on, its old prices and
// stock can no longer be recorded.
class ChangesCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sandbox starts before the settings and credentials are written, because both are
        // taken from the running sandbox. The options folder has to exist by then too.
        home_ = dir_ / "home";
        fs::create_directories(home_ / "options");
        sandbox::SandboxOptions options;
        // 30 items at 12 a page make three listing pages of 12, 12 and 6. RefusalsAndFailures
        // depends on there being three when it cuts the crawl short.
        options.itemsPerShop = 30;
        options.itemsPerPage = 12;
        // Expected sets are read from sandbox_.shopChanges, not from fixed counts, so another seed
        // works as long as it leaves no kind of change empty. One test takes priceChanged.front(),
        // and the expected maps hold a key for each kind, which a report without rows of that kind
        // would not produce.
        options.shopChangesSeed = 3;
        ASSERT_TRUE(sandbox_.start(options));
        writeFile(home_ / "options" / "options.ini", sandbox_.serviceSection());
        std::vector<ApiCredential> credentials;
        for (const auto& credential : sandbox_.credentials()) {
            credentials.push_back({credential.key, credential.secret});
        }
        // An empty string is the success answer here; other text is the error, which the assertion
        // then prints.
        ASSERT_EQ(writeCredentialsFile(home_ / "options" / "credentials", credentials), "");
    }
    void TearDown() override { sandbox_.stop(); }

    const sandbox::ShopInfo& shop() const { return sandbox_.shops().at(1); }
    const sandbox::ShopChangeSet& changes() const { return sandbox_.shopChanges(shop().number); }

    // Records every item of the shop as a run would have packaged it before
    // the change: the listing's title and price, the reply's stock and hashes.
    void packageTheShop()
    {
        // Fails early if the shop has already changed, since the records below would then describe
        // the new state and the report would find nothing. A failed ASSERT leaves only this
        // helper, not the calling test, so later failures in that test may just follow from this
        // one.
        ASSERT_EQ(sandbox_.shopGeneration(shop().number), 0);
        std::vector<PackagedItem> items;
        for (const std::string& id : shop().itemIds) {
            const sandbox::ItemInfo& info = *sandbox_.findItem(id);
            const auto& credential = sandbox_.credential(sandbox::ServiceRoute::FirstProxy);
            ServiceConfig config;
            config.firstProxy = sandbox_.host();
            // Stock and hashes come from a reply fetched over the sandbox's service, whereas title
            // and price come from the sandbox's own item record. The credential and the host both
            // belong to the first proxy route, so they have to be changed together.
            const DetailReply reply = ItemDetailClient(config).fetchReply(id, {credential.key, credential.secret});
            XmlDocument document;
            ASSERT_TRUE(document.Load(reply.body)) << id;
            const DetailSnapshot now = detailSnapshot(document);
            ASSERT_FALSE(now.stock.empty());
            items.push_back({id, shopKey(shop().address()), info.title, info.price, now.stock, now.skuHash,
                             now.descriptionHash, (dir_ / "old.csv").string(), 1700000000});
        }
        // The opening is local to this helper, so it goes out of scope before a test starts the
        // executable on the same home. The open also creates the store when the home has none, as
        // in RefusalsAndFailures.
        StoreOpening opening = Store::open(home_);
        ASSERT_NE(opening.store, nullptr) << opening.status.message;
        ASSERT_TRUE(Catalogue(*opening.store).record(items));
    }

    CliResult run(std::vector<std::string> args)
    {
        // The home option goes in front of the command name, so cases can be written as they
        // follow it. The arguments are taken by value because of this insertion.
        args.insert(args.begin(), {"--home", home_.string()});
        return test::runCli(dir_, args);
    }

    // The report's CSV rows by kind; every row has five fields.
    KindIds csvKinds(const std::string& csv)
    {
        // Sets drop repeated rows, so this helper alone would not notice an item reported twice
        // under one kind; the first test counts line ends for that. A kind without rows gets no
        // key in the result.
        const test::CsvReadResult read = test::readCsvStrict(csv);
        EXPECT_EQ(read.error, "");
        KindIds kinds;
        // Returning here keeps records[0] below from being read on an empty result. ADD_FAILURE
        // with a return stands in for ASSERT, which cannot be used in a function that returns a
        // value.
        if (read.records.empty()) {
            ADD_FAILURE() << "no header";
            return kinds;
        }
        EXPECT_EQ(read.records[0][0], "类型");
        for (std::size_t i = 1; i < read.records.size(); ++i) {
            const test::CsvRecord& record = read.records[i];
            EXPECT_EQ(record.size(), 5u);
            // A row of the wrong width has already failed the test; skipping it keeps record[1]
            // within bounds.
            if (record.size() == 5) {
                kinds[record[0]].insert(record[1]);
            }
        }
        return kinds;
    }

    std::set<std::string> ids(const std::vector<std::string>& list) { return {list.begin(), list.end()}; }
    std::set<std::string> ids(const std::vector<sandbox::ShopChangeSet::Change>& list)
    {
        std::set<std::string> out;
        for (const auto& change : list) {
            out.insert(change.itemId);
        }
        return out;
    }

    std::vector<std::string> listIds(const fs::path& file)
    {
        // Takes the text between the first and second "||". For "Cup||42||9.90||address", a is 3,
        // the next separator is found at 7, and substr(5, 7 - 3 - 2) gives "42". Titles must
        // therefore hold no "||". The CR that getline leaves stays at the end of the address and
        // does no harm. A vector is returned so that callers can still see duplicates.
        std::vector<std::string> out;
        std::istringstream in(readFile(file));
        for (std::string line; std::getline(in, line);) {
            const std::size_t a = line.find("||");
            out.push_back(line.substr(a + 2, line.find("||", a + 2) - a - 2));
        }
        return out;
    }

    // Declaration order matters: dir_ is initialised from scratch_.path(), so scratch_ has to be
    // constructed before it.
    test::ScratchFolder scratch_{"changes"};
    const fs::path dir_ = scratch_.path();
    fs::path home_;
    sandbox::Sandbox sandbox_;
};

}  // namespace

TEST_F(ChangesCli, TheReportHoldsExactlyTheShopsChanges)
{
    packageTheShop();
    // The owner's first visit lists the shop; the second sees it changed.
    const CliResult collect = run({"collect", "--shop", shop().address(), "--list", (dir_ / "first.txt").string()});
    ASSERT_EQ(collect.status, 0) << collect.err;
    const fs::path report = dir_ / "报告.csv";
    const CliResult result = run({"changes", "--shop", shop().address(), "--report", report.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    // Confirms that the visits themselves moved the shop on. Without this, a shop that had not
    // changed would only show up as a confusing mismatch in the sets below.
    EXPECT_EQ(sandbox_.shopGeneration(shop().number), 1);

    const std::string csv = readFile(report);
    const KindIds expected = {{"新宝贝", ids(changes().added)},
                              {"价格变化", ids(changes().priceChanged)},
                              {"已下架", ids(changes().removed)}};
    EXPECT_EQ(csvKinds(csv), expected);
    // Old and new prices, GBK titles in quotes, CR LF line ends only.
    for (const auto& change : changes().priceChanged) {
        const std::string title = sandbox_.findItem(change.itemId)->title;
        // The searched text starts with the kind and ends with CR LF, so it pins the whole row: a
        // change from 5.00 to 6.00 must appear as kind, id, "title", "5.00", "6.00" and nothing
        // after it. The title is inserted as it is, so it must not contain a double quote.
        EXPECT_NE(csv.find("价格变化," + change.itemId + ",\"" + title + "\",\"" + change.before + "\",\"" +
                           change.after + "\"\r\n"),
                  std::string::npos)
            << change.itemId;
    }
    EXPECT_EQ(test::count(csv, "\n"), test::count(csv, "\r\n"));
    // One header plus one row per change: 2 added, 3 repriced and 1 removed would make 7. This
    // catches duplicate rows, which the set comparison above cannot see.
    EXPECT_EQ(test::count(csv, "\r\n"),
              1 + changes().added.size() + changes().priceChanged.size() + changes().removed.size());

    // The page: UTF-8, one table per kind holding that kind's items, texts
    // escaped, nothing fetched from elsewhere.
    const std::string html = readFile(dir_ / "报告.html");
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("src="), std::string::npos);
    EXPECT_EQ(html.find("<link"), std::string::npos);
    KindIds inTables;
    std::size_t at = 0;
    // Each heading opens a section that runs to the next heading, or to the end of the page for
    // the last one: find then returns npos, the largest value, and min turns it into html.size().
    // The kind is the text between the tag's 4 characters and the full-width bracket, converted
    // back to GBK to match the expected keys.
    while ((at = html.find("<h2>", at)) != std::string::npos) {
        const std::size_t end = html.find(gbkToUtf8("（"), at);
        const std::string kind = utf8ToGbk(html.substr(at + 4, end - at - 4));
        const std::size_t next = std::min(html.find("<h2>", at + 1), html.size());
        const std::string section = html.substr(at, next - at);
        // Creates the key even when the table has no items, so an empty table for an unexpected
        // kind makes the comparison fail as well.
        inTables[kind];
        for (std::size_t cell = 0; (cell = section.find("<td class=\"n\">", cell)) != std::string::npos;) {
            // 14 is the length of the searched cell tag. Cells of this class may hold something
            // other than ids, so only text the sandbox knows as an item is counted.
            cell += 14;
            const std::string text = section.substr(cell, section.find('<', cell) - cell);
            if (sandbox_.findItem(text) != nullptr) {
                inTables[kind].insert(text);
            }
        }
        at = next;
    }
    EXPECT_EQ(inTables, expected);
    for (const std::string& id : changes().added) {
        std::string title = gbkToUtf8(sandbox_.findItem(id)->title);
        title = replaceAll(title, "&", "&amp;");
        EXPECT_NE(html.find("<td>" + title + "</td>"), std::string::npos) << id;
    }
    // The summary on standard output.
    EXPECT_NE(result.out.find(gbkToUtf8("新宝贝：" + std::to_string(changes().added.size()) + " 个")),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(gbkToUtf8("已下架：" + std::to_string(changes().removed.size()) + " 个")),
              std::string::npos);
    // Removed items are not subtracted because they are no longer in the listing. With 30 listed,
    // 2 added and 3 repriced, 25 are unchanged. Without --details, stock and description changes
    // are not looked at, so those items count as unchanged too.
    const std::size_t unchanged = changes().listing.size() - changes().added.size() - changes().priceChanged.size();
    EXPECT_NE(result.out.find(gbkToUtf8("未变化 " + std::to_string(unchanged) + " 个")), std::string::npos)
        << result.out;
}

TEST_F(ChangesCli, AddPutsTheNewAndChangedItemsInTheList)
{
    packageTheShop();
    // Moves the shop on directly, so the first crawl of each case already sees the changed listing
    // and all three cases see the same one.
    sandbox_.setShopGeneration(shop().number, 1);
    const fs::path list = dir_ / "list.txt";
    writeFile(list, "");
    struct Case {
        const char* add;
        std::set<std::string> expected;
    };
    std::set<std::string> both = ids(changes().added);
    for (const auto& id : ids(changes().priceChanged)) {
        both.insert(id);
    }
    const Case cases[] = {
        {"new", ids(changes().added)}, {"changed", ids(changes().priceChanged)}, {"new,changed", both}};
    for (const Case& c : cases) {
        // Each case starts without a list file, so rows from the case before cannot satisfy this
        // one and the command has to create the file.
        fs::remove(list);
        const CliResult result = run({"changes", "--shop", shop().address(), "--add", c.add, "--list", list.string()});
        ASSERT_EQ(result.status, 0) << c.add << result.err;
        const std::vector<std::string> added = listIds(list);
        // The size is compared before the set because a row added twice would vanish in the set.
        EXPECT_EQ(added.size(), c.expected.size()) << c.add;
        EXPECT_EQ(ids(added), c.expected) << c.add;
    }
    // The rows are the listing's: the item page address and the new price.
    const std::string text = readFile(list);
    // The file still holds the rows of the last case, "new,changed", which is why a repriced item
    // can be looked up in it. Reordering the cases could break this.
    const auto& change = changes().priceChanged.front();
    EXPECT_NE(text.find("||" + change.after + "||"), std::string::npos) << text;
    EXPECT_NE(text.find(sandbox_.itemAddress(change.itemId)), std::string::npos);
}

TEST_F(ChangesCli, DetailsReportStockAndDescriptionChanges)
{
    packageTheShop();
    sandbox_.setShopGeneration(shop().number, 1);
    const fs::path report = dir_ / "details.csv";
    // One crawl serves both outputs: the report and the added rows are asked for together and have
    // to agree on what changed.
    const CliResult result = run({"changes", "--shop", shop().address(), "--details", "--report", report.string(),
                                  "--add", "changed", "--list", (dir_ / "list.txt").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string csv = readFile(report);
    const KindIds expected = {{"新宝贝", ids(changes().added)},
                              {"价格变化", ids(changes().priceChanged)},
                              {"已下架", ids(changes().removed)},
                              {"库存变化", ids(changes().stockChanged)},
                              {"描述或销售属性变化", ids(changes().descriptionChanged)}};
    EXPECT_EQ(csvKinds(csv), expected);
    // The subtraction is right only while no item falls under two kinds; an item with both a new
    // price and new stock would be taken off twice.
    const std::size_t unchanged = changes().listing.size() - changes().added.size() - changes().priceChanged.size() -
                                  changes().stockChanged.size() - changes().descriptionChanged.size();
    EXPECT_NE(result.out.find(gbkToUtf8("未变化 " + std::to_string(unchanged) + " 个")), std::string::npos)
        << result.out;
    for (const auto& change : changes().stockChanged) {
        EXPECT_NE(csv.find(change.itemId + ",\"" + sandbox_.findItem(change.itemId)->title + "\",\"" + change.before +
                           "\",\"" + change.after + "\"\r\n"),
                  std::string::npos)
            << change.itemId;
    }
    // With --details, "changed" covers stock and description changes as well as prices, so the
    // expected set is the union of the three. New items stay out because "new" was not asked for.
    std::set<std::string> changed = ids(changes().priceChanged);
    for (const auto* part : {&changes().stockChanged}) {
        for (const auto& change : *part) {
            changed.insert(change.itemId);
        }
    }
    for (const auto& id : changes().descriptionChanged) {
        changed.insert(id);
    }
    EXPECT_EQ(ids(listIds(dir_ / "list.txt")), changed);
}

// The owner's week as it goes: the shop collected and packaged by real
// runs (which record the catalogue), then the report with details sees
// exactly the shop's changes and nothing else: what a run records and what
// the report compares are made alike.
TEST_F(ChangesCli, AfterRealRunsTheDetailedReportHoldsExactlyTheChanges)
{
    const fs::path list = dir_ / "week.txt";
    const CliResult collect = run({"collect", "--shop", shop().address(), "--list", list.string()});
    ASSERT_EQ(collect.status, 0) << collect.err;
    const CliResult generate = run({"generate", "--list", list.string(), "--out", (dir_ / "week.csv").string()});
    // Status 0 matters here: a partly failed run ends with another status and leaves items out of
    // the catalogue, and those would then be reported as new.
    ASSERT_EQ(generate.status, 0) << generate.err;
    const CliResult result =
        run({"changes", "--shop", shop().address(), "--details", "--report", (dir_ / "week-report.csv").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    const KindIds expected = {{"新宝贝", ids(changes().added)},
                              {"价格变化", ids(changes().priceChanged)},
                              {"已下架", ids(changes().removed)},
                              {"库存变化", ids(changes().stockChanged)},
                              {"描述或销售属性变化", ids(changes().descriptionChanged)}};
    EXPECT_EQ(csvKinds(readFile(dir_ / "week-report.csv")), expected);
}

TEST_F(ChangesCli, RefusalsAndFailures)
{
    // A home that packaged nothing yet has no store: it is said and none is made.
    const CliResult noStore = run({"changes", "--shop", shop().address()});
    EXPECT_EQ(noStore.status, 1);
    EXPECT_NE(noStore.err.find(gbkToUtf8("没有数据库")), std::string::npos) << noStore.err;
    EXPECT_FALSE(fs::exists(Store::fileFor(home_)));

    packageTheShop();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;  // on standard error
    };
    const std::string address = shop().address();
    // Status 2 marks arguments refused as wrong usage, status 1 a command that was understood but
    // could not be carried out. In the kestrelo.csv case the report and the list are one path, so
    // writing the report would replace the list.
    const Case cases[] = {
        {{"changes"}, 2, "give --shop"},
        {{"changes", "--shop"}, 2, "--shop needs"},
        {{"changes", "--shop", "  "}, 2, "--shop needs"},
        {{"changes", "--shop", "http:///search.htm"}, 2, "--shop needs"},
        {{"changes", "--shop", address, "--report", (dir_ / "r.html").string()}, 2, "CSV file"},
        {{"changes", "--shop", address, "--add", "gone"}, 2, "--add takes"},
        {{"changes", "--shop", address, "--add", ""}, 2, "--add takes"},
        {{"changes", "--shop", address, "--frobnicate"}, 2, "unknown argument"},
        {{"changes", "--shop", address, "--report", (home_ / "options" / "r.csv").string()}, 2, "options"},
        {{"changes", "--shop", address, "--report", (home_ / "kestrelo.csv").string(), "--add", "new", "--list",
          (home_ / "kestrelo.csv").string()},
         2,
         "the list file"},
        // Nothing answers there: the crawl gets no listing.
        {{"changes", "--shop", "http://127.0.0.1:1/"}, 1, "没有取到店铺的宝贝列表"},
    };
    for (const Case& c : cases) {
        const CliResult result = run(c.args);
        EXPECT_EQ(result.status, c.status) << c.args.back() << "\n" << result.err;
        // The English messages are ASCII, which the conversion leaves unchanged, so one check
        // serves them and the Chinese ones alike.
        EXPECT_NE(result.err.find(gbkToUtf8(c.says)), std::string::npos) << c.args.back() << "\n" << result.err;
    }

    // A shop whose pages stop coming halfway (a verification page from its
    // fourth request on: the intake's first page and two of the crawl's)
    // leaves the listing incomplete: no report, rather than items called
    // gone that are not.
    sandbox::Knobs knobs;
    // Three requests are answered normally. One goes to the intake, so the crawl gets two pages,
    // 24 of 30 items; the other 6 would look removed if the listing were taken as complete.
    knobs.blockAfter = 3;
    knobs.blockTargets = sandbox::ShopPages;
    sandbox_.setKnobs(knobs);
    const fs::path report = dir_ / "none.csv";
    const CliResult failed = run({"changes", "--shop", address, "--report", report.string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find(gbkToUtf8("列表不完整")), std::string::npos) << failed.err;
    EXPECT_FALSE(fs::exists(report));

    // --details without credentials.
    sandbox_.setKnobs({});
    fs::remove(home_ / "options" / "credentials");
    const CliResult noCredentials = run({"changes", "--shop", address, "--details"});
    EXPECT_EQ(noCredentials.status, 1) << noCredentials.err;
}
