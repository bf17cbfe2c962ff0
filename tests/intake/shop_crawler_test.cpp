/*
 * Runs ShopCrawler against a FakeSite that is handed its pages by the test and can delay or hang
 * fetches, and checks what the crawl leaves in the item list, the run log and the progress counts.
 * A test sets the address kind, job, hooks and observers first, then calls start, which returns
 * while the crawl's threads work. Final results are read after the wait or the cancel has
 * returned. Observers and hooks can be called from those threads, so what they record is kept
 * under a mutex.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "fake_site.h"
#include "intake/shop_crawler.h"
#include "list/item_list.h"
#include "log/run_log.h"

using namespace kestrelo;
using namespace kestrelo::test;
using namespace std::chrono_literals;

namespace {

// Must equal the address that pageAddress builds for a Shop crawl, character for character, "?&"
// included: the site looks up pages and counts fetches by it.
std::string shopPage(const std::string& host, int page)
{
    return "http://" + host + "/search.htm?&pageNum=" + std::to_string(page);
}

int countContaining(const std::vector<std::string>& texts, const std::string& part)
{
    return static_cast<int>(std::count_if(texts.begin(), texts.end(),
                                          [&](const std::string& t) { return t.find(part) != std::string::npos; }));
}

// The crawler is declared last because it is built from the list, the log and the site; being
// destroyed first, it is gone before they are.
struct CrawlFixture : ::testing::Test {
    ItemList list;
    RunLog log;
    FakeSite site;
    ShopCrawler crawler{list, log, site.fetcher(), "item.taobao.com"};

    void startShop(const std::string& host, int pages)
    {
        crawler.setAddressKind(AddressKind::Shop);
        crawler.editJob([&](CrawlJob& job) {
            job.queryKind = CategoryQuery::NoQuery;
            job.host = host;
        });
        crawler.start(pages);
    }
};

}  // namespace

TEST(ShopCrawlerAddress, PageAddressPerKindAndQuery)
{
    CrawlJob job;
    job.host = "shop1.example";
    job.queryPart = "77";
    struct Case {
        AddressKind kind;
        CategoryQuery query;
        std::string expected;
    };
    // A Shop address leaves out the query even when one is set. An empty address is the answer for
    // a single item, for no kind at all and for a category without a query.
    const Case cases[] = {
        {AddressKind::Shop, CategoryQuery::ByScid, "http://shop1.example/search.htm?&pageNum=3"},
        {AddressKind::Category, CategoryQuery::ByScid,
         "http://shop1.example/search.htm?&search=y&scid=77&viewType=grid&orderType=_hotsell&pageNum=3"},
        {AddressKind::Category, CategoryQuery::ByCatId,
         "http://shop1.example/search.htm?&search=y&catId=77&viewType=grid&orderType=_hotsell&pageNum=3"},
        {AddressKind::Category, CategoryQuery::NoQuery, ""},
        {AddressKind::SingleItem, CategoryQuery::ByScid, ""},
        {AddressKind::None, CategoryQuery::NoQuery, ""},
    };
    for (const Case& c : cases) {
        job.queryKind = c.query;
        EXPECT_EQ(ShopCrawler::pageAddress(c.kind, job, 3), c.expected);
    }
    job.queryKind = CategoryQuery::ByAddress;
    job.queryPart = "http://shop1.example/category-5.htm?search=y&scid=1";
    EXPECT_EQ(ShopCrawler::pageAddress(AddressKind::Category, job, 2),
              "http://shop1.example/category-5.htm?search=y&scid=1&pageNum=2");
}

TEST_F(CrawlFixture, OnePageIsReadOnceAndClosedOnce)
{
    site.setPage(shopPage("s.example", 1), resultPage(100, 3));
    startShop("s.example", 1);
    crawler.waitUntilIdle();
    EXPECT_EQ(site.fetchCount(shopPage("s.example", 1)), 1);
    ASSERT_EQ(list.rowCount(), 3);
    EXPECT_EQ(list.row(0), (ItemRow{"item 100", "100.00", "http://item.taobao.com/item.htm?id=100", "100"}));
    const std::vector<std::string> texts = logTexts(log.lines());
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_TRUE(texts[0].starts_with("  线程：")) << texts[0];
    EXPECT_TRUE(texts[0].ends_with("  正在读取宝贝列表 第：  1 /1 页"));
    EXPECT_TRUE(texts[1].ends_with("  读取成功，成功提取了：  3  个宝贝"));
    EXPECT_EQ(texts[2], "  宝贝下载完成 【共提取了：  3  个宝贝】");
    // What precedes the message is the thread's label. It must be the same in both lines, as one
    // thread takes a page from fetch to result.
    EXPECT_EQ(texts[0].substr(0, texts[0].find("  正在")), texts[1].substr(0, texts[1].find("  读取")));
}

TEST_F(CrawlFixture, TwelvePagesOnFiveThreadsAreEachReadOnce)
{
    // Page p holds the ids from p*100 to p*100+3. The ranges do not overlap, so 48 distinct ids in
    // 48 rows mean that no page was lost or listed twice.
    for (int p = 1; p <= 12; ++p) {
        site.setPage(shopPage("s.example", p), resultPage(p * 100, 4));
    }
    site.setDelay(5ms);
    startShop("s.example", 12);
    crawler.waitUntilIdle();
    for (int p = 1; p <= 12; ++p) {
        EXPECT_EQ(site.fetchCount(shopPage("s.example", p)), 1) << p;
    }
    EXPECT_EQ(site.fetched().size(), 12u);
    ASSERT_EQ(list.rowCount(), 48);
    std::set<std::string> ids;
    for (const ItemRow& row : list.rows()) {
        ids.insert(row.itemId);
    }
    EXPECT_EQ(ids.size(), 48u);

    const std::vector<std::string> texts = logTexts(log.lines());
    EXPECT_EQ(countContaining(texts, "正在读取宝贝列表"), 12);
    EXPECT_EQ(countContaining(texts, "读取成功"), 12);
    // Each of the five threads may write a closing line as it runs out of pages, so the count can
    // vary between runs. The last line has to carry the full total, 48.
    const int closing = countContaining(texts, "宝贝下载完成");
    EXPECT_GE(closing, 1);
    EXPECT_LE(closing, 5);
    EXPECT_EQ(texts.back(), "  宝贝下载完成 【共提取了：  48  个宝贝】");
    std::set<std::string> threads;
    for (const std::string& t : texts) {
        if (t.starts_with("  线程：")) {
            threads.insert(t.substr(0, t.find("  ", 2)));
        }
    }
    EXPECT_LE(threads.size(), 5u);
    for (const std::string& t : threads) {
        const int n = std::stoi(t.substr(std::string("  线程：").size()));
        EXPECT_TRUE(n >= 1 && n <= 5) << n;
    }
}

TEST_F(CrawlFixture, AFailedFetchStillLogsBothLines)
{
    startShop("missing.example", 2);
    crawler.waitUntilIdle();
    const std::vector<std::string> texts = logTexts(log.lines());
    EXPECT_EQ(countContaining(texts, "正在读取宝贝列表"), 2);
    // A page that fails without a pushBack reason is logged as read, with 0 items. A refusal,
    // tested further down, is treated differently: it is retried and in the end reported as not
    // fetched.
    EXPECT_EQ(countContaining(texts, "读取成功，成功提取了：  0  个宝贝"), 2);
    EXPECT_EQ(list.rowCount(), 0);
}

TEST_F(CrawlFixture, SingleItemModeTakesPagesWithoutFetching)
{
    crawler.editJob([](CrawlJob& job) { job.host = "s.example"; });
    // pageAddress gives an empty address for this kind, so there is nothing to fetch; the pages
    // are still counted off, with one reading line for each.
    crawler.setAddressKind(AddressKind::SingleItem);
    crawler.start(3);
    crawler.waitUntilIdle();
    EXPECT_TRUE(site.fetched().empty());
    EXPECT_EQ(countContaining(logTexts(log.lines()), "正在读取宝贝列表"), 3);
}

TEST_F(CrawlFixture, ASecondCrawlResetsTheJobAndEveryPageIsReadOnce)
{
    for (int p = 1; p <= 20; ++p) {
        site.setPage(shopPage("a.example", p), resultPage(p * 100, 1));
    }
    for (int p = 1; p <= 10; ++p) {
        site.setPage(shopPage("b.example", p), resultPage(p * 1000, 1));
    }
    site.setDelay(30ms);
    startShop("a.example", 20);
    // The second start must come while the first crawl is busy. Five fetches begun show that it is
    // under way, and the 30 ms delay keeps its threads occupied for a while.
    while (site.fetched().size() < 5) {
        std::this_thread::sleep_for(1ms);
    }
    startShop("b.example", 10);
    EXPECT_EQ(crawler.job().totalPages, 10);
    crawler.waitUntilIdle();
    int firstCrawlPages = 0;
    for (int p = 1; p <= 20; ++p) {
        EXPECT_LE(site.fetchCount(shopPage("a.example", p)), 1);
        firstCrawlPages += site.fetchCount(shopPage("a.example", p));
    }
    // The first crawl's threads had at most one page each in hand when the
    // job changed; after that every thread reads the second crawl's pages.
    EXPECT_LE(firstCrawlPages, 10);
    for (int p = 1; p <= 10; ++p) {
        EXPECT_EQ(site.fetchCount(shopPage("b.example", p)), 1) << p;
    }
    EXPECT_EQ(list.rowCount(), firstCrawlPages + 10);
    EXPECT_FALSE(crawler.running());
}

TEST_F(CrawlFixture, CancelEndsEveryThreadAtOnce)
{
    for (int p = 1; p <= 9; ++p) {
        site.setPage(shopPage("s.example", p), resultPage(p, 1));
    }
    site.hangOn("pageNum=");
    int idleCalls = 0;
    crawler.setIdleCallback([&] { ++idleCalls; });
    startShop("s.example", 9);
    while (site.fetched().size() < 5) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(crawler.running());
    const auto started = std::chrono::steady_clock::now();
    // Returns when the crawl has ended, as the checks below read its results at once. Hanging
    // fetches must be broken off for this to stay under two seconds.
    crawler.cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(crawler.running());
    EXPECT_EQ(idleCalls, 1);
    // A page cut short leaves no line at all, not even the one saying it is being read, and no
    // thread goes on to a sixth page.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(list.rowCount(), 0);
    EXPECT_EQ(site.fetched().size(), 5u);

    // The crawler works again afterwards.
    site.hangOn("");
    startShop("s.example", 2);
    EXPECT_TRUE(crawler.waitUntilIdleFor(10s));
    EXPECT_EQ(idleCalls, 2);
    EXPECT_EQ(list.rowCount(), 2);
}

// The observer hears the start and every page read, with the rows found so
// far; a cancelled crawl keeps its rows, and nothing is reported after it.
TEST_F(CrawlFixture, ProgressIsReportedAndCancelKeepsTheRowsFound)
{
    for (int p = 2; p <= 9; ++p) {
        site.setPage(shopPage("s.example", p), resultPage(p * 10, 3));
    }
    site.hangOn("pageNum=1");  // pages 1, 10, 11 and 12 never come
    std::mutex mutex;
    std::vector<CrawlProgress> reports;
    crawler.setProgressObserver([&](const CrawlProgress& progress) {
        std::lock_guard lock(mutex);
        reports.push_back(progress);
    });
    const auto reported = [&] {
        std::lock_guard lock(mutex);
        return reports;
    };
    startShop("s.example", 12);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (crawler.progress().pagesDone < 8 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // Page 1 holds one thread while the others read pages 2 to 9 with three items each: 8 pages,
    // 24 items. Pages 10 to 12 then hold three more threads. The fifth has no page left, but the
    // crawl still counts as running.
    ASSERT_EQ(crawler.progress(), (CrawlProgress{8, 12, 24}));
    EXPECT_TRUE(crawler.running());

    crawler.cancel();
    EXPECT_FALSE(crawler.running());
    EXPECT_EQ(list.rowCount(), 24);
    EXPECT_EQ(crawler.progress(), (CrawlProgress{8, 12, 24}));

    const std::vector<CrawlProgress> seen = reported();
    // One report for the start and one for each of the eight pages; cancel adds none.
    ASSERT_EQ(seen.size(), 9u);
    EXPECT_EQ(seen.front(), (CrawlProgress{0, 12, 0}));
    // Counts rise by one page and three items per report, whichever thread sends it: report 4 is
    // {4, 12, 12}. Counting and reporting must therefore happen as one step, or two threads could
    // deliver their reports out of order.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].pagesDone, static_cast<int>(i));
        EXPECT_EQ(seen[i].totalPages, 12);
        EXPECT_EQ(seen[i].itemsFound, static_cast<int>(i) * 3);
    }

    // A new crawl starts its count afresh.
    site.hangOn("");
    site.setPage(shopPage("s.example", 1), resultPage(500, 2));
    startShop("s.example", 1);
    ASSERT_TRUE(crawler.waitUntilIdleFor(10s));
    EXPECT_EQ(crawler.progress(), (CrawlProgress{1, 1, 2}));
    EXPECT_EQ(reported().back(), (CrawlProgress{1, 1, 2}));
    // The observer refers to the local mutex and vector, while the crawler belongs to the fixture
    // and outlives them.
    crawler.setProgressObserver({});
}

// The crawl's item hooks: the filter keeps items out of the list (counted,
// and said once when the crawl has ended), every item found is reported with
// the job's host, kept or not; a crawl without a filter says nothing of
// skipping; hooks set later apply from the next crawl on.
TEST_F(CrawlFixture, ItemHooksFilterAndReportTheItemsFound)
{
    site.setPage(shopPage("s.example", 1), resultPage(100, 4));
    site.setPage(shopPage("s.example", 2), resultPage(200, 4));
    std::mutex mutex;
    std::vector<std::string> begun;
    // A multiset keeps duplicates, so an id reported twice would show, and the result does not
    // depend on which page comes first.
    std::multiset<std::string> found;
    CrawlItemHooks hooks;
    hooks.begin = [&](const std::string& host) {
        std::lock_guard lock(mutex);
        begun.push_back(host);
    };
    hooks.keep = [](const std::string& id) { return std::stoi(id) % 2 == 0; };
    hooks.found = [&](const std::string& host, const std::vector<std::string>& ids) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(host, "s.example");
        found.insert(ids.begin(), ids.end());
    };
    crawler.setItemHooks(hooks);
    startShop("s.example", 2);
    crawler.waitUntilIdle();

    EXPECT_EQ(begun, std::vector<std::string>{"s.example"});
    EXPECT_EQ(found, (std::multiset<std::string>{"100", "101", "102", "103", "200", "201", "202", "203"}));
    std::multiset<std::string> listed;
    for (const ItemRow& row : list.rows()) {
        listed.insert(row.itemId);
    }
    EXPECT_EQ(listed, (std::multiset<std::string>{"100", "102", "200", "202"}));
    // The third number counts the items kept, the fourth those filtered out: of eight found, the
    // four even ids stay.
    EXPECT_EQ(crawler.progress(), (CrawlProgress{2, 2, 4, 4}));
    std::vector<std::string> texts = logTexts(log.lines());
    EXPECT_EQ(countContaining(texts, "跳过已打包过或已在列表中的宝贝 4 个"), 1);
    EXPECT_EQ(texts.back(), "  跳过已打包过或已在列表中的宝贝 4 个");

    crawler.setItemHooks({});
    startShop("s.example", 2);
    crawler.waitUntilIdle();
    // The new crawl neither clears the list nor drops ids already in it: 4 rows plus 8 make 12.
    EXPECT_EQ(list.rowCount(), 12);
    EXPECT_EQ(crawler.progress(), (CrawlProgress{2, 2, 8, 0}));
    texts = logTexts(log.lines());
    EXPECT_EQ(countContaining(texts, "跳过已打包过"), 1);
    EXPECT_EQ(begun.size(), 1u);
}

// A page whose host pushes back is asked again, never read as a page
// without items; a host that keeps refusing pauses the crawl, and after
// the pauses allowed in a row ends it with the pages not read left unread.
TEST(ShopCrawlerRefusals, ARefusedPageIsAskedAgainAndNeverReadAsEmpty)
{
    struct Case {
        std::string name;
        int refusals;          // before the page comes
        bool pauseEach;        // every refusal asks the crawl to pause itself
        // Pauses allowed in a row. The refusal after the last of them ends the crawl: with 2, the
        // third one.
        int pausesBeforeEnd;   //
        bool collected;        // the page's items are found
        int pauses;            // pauses the observer heard of
        bool ended;            // the crawl ended because of the refusals
        std::string pageLine;  // the page's failure line, when not collected
    };
    const std::string why = "被限制访问：验证页面（标题含“验证码”）";
    // With eight retries a page is asked for nine times, so 9 refusals use up every try. The 50 of
    // the last case are never reached: the third refusal comes after two pauses and ends the
    // crawl.
    const std::vector<Case> cases = {
        {"refused twice", 2, false, 3, true, 0, false, ""},
        {"refused to the end", 9, false, 3, false, 0, false, "第 1 页没有取到：" + why + "，已重试 8 次"},
        {"paused once, then the page", 1, true, 3, true, 1, false, ""},
        {"paused until the crawl ends", 50, true, 2, false, 2, true, "第 1 页没有取到：" + why},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> fetches{0};
        const PageFetcher fetcher = [&](const std::string&, const AbortToken&) {
            // The counter is read before it goes up: with 2 refusals, counts 0 and 1 are refused
            // and the third call gets the page.
            if (fetches++ >= c.refusals) {
                return FetchedPage(resultPage(100, 3));
            }
            FetchedPage refused;
            refused.pushBack = why;
            refused.trouble.backedOff = true;
            refused.trouble.pauseRun = c.pauseEach;
            return refused;
        };
        ItemList list;
        RunLog log;
        ShopCrawler crawler(list, log, fetcher, "item.taobao.com");
        crawler.setPausePolicy(0ms, c.pausesBeforeEnd);
        std::mutex heardMutex;
        std::vector<std::pair<std::string, bool>> heard;
        crawler.setPauseObserver([&](const std::string& reason, std::chrono::milliseconds, bool ended) {
            std::lock_guard lock(heardMutex);
            heard.emplace_back(reason, ended);
        });
        crawler.setAddressKind(AddressKind::Shop);
        crawler.editJob([](CrawlJob& job) { job.host = "s.example"; });
        crawler.start(1);
        crawler.waitUntilIdle();

        const std::vector<std::string> texts = logTexts(log.lines());
        EXPECT_EQ(list.rowCount(), c.collected ? 3 : 0);
        EXPECT_EQ(crawler.progress().pagesDone, c.collected ? 1 : 0);
        EXPECT_EQ(crawler.progress().itemsFound, c.collected ? 3 : 0);
        EXPECT_EQ(crawler.endedByRefusals(), c.ended);
        // Collected: every refusal and then the page. Ended: one fetch before each pause and one
        // more. Otherwise the first try and all retries.
        EXPECT_EQ(fetches.load(), c.collected ? c.refusals + 1
                                  : c.ended   ? c.pausesBeforeEnd + 1
                                              : ShopCrawler::kPageRetries + 1);
        // A retry line follows each refusal that leads to another fetch; the last refusal of a
        // page given up has none.
        EXPECT_EQ(countContaining(texts, "稍后重试"), c.collected ? c.refusals : fetches.load() - 1);
        EXPECT_EQ(countContaining(texts, "读取成功"), c.collected ? 1 : 0);
        EXPECT_EQ(countContaining(texts, "采集已暂停"), c.pauses);
        EXPECT_EQ(countContaining(texts, "访问一直被限制，采集已结束"), c.ended ? 1 : 0);
        if (!c.pageLine.empty()) {
            EXPECT_EQ(countContaining(texts, c.pageLine), 1) << c.pageLine;
        } else {
            EXPECT_EQ(countContaining(texts, "没有取到"), 0);
        }
        std::lock_guard lock(heardMutex);
        // The end is reported to the observer as one more call: 2 pauses and the end make 3, and
        // just that last call has ended set.
        ASSERT_EQ(heard.size(), static_cast<std::size_t>(c.pauses + (c.ended ? 1 : 0)));
        for (std::size_t k = 0; k < heard.size(); ++k) {
            EXPECT_EQ(heard[k].first, why);
            EXPECT_EQ(heard[k].second, c.ended && k + 1 == heard.size());
        }
    }
}
