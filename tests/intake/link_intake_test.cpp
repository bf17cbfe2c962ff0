/*
 * Checks LinkIntake from the typed address to the rows in the list and the lines in the log, with
 * pages served from memory. A single item is read from one page; a shop or category first has its
 * search page read for the number of items and pages, and then the crawler fetches the result
 * pages. Tests usually choose an address kind, add an address, wait for the crawler to be idle,
 * and compare rows, log texts and fetch counts. Table cases in the fixture tests share one list
 * and log, so they measure from counts taken before each case. Hanging pages serve to test
 * cancelling and destruction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "fake_site.h"
#include "intake/link_intake.h"
#include "list/item_list.h"
#include "log/run_log.h"

using namespace kestrelo;
using namespace kestrelo::test;
using namespace std::chrono_literals;

namespace {

// The order of the members matters: intake is built from list, log and site, and its fetcher keeps
// a pointer to site. Declared last, it is destroyed first, while all three still exist. Each test
// gets a fresh fixture.
struct IntakeFixture : ::testing::Test {
    ItemList list;
    RunLog log;
    FakeSite site;
    LinkIntake intake{list, log, ServiceConfig{}, site.fetcher()};

    std::vector<std::string> texts() const { return logTexts(log.lines()); }

    // Waits twice: addToListAndWait returns as soon as a crawl has started, and only waitUntilIdle
    // makes the rows and the closing log line complete. The result tells how the address was
    // taken, not how the crawl ended.
    IntakeResult add(AddressKind kind, const std::string& address)
    {
        intake.setAddressKind(kind);
        const IntakeResult result = intake.addToListAndWait(address);
        intake.crawler().waitUntilIdle();
        return result;
    }
};

// The text a shop's search page needs: the number of items inside the span, then the page
// information exactly as given, so that tests can pass malformed forms. The blanks around the
// number do not reach the log, where "3" gives "共搜索到：3 个商品".
std::string searchPage(const std::string& found, const std::string& pageInfo)
{
    return "<html>共搜索到<span> " + found + " </span>个符合条件的商品。" + pageInfo + "</html>";
}

}  // namespace

// A change of kind replaces the box's text with that kind's hint. No kind and SingleItem share a
// hint but differ in their label.
TEST_F(IntakeFixture, AddressKindSetsLabelAndHint)
{
    EXPECT_EQ(intake.addressKind(), AddressKind::None);
    EXPECT_EQ(intake.addressLabel(), "商品地址：");
    EXPECT_EQ(intake.addressText(), "请输入宝贝地址");

    intake.setAddressKind(AddressKind::Category);
    EXPECT_EQ(intake.addressLabel(), "列表地址：");
    EXPECT_EQ(intake.addressText(), "请输入列表地址");
    intake.setAddressKind(AddressKind::SingleItem);
    EXPECT_EQ(intake.addressLabel(), "宝贝地址：");
    EXPECT_EQ(intake.addressText(), "请输入宝贝地址");
    // The same kind again leaves the box alone.
    intake.setAddressText("http://typed");
    intake.setAddressKind(AddressKind::SingleItem);
    EXPECT_EQ(intake.addressText(), "http://typed");
    intake.setAddressKind(AddressKind::Shop);
    EXPECT_EQ(intake.addressLabel(), "店铺地址：");
    EXPECT_EQ(intake.addressText(), "请输入店铺地址");
    EXPECT_EQ(LinkIntake::modeText(AddressKind::Shop), "店铺");
    EXPECT_EQ(LinkIntake::modeText(AddressKind::SingleItem), "单品");
    EXPECT_EQ(LinkIntake::modeText(AddressKind::Category), "列表");
    EXPECT_EQ(LinkIntake::modeText(AddressKind::None), "");
}

// clearHint empties the box only when the text is exactly one of the three hints, whatever the
// kind, here none at all. One trailing space already makes it the user's own text.
TEST_F(IntakeFixture, HintRules)
{
    struct Case {
        std::string box;
        std::string afterClear;
    };
    const Case cases[] = {
        {"请输入宝贝地址", ""},   {"请输入列表地址", ""},
        {"请输入店铺地址", ""},   {"请输入宝贝地址 ", "请输入宝贝地址 "},
        {"http://x", "http://x"},
    };
    for (const Case& c : cases) {
        intake.setAddressText(c.box);
        intake.clearHint();
        EXPECT_EQ(intake.addressText(), c.afterClear);
    }
    // No kind yet: an empty box stays empty.
    intake.setAddressText("");
    intake.restoreHint();
    EXPECT_EQ(intake.addressText(), "");
    intake.setAddressKind(AddressKind::SingleItem);
    intake.setAddressText("");
    intake.restoreHint();
    EXPECT_EQ(intake.addressText(), "请输入宝贝地址");
    // Blanks are not an empty box, so restoreHint leaves them alone.
    intake.setAddressText("  ");
    intake.restoreHint();
    EXPECT_EQ(intake.addressText(), "  ");
}

// The four id markers are tried in a fixed order, not in the order they stand in the page: in
// "first beats fourth" the J_itemId field comes earlier, yet 111 is taken. A blank value falls
// through to the next marker, while a value with blanks around it is kept uncut. Without both an
// id and a title that is not blank, the item is rejected.
TEST_F(IntakeFixture, SingleItemIdMarkersInOrderAndBothTitleForms)
{
    struct Case {
        const char* what;
        std::string page;
        bool added;
        std::string name;
        std::string id;
    };
    const std::string title = "<title>连衣裙 - 淘宝网</title>";
    const Case cases[] = {
        {"first form", title + "itemId:\"111\",", true, "连衣裙 - 淘宝网", "111"},
        {"second form", title + "itemId:'222',", true, "连衣裙 - 淘宝网", "222"},
        {"third form", title + "<input id=\"item_id\" value=\"333\"/>", true, "连衣裙 - 淘宝网", "333"},
        {"fourth form", title + "<input id=\"J_itemId\" value='444'/>", true, "连衣裙 - 淘宝网", "444"},
        {"first beats fourth", title + "<input id=\"J_itemId\" value='444'/> itemId:\"111\",", true, "连衣裙 - 淘宝网",
         "111"},
        {"a blank first form gives way to the next", title + "itemId:\"  \", itemId:'222',", true, "连衣裙 - 淘宝网",
         "222"},
        {"id kept as cut out", title + "itemId:\" 55 \",", true, "连衣裙 - 淘宝网", " 55 "},
        {"title in capitals", "<TITLE> Big </TITLE>ITEMID:\"9\",", true, " Big ", "9"},
        {"title with a space in its tag", "<title >Spaced</title>itemId:\"8\",", true, "Spaced", "8"},
        {"entities in the title", "<title>A&amp;B &lt;新&gt; &#26032;&#x65B0;</title>itemId:\"12\",", true,
         "A&B <新> 新新", "12"},
        {"no id", title, false, "", ""},
        {"no title", "itemId:\"7\",", false, "", ""},
        {"blank title", "<title> \xA1\xA1 </title>itemId:\"7\",", false, "", ""},
        {"empty page", "", false, "", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own address, ending in id=1 to id=14, so no case reads another's
        // page. This number is not the id expected in the row, which comes from the page.
        const std::string address = "http://item.example/item.htm?id=" + std::to_string(++n);
        site.setPage(address, c.page);
        // Also the index of the row to be added: with 2 rows present, the new one is row 2.
        const int before = list.rowCount();
        const std::size_t logBefore = log.lines().size();
        EXPECT_EQ(add(AddressKind::SingleItem, address), c.added ? IntakeResult::ItemAdded : IntakeResult::Rejected)
            << c.what;
        if (c.added) {
            ASSERT_EQ(list.rowCount(), before + 1) << c.what;
            // The price stays empty for a single item, even in a complete row.
            EXPECT_EQ(list.row(before), (ItemRow{c.name, "", address, c.id})) << c.what;
            // Success is silent; only a rejection writes a line.
            EXPECT_EQ(log.lines().size(), logBefore) << c.what;
        } else {
            EXPECT_EQ(list.rowCount(), before) << c.what;
            ASSERT_EQ(log.lines().size(), logBefore + 1) << c.what;
            EXPECT_EQ(texts().back(), "  地址输入不正确，未识别到宝贝！") << c.what;
        }
    }
}

TEST_F(IntakeFixture, BlankAddressOrNoModeDoesNothing)
{
    EXPECT_EQ(intake.addToListAndWait("http://shop.example/"), IntakeResult::Nothing);  // no mode yet
    // The bytes \xA1\xA1 count as blank just as spaces do, so nothing is left of this address. No
    // request is made and no line is logged.
    EXPECT_EQ(add(AddressKind::Shop, "  \xA1\xA1 "), IntakeResult::Nothing);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(site.fetched().empty());
}

TEST_F(IntakeFixture, ShopAddressRules)
{
    // The search page announces 3 items on 1 page, which makes the crawler fetch just pageNum=1
    // with ids 1 to 3.
    site.setPage("http://shop.example/search.htm?search=y", searchPage("3", "<span class=\"page-info\">1/1</span>"));
    site.setPage("http://shop.example/search.htm?&pageNum=1", resultPage(1, 3));
    struct Case {
        std::string address;
        bool accepted;
    };
    const Case cases[] = {
        {"http://item.taobao.com/", false},     // the item-page host
        {"https://detail.tmall.com/x", false},  // the mall's item-page host
        {"http:// /", false},                   // blank host
        {"ftp://shop.example/", false},         // another scheme
        {"http://shop.example/", true},
        {" http://shop.example/shop/view.htm", true},
        // As browsers give them: the address is normalised first.
        {"shop.example/", true},
        {"http://shop.example", true},
        {"https://shop.example/", true},
        {"\tHTTPS://shop.example \xA1\xA1\r\n", true},
        {"shop.example?spm=1", true},
    };
    for (const Case& c : cases) {
        // The log grows from case to case, so lines[before] is the first line this address caused.
        const std::size_t before = log.lines().size();
        const IntakeResult result = add(AddressKind::Shop, c.address);
        const std::vector<std::string> lines = texts();
        if (!c.accepted) {
            EXPECT_EQ(result, IntakeResult::Rejected) << c.address;
            ASSERT_EQ(lines.size(), before + 1) << c.address;
            EXPECT_EQ(lines.back(), "  店铺地址输入不正确，未识别到宝贝！");
        } else {
            EXPECT_EQ(result, IntakeResult::CrawlStarted) << c.address;
            EXPECT_EQ(lines[before], "  共搜索到：3 个商品");
            EXPECT_EQ(lines[before + 1], "  宝贝页码从第 1 页到第  1  页下载，总页码数是 1 页！");
            // The closing line gives the size of the whole list, not of this crawl: 3 after the
            // first accepted address, 6 after the second.
            EXPECT_EQ(lines.back(), "  宝贝下载完成 【共提取了：  " + std::to_string(list.rowCount()) + "  个宝贝】");
        }
    }
    // Seven accepted forms with 3 items each give 21 rows. The same three ids come back every
    // time, so the list keeps repeats.
    EXPECT_EQ(list.rowCount(), 7 * 3);
    EXPECT_EQ(intake.crawler().job().host, "shop.example");
    // Every accepted form fetched the same search page, over http as before.
    EXPECT_EQ(site.fetchCount("http://shop.example/search.htm?search=y"), 7);
}

// Trims blanks, turns https into http, supplies a missing scheme, and puts a "/" after a bare
// host, also before "?" or "#". The host keeps its letter case. Another scheme passes through
// unchanged, for the shop rules to reject, and a blank address becomes empty.
TEST(LinkIntakeAddress, ShopAndCategoryAddressesAreNormalised)
{
    struct Case {
        std::string typed;
        std::string read;
    };
    const Case cases[] = {
        {"http://shop.example/", "http://shop.example/"},
        {"https://shop.example/", "http://shop.example/"},
        {"HTTPS://Shop.Example", "http://Shop.Example/"},
        {"  shop.example  ", "http://shop.example/"},
        {"\xA1\xA1shop.example\xA1\xA1", "http://shop.example/"},
        {"shop.example?x=1", "http://shop.example/?x=1"},
        {"https://c.example/search.htm?scid=5", "http://c.example/search.htm?scid=5"},
        {"http://c.example#top", "http://c.example/#top"},
        {"ftp://shop.example", "ftp://shop.example"},
        {" \t ", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LinkIntake::normalisedAddress(c.typed), c.read) << c.typed;
    }
}

TEST_F(IntakeFixture, ACategoryAddressOverHttpsIsReadAndFetchedOverHttp)
{
    const std::string address = "http://c.example/search.htm?search=y&scid=88&orderType=x";
    site.setPage(address, searchPage("4", "<span class=\"page-info\">1/1</span>"));
    // The result pages are not asked for at the typed address: only its scid value, 88, is carried
    // over into a new query with its own order type.
    site.setPage("http://c.example/search.htm?&search=y&scid=88&viewType=grid&orderType=_hotsell&pageNum=1",
                 resultPage(10, 4));
    EXPECT_EQ(add(AddressKind::Category, " https://c.example/search.htm?search=y&scid=88&orderType=x "),
              IntakeResult::CrawlStarted);
    EXPECT_EQ(intake.crawler().job().queryKind, CategoryQuery::ByScid);
    EXPECT_EQ(intake.crawler().job().queryPart, "88");
    EXPECT_EQ(site.fetchCount(address), 1);
    EXPECT_EQ(list.rowCount(), 4);
}

// A shop that does not answer within the request time-out is reported as
// a time-out before the wrong-address line; a quick empty answer is not.
TEST(LinkIntakeTimeOut, AHungShopIsReportedAsATimeOut)
{
    for (const bool hangs : {true, false}) {
        ItemList list;
        RunLog log;
        ServiceConfig config;
        // The fetcher below knows nothing of this limit and reports no failure. It sleeps for one
        // second and returns an empty page, so the intake has to tell a time-out from a quick
        // empty answer by the time that passed.
        config.requestTimeoutSeconds = 1;
        LinkIntake intake(list, log, config, [hangs](const std::string&, const AbortToken&) {
            if (hangs) {
                std::this_thread::sleep_for(1s);
            }
            return std::string();
        });
        intake.setAddressKind(AddressKind::Shop);
        intake.addToListAndWait("http://hung.example/");
        intake.crawler().waitUntilIdle();
        const std::vector<std::string> lines = logTexts(log.lines());
        ASSERT_FALSE(lines.empty());
        if (hangs) {
            // The time-out line is followed by at least one more, but the wrong-address line must
            // not be among them.
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[0], "  店铺页面 http://hung.example/search.htm?search=y 等待 1 秒后超时，没有回复");
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "  店铺地址输入不正确，未识别到宝贝！"), 0);
        } else {
            EXPECT_EQ(lines[0], "  店铺地址输入不正确，未识别到宝贝！");
        }
    }
}

// A page that did not come says why (the time-out or the size cap the
// requester named), never that the address was wrong.
TEST(LinkIntakeFetchFailure, NamesTheTimeOutOrTheCap)
{
    struct Case {
        AddressKind kind;
        std::string address;
        FetchedPage page;
        std::string line;
    };
    FetchedPage late;
    late.failure = "等待 5 秒后超时";
    // This flag, not the failure text, adds "，没有回复" to the logged line. The page over the cap
    // leaves it unset and is logged without those words.
    late.timedOut = true;
    FetchedPage large;
    large.failure = "回复超过 1 MB 的上限，已放弃";
    // Each kind names its page differently in the log: 宝贝页面, 店铺页面 or 分类页面. The address logged is
    // the one fetched, so a shop shows its search page and not what was typed.
    const std::vector<Case> cases = {
        {AddressKind::SingleItem, "http://item.example/item.htm?id=1", late,
         "  宝贝页面 http://item.example/item.htm?id=1 等待 5 秒后超时，没有回复"},
        {AddressKind::SingleItem, "http://item.example/item.htm?id=1", large,
         "  宝贝页面 http://item.example/item.htm?id=1 回复超过 1 MB 的上限，已放弃"},
        {AddressKind::Shop, "http://shop.example/", late,
         "  店铺页面 http://shop.example/search.htm?search=y 等待 5 秒后超时，没有回复"},
        {AddressKind::Shop, "http://shop.example/", large,
         "  店铺页面 http://shop.example/search.htm?search=y 回复超过 1 MB 的上限，已放弃"},
        {AddressKind::Category, "http://shop.example/category-7.htm", large,
         "  分类页面 http://shop.example/category-7.htm 回复超过 1 MB 的上限，已放弃"},
    };
    for (const Case& c : cases) {
        ItemList list;
        RunLog log;
        // The fetcher holds a reference to the case, which is an element of the vector and
        // outlives this intake.
        LinkIntake intake(list, log, ServiceConfig{}, [&c](const std::string&, const AbortToken&) { return c.page; });
        intake.setAddressKind(c.kind);
        intake.addToListAndWait(c.address);
        intake.crawler().waitUntilIdle();
        const std::vector<std::string> lines = logTexts(log.lines());
        ASSERT_FALSE(lines.empty()) << c.address;
        EXPECT_EQ(lines[0], c.line);
        // Searches for the part that the item, shop and category messages have in common, so none
        // of the three can slip in after the first line.
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find("地址输入不正确"), std::string::npos) << line;
        }
        EXPECT_EQ(list.rowCount(), 0);
    }
}

TEST_F(IntakeFixture, ShopWithAnEmptySearchPageEndsWithTheNoItemsLine)
{
    // No page is set for this host, so the site returns an empty body with no failure. That is
    // read as a page without a count, which leaves the number in the second line blank.
    EXPECT_EQ(add(AddressKind::Shop, "http://gone.example/"), IntakeResult::NoItems);
    EXPECT_EQ(texts(), (std::vector<std::string>{"  店铺地址输入不正确，未识别到宝贝！", "  共搜索到： 个商品",
                                                 "  该店铺未识别到宝贝！"}));
}

// The number after the "/" is the page count. The page-info span wins over the ui-page-s-len form:
// with 1/1 and 1/9 both present, 1 page is taken. A missing "/", a zero or text in place of the
// number means no crawl.
TEST_F(IntakeFixture, PageInfoForms)
{
    struct Case {
        std::string info;
        int pages;  // 0: no crawl
    };
    const Case cases[] = {
        {"<span class=\"page-info\">1/12</span>", 12},
        {"<b class=\"ui-page-s-len\">2/4</b>", 4},
        {"<span class=\"page-info\">1/1</span><b class=\"ui-page-s-len\">1/9</b>", 1},
        {"<span class=\"page-info\">12</span>", 0},  // no "/"
        {"<span class=\"page-info\">1/0</span>", 0},
        {"<span class=\"page-info\">1/abc</span>", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        // Replaces the page of the case before, as all cases use one address. No result pages are
        // set, so a started crawl meets only empty ones; the test looks at what was planned, not
        // at rows.
        site.setPage("http://p.example/search.htm?search=y", searchPage("5", c.info));
        const std::size_t before = log.lines().size();
        const IntakeResult result = add(AddressKind::Shop, "http://p.example/");
        const std::vector<std::string> lines = texts();
        if (c.pages == 0) {
            EXPECT_EQ(result, IntakeResult::NoItems) << c.info;
            EXPECT_EQ(lines.back(), "  该店铺未识别到宝贝！");
            // Just two lines: the number of items found, then the no-items line.
            EXPECT_EQ(lines.size(), before + 2);
        } else {
            EXPECT_EQ(result, IntakeResult::CrawlStarted) << c.info;
            const std::string n = std::to_string(c.pages);
            EXPECT_EQ(lines[before + 1], "  宝贝页码从第 1 页到第  " + n + "  页下载，总页码数是 " + n + " 页！");
            EXPECT_EQ(intake.crawler().job().totalPages, c.pages);
            EXPECT_EQ(intake.crawler().job().pagesTaken, c.pages);
        }
    }
}

// The value is what stands between the marker and the next "&", so "scid=5" at the very end is
// recognised as ByScid but yields an empty part. catId wins over scid, and category-12.htm yields
// 12. When that form also carries a scid, the whole address is used as the query instead.
TEST_F(IntakeFixture, CategoryClassification)
{
    struct Case {
        std::string address;
        CategoryQuery kind;
        std::string part;
    };
    const std::string h = "http://c.example/";
    const Case cases[] = {
        {h + "search.htm?scid=5", CategoryQuery::ByScid, ""},
        {h + "search.htm?search=y&scid=5&x=1", CategoryQuery::ByScid, "5"},
        {h + "search.htm?search=y&catId=7&x=1", CategoryQuery::ByCatId, "7"},
        {h + "search.htm?search=y&scid=5&catId=7&x=1", CategoryQuery::ByCatId, "7"},
        {h + "category-12.htm?search=y", CategoryQuery::ByCatId, "12"},
        {h + "category-12.htm?search=y&scid=3&x", CategoryQuery::ByAddress, h + "category-12.htm?search=y&scid=3&x"},
        {h + "search.htm?searcy_type=item&s=1", CategoryQuery::ByAddress, h + "search.htm?searcy_type=item&s=1"},
        {h + "categoryp-3.htm", CategoryQuery::ByAddress, h + "categoryp-3.htm"},
        {h + "search.htm?search=y&SCID=5&x", CategoryQuery::NoQuery, ""},  // letter case counts
        {h + "search.htm?search=y&scid=5", CategoryQuery::ByScid, ""},     // no "&" after the value
    };
    for (const Case& c : cases) {
        const std::size_t before = log.lines().size();
        const IntakeResult result = add(AddressKind::Category, c.address);
        // The job is filled in before the address is judged, so kind and part can be read even for
        // a rejected one.
        EXPECT_EQ(intake.crawler().job().queryKind, c.kind) << c.address;
        EXPECT_EQ(intake.crawler().job().queryPart, c.part) << c.address;
        if (c.part.empty()) {
            EXPECT_EQ(result, IntakeResult::Rejected) << c.address;
            EXPECT_EQ(texts().back(), "  分类地址输入不正确，未识别到宝贝！");
            EXPECT_EQ(log.lines().size(), before + 1);
            // An empty part is turned down before anything is requested.
            EXPECT_EQ(site.fetchCount(c.address), 0);
        } else {
            EXPECT_EQ(site.fetchCount(c.address), 1) << c.address;
            // The site has no page for these addresses, so the search page comes back empty. For a
            // category that line ends in an extra "1", unlike the one for a shop.
            EXPECT_EQ(texts()[before], "  店铺地址输入不正确，未识别到宝贝！1");
            EXPECT_EQ(texts().back(), "  该分类未识别到宝贝！");
        }
    }
}

TEST_F(IntakeFixture, CategoryCrawlReadsTheCategoryPages)
{
    const std::string address = "http://c.example/search.htm?search=y&scid=88&orderType=x";
    site.setPage(address, searchPage("8", "<span class=\"page-info\">1/2</span>"));
    for (int p = 1; p <= 2; ++p) {
        site.setPage("http://c.example/search.htm?&search=y&scid=88&viewType=grid&orderType=_hotsell&pageNum=" +
                         std::to_string(p),
                     resultPage(p * 10, 4));
    }
    EXPECT_EQ(add(AddressKind::Category, address), IntakeResult::CrawlStarted);
    EXPECT_EQ(list.rowCount(), 8);
    EXPECT_EQ(intake.crawler().job().host, "c.example");
    EXPECT_EQ(texts().front(), "  共搜索到：8 个商品");
}

TEST_F(IntakeFixture, RequestsRunOffTheCallersThreadAndCanBeCancelled)
{
    site.hangOn("slow.example");
    intake.setAddressKind(AddressKind::SingleItem);
    // The callbacks use these by reference from another thread. Waiting on both futures below
    // makes sure that neither callback is still to come when the test ends.
    std::promise<IntakeResult> first, second;
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    intake.addToList("http://slow.example/item.htm?id=1", [&](IntakeResult r) {
        // Written before set_value and read only after get() has returned, so the promise orders
        // the two accesses and no lock is needed.
        ranOn = std::this_thread::get_id();
        first.set_value(r);
    });
    // Waits behind the first request. The single fetch counted below shows that it was cancelled
    // without ever reaching the site.
    intake.addToList("http://slow.example/item.htm?id=2", [&](IntakeResult r) { second.set_value(r); });
    // The caller is free while the request hangs.
    while (site.fetched().empty()) {
        // Cancelling before the first fetch has begun would not test a request under way, so this
        // waits until the site has seen it.
        std::this_thread::sleep_for(1ms);
    }
    intake.cancel();
    EXPECT_EQ(first.get_future().get(), IntakeResult::Cancelled);
    EXPECT_EQ(second.get_future().get(), IntakeResult::Cancelled);
    EXPECT_NE(ranOn, caller);
    EXPECT_EQ(site.fetched().size(), 1u);
    // A cancelled request is not reported as a wrong address or a time-out.
    EXPECT_TRUE(log.lines().empty());

    // Later calls work again.
    site.hangOn("");
    // An empty hang text matches no address, so this page is answered at once. The kind is still
    // SingleItem from above.
    site.setPage("http://fast.example/i", "<title>t</title>itemId:\"1\",");
    EXPECT_EQ(intake.addToListAndWait("http://fast.example/i"), IntakeResult::ItemAdded);
}

TEST(LinkIntakeLifetime, DestroyingTheIntakeStopsACrawlUnderWay)
{
    ItemList list;
    RunLog log;
    FakeSite site;
    site.setPage("http://s.example/search.htm?search=y", searchPage("9", "<span class=\"page-info\">1/50</span>"));
    // Holds back the result pages only. The search page has no pageNum in its address, so the
    // crawl of 50 pages can start.
    site.hangOn("pageNum=");
    {
        LinkIntake intake(list, log, ServiceConfig{}, site.fetcher());
        intake.setAddressKind(AddressKind::Shop);
        EXPECT_EQ(intake.addToListAndWait("http://s.example/"), IntakeResult::CrawlStarted);
        // Six fetches are the search page and five result pages, which are all hanging at the same
        // time.
        while (site.fetched().size() < 6) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(intake.crawler().running());
    }
    // Leaving the block destroyed the intake, which had to abort the five hanging fetches, as they
    // would otherwise wait for an hour. The count is still 6, so no further page of the 50 was
    // asked for. The site is declared outside the block because the fetcher uses it until then.
    EXPECT_EQ(site.fetched().size(), 6u);
}
