/*
 * Checks the sandbox server itself, so that other tests can rely on its pages, replies and faults.
 * Pages are fetched over real connections through BoundedRequester, read with patterns and text
 * cuts, and compared with the catalogue the sandbox reports about itself. The helpers share one
 * rule: a shop's layout number, from 1 to 4, picks both its patterns and the order of the captured
 * id and title. Later tests cover service faults, ending hung requests, and a shop whose listing
 * changes at its second full crawl.
 */
#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "net/abort_token.h"
#include "net/bounded_requester.h"
#include "sandbox/sandbox.h"
#include "support/gbk.h"
#include "support/md5_hex.h"
#include "support/text_cut.h"

using namespace kestrelo;
using sandbox::PageLayout;

namespace {

// The item and price patterns a search page of each layout must satisfy.
struct LayoutPatterns {
    const char* item;
    const char* price;
};
// Indexed by layout number minus 1. The patterns capture different things: the first takes the
// whole link and then the title, the third the title before the id, the others the id before the
// title. idAndTitle evens this out, so a change to the groups here needs one there.
const LayoutPatterns kPatterns[] = {
    {"<a target=\"_blank\" href=\"(.*?)\" class=\"permalink\" style=\"\">\n(.*?)\n\\s*</a>",
     "&yen;</s><strong>(.*?)</strong>\n"},
    {"<a class=\"item-name\" href=\".*?id=(.*?)\" target=\"_blank\">(.*?)</a>", "<span class=\"c-price\">(.*?)</span>"},
    {"<a title=\"(.*?)\"  href=\".*?id=(.*?)\" target=\"_blank\">", "<strong>(.*?) 元</strong>"},
    {"<a class=\"item-name\"[\\s\\S]*?href=\".*?id=(.*?)\" target=\"_blank\">(.*?)</a>",
     "<span class=\"c-price\">(.*?)</span>"},
};

// Collects the matches in page order, ignoring case. The matches point into the text and do not
// copy it, so the text must stay alive and unchanged for as long as they are used; the callers
// keep it in a local variable.
std::vector<boost::smatch> allMatches(const std::string& text, const char* pattern)
{
    const boost::regex re(pattern, boost::regex::perl | boost::regex::icase);
    return {boost::sregex_iterator(text.begin(), text.end(), re), boost::sregex_iterator()};
}

// The part of a page the crawler reads: after the first 排序, before 到第.
std::string framed(const std::string& page)
{
    std::string rest = page;
    const std::size_t sort = findText(rest, "排序");
    if (sort != npos) {
        // 排序 is two characters of two bytes each in GBK, so the text goes on four bytes later.
        rest = rest.substr(sort + 4);
    }
    const std::size_t end = findText(rest, "到第");
    // A page without 到第 yields nothing at all, whereas one without 排序 is read from its beginning.
    return end == npos ? std::string() : rest.substr(0, end);
}

// Id and title per the layout's rule.
std::pair<std::string, std::string> idAndTitle(int layout, const boost::smatch& m)
{
    // Layout 1 captured a whole link, so the id is cut out between "id=" and "&". Layout 4 may
    // have captured parameters after the id, and these are cut off at the "&". Layout 3 has its
    // groups the other way round.
    switch (layout) {
    case 1: return {textBetween(m.str(1), "id=", "&"), m.str(2)};
    case 2: return {m.str(1), m.str(2)};
    case 3: return {m.str(2), m.str(1)};
    default: return {textBetween(m.str(1), "", "&"), m.str(2)};
    }
}

// The catalogue holds plain titles while the pages write an ampersand as an entity, so the
// expected title goes through this before it is compared.
std::string escaped(std::string text) { return replaceAll(text, "&", "&amp;"); }

class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 14 items at 5 to a page give pages of 5, 5 and 4, so the last page of a shop is a partly
        // filled one.
        sandbox::SandboxOptions options;
        options.itemsPerShop = 14;
        options.itemsPerPage = 5;
        ASSERT_TRUE(box.start(options));
    }
    sandbox::Sandbox box;
};

}  // namespace

TEST_F(SandboxTest, SearchPagesOfEveryLayoutCarryTheirItems)
{
    ASSERT_EQ(box.shops().size(), 4u);
    for (const auto& shop : box.shops()) {
        const int layout = static_cast<int>(shop.layout);
        // The four shops have the four layouts in order, so going through the shops covers each
        // layout once.
        EXPECT_EQ(layout, shop.number);
        EXPECT_EQ(shop.pageCount, 3);
        for (int page = 1; page <= shop.pageCount; ++page) {
            // The first page is asked for by a plain search, the later ones by number.
            const std::string address =
                "http://" + shop.host +
                (page == 1 ? "/search.htm?search=y" : "/search.htm?&pageNum=" + std::to_string(page));
            const std::string text = pageText(BoundedRequester::request(address).body);
            EXPECT_EQ(trimSpaces(textBetween(text, "共搜索到<span>", "</span>个符合条件的商品。")), "14");
            // Shops write the page counter in one of two tags, and pageInfoSpan says which one to
            // look for.
            const std::string info = shop.pageInfoSpan ? textBetween(text, "<span class=\"page-info\">", "</span>")
                                                       : textBetween(text, "<b class=\"ui-page-s-len\">", "</b>");
            EXPECT_EQ(info, std::to_string(page) + "/3");
            const std::string part = framed(text);
            // Earlier layouts find nothing on this page.
            for (int earlier = 1; earlier < layout; ++earlier) {
                EXPECT_TRUE(allMatches(part, kPatterns[earlier - 1].item).empty()) << layout << " vs " << earlier;
            }
            const auto items = allMatches(part, kPatterns[layout - 1].item);
            const auto prices = allMatches(part, kPatterns[layout - 1].price);
            const std::size_t first = static_cast<std::size_t>(page - 1) * 5;
            // On page 3 the first item has index 10, so min(5, 14 - 10) gives 4.
            const std::size_t expected = std::min<std::size_t>(5, 14 - first);
            // Both counts are checked fatally because the loop below pairs items and prices by
            // position and indexes both lists.
            ASSERT_EQ(items.size(), expected) << "layout " << layout << " page " << page;
            ASSERT_EQ(prices.size(), expected);
            for (std::size_t i = 0; i < expected; ++i) {
                // The shop's ids are in listing order, so item i of the page is the one at first +
                // i.
                const auto* item = box.findItem(shop.itemIds[first + i]);
                ASSERT_NE(item, nullptr);
                const auto [id, title] = idAndTitle(layout, items[i]);
                EXPECT_EQ(id, item->id);
                EXPECT_EQ(title, escaped(item->title));
                EXPECT_EQ(prices[i].str(1), item->price);
            }
        }
    }
}

TEST_F(SandboxTest, CategoryPagesInEveryAddressForm)
{
    // The second shop has layout 2, which is why its pattern below has index 1.
    const auto& shop = box.shops().at(1);
    const auto& category = shop.categories.at(0);
    ASSERT_FALSE(category.itemIds.empty());
    const std::string host = "http://" + shop.host;
    // Five ways of naming one category: scid or catId as a parameter of the search, and the three
    // addresses the shop gives out itself. They must lead to the same listing.
    for (const std::string& address :
         {host + "/search.htm?&search=y&scid=" + category.id + "&viewType=grid&orderType=_hotsell&pageNum=1",
          host + "/search.htm?&search=y&catId=" + category.id + "&viewType=grid&orderType=_hotsell&pageNum=1",
          category.categoryAddress, category.fullAddress + "&pageNum=1", category.scidAddress}) {
        const std::string text = pageText(BoundedRequester::request(address).body);
        // The number shown is that of the whole category, not of the items on this page.
        EXPECT_EQ(trimSpaces(textBetween(text, "共搜索到<span>", "</span>")), std::to_string(category.itemIds.size()))
            << address;
        const std::string part = framed(text);
        const auto items = allMatches(part, kPatterns[1].item);
        ASSERT_FALSE(items.empty()) << address;
        EXPECT_EQ(items[0].str(1), category.itemIds[0]);
    }
    EXPECT_EQ(textBetween(category.scidAddress, "&scid=", "&"), category.id);
    EXPECT_EQ(textBetween(category.categoryAddress, "category-", "."), category.id);
    // An unknown category is still answered with a page, and its counter reads 0 after the slash.
    const std::string none =
        pageText(BoundedRequester::request(host + "/search.htm?&search=y&scid=999999&pageNum=1").body);
    EXPECT_EQ(textAfterLast(textBetween(none, "<b class=\"ui-page-s-len\">", "</b>"), "/"), "0");
}

TEST_F(SandboxTest, ItemPagesCarryEachIdMarkerAndATitle)
{
    // Each pair is the text before and after the id, in the order of the marker numbers 1 to 4.
    const char* const markers[][2] = {{"itemId:#引号", "#引号,"},
                                      {"itemId:'", "',"},
                                      {"item_id#引号 value=#引号", "#引号/>"},
                                      {"J_itemId#引号 value='", "'/>"}};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& item = box.items().at(i);
        EXPECT_EQ(static_cast<int>(item.marker), static_cast<int>(i) + 1);
        const std::string page = pageText(BoundedRequester::request(box.itemAddress(item.id)).body);
        for (std::size_t m = 0; m < 4; ++m) {
            // An item page carries its id behind just one of the four markers. The other three
            // must find nothing, or a reader trying them in turn could pick up a wrong id.
            EXPECT_EQ(textBetween(page, markers[m][0], markers[m][1]), m == i ? item.id : "") << i << m;
        }
        std::string title = textBetween(page, "<title>", "</title>");
        // Some pages write the tag with a space before the bracket, so the second spelling is
        // tried when the first finds nothing.
        if (title.empty()) {
            title = textBetween(page, "<title >", "</title>");
        }
        EXPECT_EQ(title, escaped(item.title));
    }
    // No item has the id 1, so the page returned must not offer an id to read.
    const std::string missing = pageText(BoundedRequester::request(box.itemAddress("1")).body);
    EXPECT_EQ(textBetween(missing, "itemId:", ","), "");
}

TEST_F(SandboxTest, RepliesInBothEncodingsAndBothDescriptionForms)
{
    // Indexed by encoding and then by form of description. The first four items must between them
    // fill all four places, which is checked after the loop.
    bool seen[2][2] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& item = box.items().at(i);
        const auto& credential = box.credential(sandbox::ServiceRoute::FirstProxy);
        BoundedRequest request;
        request.url = "http://" + box.host() + "/item_get";
        request.method = "POST";
        request.body = "_id=" + item.id + "&m=" + md5Hex(item.id + credential.secret);
        const std::string reply = BoundedRequester::request(request).body;
        seen[item.utf8Reply][item.cdataDesc] = true;
        EXPECT_NE(reply.find(item.utf8Reply ? "encoding=\"utf-8\"" : "encoding=\"gb2312\""), std::string::npos);
        // The catalogue's titles are in GBK, so a UTF-8 reply is converted before it is searched.
        const std::string text = item.utf8Reply ? utf8ToGbk(reply) : reply;
        EXPECT_NE(text.find("<title>" + escaped(item.title) + "</title>"), std::string::npos);
        // Inside CDATA the tags stand as they are, while the quotes around the background address
        // are entities even there. Without CDATA the description's markup is escaped, and the
        // ampersands in the first picture's address with it.
        if (item.cdataDesc) {
            EXPECT_NE(text.find("<desc><![CDATA["), std::string::npos);
            EXPECT_NE(text.find("<IMG align=\"absmiddle\" src=\"http://" + item.descPictures[0] + "\""),
                      std::string::npos);
            EXPECT_NE(text.find("<img>http://" + item.descPictures[1] + "</img>"), std::string::npos);
            EXPECT_NE(text.find("background=&quot;http://" + item.descPictures[2] + "&quot;"), std::string::npos);
        } else {
            EXPECT_NE(
                text.find("&lt;IMG align=&quot;absmiddle&quot; src=&quot;http://" + escaped(item.descPictures[0])),
                std::string::npos);
            EXPECT_NE(text.find("&lt;img&gt;http://" + item.descPictures[1] + "&lt;/img&gt;"), std::string::npos);
            EXPECT_NE(text.find("background=&quot;http://" + item.descPictures[2] + "&quot;"), std::string::npos);
        }
        EXPECT_EQ(static_cast<int>(item.mainPictures.size()), 5);
        EXPECT_NE(text.find("<url>" + item.mainPictures[4] + "</url>"), std::string::npos);
        EXPECT_NE(text.find("<url>" + item.propPictures[1] + "</url>"), std::string::npos);
    }
    EXPECT_TRUE(seen[0][0] && seen[0][1] && seen[1][0] && seen[1][1]);
}

TEST_F(SandboxTest, SameSeedSameCatalogue)
{
    sandbox::Sandbox other;
    // The same sizes as in the fixture and no seed named, so both sandboxes run on the default
    // seed and must build the same catalogue.
    sandbox::SandboxOptions options;
    options.itemsPerShop = 14;
    options.itemsPerPage = 5;
    ASSERT_TRUE(other.start(options));
    ASSERT_EQ(other.items().size(), box.items().size());
    for (std::size_t i = 0; i < box.items().size(); ++i) {
        EXPECT_EQ(other.items()[i].id, box.items()[i].id);
        EXPECT_EQ(other.items()[i].title, box.items()[i].title);
    }
    EXPECT_EQ(other.credentials().at(0).secret, box.credentials().at(0).secret);
    sandbox::Sandbox third;
    // The options are used again with nothing but the seed changed, so a different id can come
    // only from the seed.
    options.seed = 7;
    ASSERT_TRUE(third.start(options));
    EXPECT_NE(third.items()[0].id, box.items()[0].id);
}

TEST_F(SandboxTest, KnobsAndServiceFaults)
{
    const std::string itemUrl = box.itemAddress(box.items()[0].id);
    sandbox::Knobs knobs;
    knobs.notFound = sandbox::ItemPages;
    box.setKnobs(knobs);
    EXPECT_NE(BoundedRequester::request(itemUrl).body.find("404"), std::string::npos);

    // Each fault starts from default knobs, so the one before cannot account for the result.
    knobs = {};
    knobs.resetMidBody = sandbox::ItemPages;
    box.setKnobs(knobs);
    // A body broken off in the middle is reported as empty, not as the part that arrived.
    EXPECT_EQ(BoundedRequester::request(itemUrl).body, "");

    knobs = {};
    knobs.hang = sandbox::AllTargets;
    box.setKnobs(knobs);
    BoundedRequest hanging;
    hanging.url = itemUrl;
    // The hanging server sends no answer, so this limit is what ends the request; one second keeps
    // the test quick.
    hanging.timeoutSeconds = 1;
    EXPECT_EQ(BoundedRequester::request(hanging).body, "");

    knobs = {};
    // The array is indexed by route, so just this one way to the service fails.
    knobs.routeError[static_cast<int>(sandbox::ServiceRoute::FirstProxy)] = true;
    box.setKnobs(knobs);
    const auto& item = box.items()[0];
    const auto& credential = box.credential(sandbox::ServiceRoute::FirstProxy);
    BoundedRequest request;
    request.url = "http://" + box.host() + "/item_get";
    request.method = "POST";
    request.body = "_id=" + item.id + "&m=" + md5Hex(item.id + credential.secret);
    EXPECT_NE(BoundedRequester::request(request).body.find("<msg>Remote service error</msg>"), std::string::npos);

    knobs = {};
    knobs.malformedXml = true;
    box.setKnobs(knobs);
    const std::string cut = BoundedRequester::request(request).body;
    // Both checks are needed: the first shows that a reply did come, the second that it ends
    // before its closing tag.
    EXPECT_FALSE(cut.empty());
    EXPECT_EQ(cut.find("</item_get_response>"), std::string::npos);

    box.setKnobs({});
    // The same request succeeds once the knobs are cleared, so the faults above leave no trace in
    // the server.
    EXPECT_NE(BoundedRequester::request(request).body.find("</item_get_response>"), std::string::npos);
    EXPECT_NE(box.printConfig().find("gateway=" + box.host() + "\n"), std::string::npos);
    EXPECT_NE(box.printConfig().find(credential.key + " " + credential.secret + "\n"), std::string::npos);
}

TEST_F(SandboxTest, StopEndsHangingConnections)
{
    sandbox::Knobs knobs;
    knobs.hang = sandbox::AllTargets;
    box.setKnobs(knobs);
    // Any text but the empty one will do: the check below then shows that the request came back
    // and wrote an empty body.
    std::string result = "unset";
    std::thread client([&] {
        BoundedRequest request;
        request.url = box.itemAddress("1");
        // Far longer than the 5 seconds allowed below, so a quick end must be due to stop() and
        // not to the time-out.
        request.timeoutSeconds = 20;
        result = BoundedRequester::request(request).body;
    });
    // Stopping before the server has received the request would test a refused connection and not
    // a hanging one.
    while (box.requestCount("/item.htm") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto start = std::chrono::steady_clock::now();
    // The order matters: joining first would wait for the request to run into its time-out.
    box.stop();
    client.join();
    EXPECT_EQ(result, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SandboxTest, AStopEndsEveryPendingRequestOfItsRun)
{
    sandbox::Knobs knobs;
    knobs.hang = sandbox::AllTargets;
    box.setKnobs(knobs);
    AbortToken token;
    std::vector<std::thread> workers;
    // Atomic because five threads may count at the same moment.
    std::atomic<int> empty{0};
    for (int i = 0; i < 5; ++i) {
        // The loop counter is copied, since it moves on while the thread starts. The rest is taken
        // by reference and lives until the threads are joined.
        workers.emplace_back([&, i] {
            // The token is put in force inside the worker, on the thread that makes the request;
            // the five workers share the one token.
            ScopedAbortToken scope(&token);
            if (BoundedRequester::request(box.itemAddress(box.items()[static_cast<std::size_t>(i)].id)).body.empty()) {
                ++empty;
            }
        });
    }
    // All five requests must have reached the server before the abort, so that none is stopped
    // before it was sent.
    while (box.requestCount("/item.htm") < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto start = std::chrono::steady_clock::now();
    token.abort();
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(empty.load(), 5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // nowhere near the 90 s bound
}

namespace {

// The ids and prices one whole-shop search page lists.
std::vector<std::pair<std::string, std::string>> listedOnPage(const sandbox::ShopInfo& shop, int page)
{
    const std::string text = pageText(
        BoundedRequester::request("http://" + shop.host + "/search.htm?&pageNum=" + std::to_string(page)).body);
    const int layout = static_cast<int>(shop.layout);
    // Held in a variable because the matches below point into it.
    const std::string part = framed(text);
    const auto items = allMatches(part, kPatterns[layout - 1].item);
    const auto prices = allMatches(part, kPatterns[layout - 1].price);
    std::vector<std::pair<std::string, std::string>> listed;
    // Stops at the shorter of the two lists, so a page with a price missing gives fewer entries
    // and no access past the end.
    for (std::size_t i = 0; i < items.size() && i < prices.size(); ++i) {
        listed.emplace_back(idAndTitle(layout, items[i]).first, prices[i].str(1));
    }
    return listed;
}

// Reads the pages from 1 upwards and joins them, so the result is in the shop's own order. Calling
// it is one full crawl in the sandbox's eyes, which can move the shop to its changed state.
std::vector<std::pair<std::string, std::string>> wholeListing(const sandbox::ShopInfo& shop, int pages)
{
    std::vector<std::pair<std::string, std::string>> all;
    for (int page = 1; page <= pages; ++page) {
        for (auto& entry : listedOnPage(shop, page)) {
            all.push_back(std::move(entry));
        }
    }
    return all;
}

// Asks the service for one item and returns the reply in GBK whichever encoding it came in, so
// that callers can search it for Chinese text directly.
std::string replyOf(const sandbox::Sandbox& box, const std::string& id)
{
    const auto& credential = box.credential(sandbox::ServiceRoute::FirstProxy);
    BoundedRequest request;
    request.url = "http://" + box.host() + "/item_get";
    request.method = "POST";
    request.body = "_id=" + id + "&m=" + md5Hex(id + credential.secret);
    const std::string reply = BoundedRequester::request(request).body;
    return reply.find("encoding=\"utf-8\"") != std::string::npos ? utf8ToGbk(reply) : reply;
}

}  // namespace

TEST(SandboxShopChanges, TheListingChangesAtTheSecondFullCrawlAsTheSetSays)
{
    sandbox::Sandbox box;
    sandbox::SandboxOptions options;
    // 40 items at 12 to a page make 4 pages. Each kind of change takes a tenth of the shop, which
    // gives the 4 expected below.
    options.itemsPerShop = 40;
    options.itemsPerPage = 12;
    options.shopChangesSeed = 5;
    ASSERT_TRUE(box.start(options));
    for (const auto& shop : box.shops()) {
        const sandbox::ShopChangeSet& set = box.shopChanges(shop.number);
        ASSERT_EQ(set.shop, shop.number);
        EXPECT_EQ(set.added.size(), 4u);
        EXPECT_EQ(set.removed.size(), 4u);
        EXPECT_EQ(set.priceChanged.size(), 4u);
        EXPECT_EQ(set.stockChanged.size(), 4u);
        EXPECT_EQ(set.descriptionChanged.size(), 4u);
        // No item in two kinds; the listing is the shop without the removed
        // items, with the added ones.
        std::set<std::string> touched(set.removed.begin(), set.removed.end());
        for (const auto& change : set.priceChanged) {
            // insert reports false for an id that is already there. As the set starts with the
            // removed items and grows through the loops, one item in two kinds of change would
            // fail here.
            EXPECT_TRUE(touched.insert(change.itemId).second);
            EXPECT_NE(change.before, change.after);
            // The catalogue goes on holding the old price; the new one is found just in the change
            // set.
            EXPECT_EQ(change.before, box.findItem(change.itemId)->price);
        }
        for (const auto& change : set.stockChanged) {
            EXPECT_TRUE(touched.insert(change.itemId).second);
            EXPECT_NE(change.before, change.after);
        }
        for (const auto& id : set.descriptionChanged) {
            EXPECT_TRUE(touched.insert(id).second);
        }
        // As many items are added as removed, so the length stays the same.
        EXPECT_EQ(set.listing.size(), shop.itemIds.size());
        for (const auto& id : set.added) {
            // Added items are in the catalogue from the start, under their shop, but not in the
            // shop's first list of ids.
            ASSERT_NE(box.findItem(id), nullptr);
            EXPECT_EQ(box.findItem(id)->shop, shop.number);
            EXPECT_EQ(std::count(shop.itemIds.begin(), shop.itemIds.end(), id), 0);
        }
    }

    const auto& shop = box.shops().at(1);
    const sandbox::ShopChangeSet& set = box.shopChanges(shop.number);
    // The first crawl, page 1 asked twice as the intake does: as before.
    listedOnPage(shop, 1);
    // This asks for page 1 a second time in a row. It does not count as a new crawl, or the prices
    // and ids below would already be the changed ones.
    const auto first = wholeListing(shop, shop.pageCount);
    ASSERT_EQ(first.size(), shop.itemIds.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].first, shop.itemIds[i]);
        EXPECT_EQ(first[i].second, box.findItem(shop.itemIds[i])->price);
    }
    // Even a complete first crawl leaves the shop unchanged.
    EXPECT_EQ(box.shopGeneration(shop.number), 0);
    const auto& stocked = set.stockChanged.front();
    EXPECT_NE(replyOf(box, stocked.itemId).find("<num>" + stocked.before + "</num>"), std::string::npos);

    // The second crawl sees the changed shop; the other shops are as they were.
    const auto second = wholeListing(shop, shop.pageCount);
    // The change came with page 1 of this crawl, since the whole of the second listing is compared
    // with the new one below.
    EXPECT_EQ(box.shopGeneration(shop.number), 1);
    EXPECT_EQ(box.shopGeneration(1), 0);
    ASSERT_EQ(second.size(), set.listing.size());
    // Holds just the items with a new price; for the others the catalogue's price still counts.
    std::map<std::string, std::string> newPrices;
    for (const auto& change : set.priceChanged) {
        newPrices[change.itemId] = change.after;
    }
    for (std::size_t i = 0; i < second.size(); ++i) {
        EXPECT_EQ(second[i].first, set.listing[i]);
        const auto changed = newPrices.find(second[i].first);
        EXPECT_EQ(second[i].second,
                  changed != newPrices.end() ? changed->second : box.findItem(second[i].first)->price);
    }
    // The replies: the new price and stock, the longer description.
    const auto& priced = set.priceChanged.front();
    EXPECT_NE(replyOf(box, priced.itemId).find("<price>" + priced.after + "</price>"), std::string::npos);
    EXPECT_NE(replyOf(box, stocked.itemId).find("<num>" + stocked.after + "</num>"), std::string::npos);
    EXPECT_NE(replyOf(box, set.descriptionChanged.front()).find("本店更新"), std::string::npos);
    // Shop 1 has not been crawled, so an item due to change there still has its old description.
    EXPECT_EQ(replyOf(box, box.shopChanges(1).descriptionChanged.front()).find("本店更新"), std::string::npos);
    // A category page of the changed shop leaves the removed items out.
    std::string categoryPages;
    for (const auto& category : shop.categories) {
        for (const char* page : {"1", "2"}) {
            // The raw bodies are enough, as only ids in plain digits are looked for.
            categoryPages += BoundedRequester::request(category.scidAddress + "&pageNum=" + page).body;
        }
    }
    EXPECT_EQ(categoryPages.find("id=" + set.removed.front()), std::string::npos);
    // An added item must also turn up in one of its shop's categories, within the two pages read.
    EXPECT_NE(categoryPages.find("id=" + set.added.front()), std::string::npos);

    // Tests may turn a shop back.
    box.setShopGeneration(shop.number, 0);
    // Page 1 alone shows that the shop begins with its original first item again.
    EXPECT_EQ(wholeListing(shop, 1).front().first, shop.itemIds.front());
}

TEST(SandboxShopChanges, TheSeedDecidesAndNoSeedChangesNothing)
{
    // Builds a sandbox, takes out what is to be compared and lets the sandbox go. The pair holds a
    // copy of the change set, so it stays valid after the server has ended.
    auto changesOf = [](std::optional<std::uint64_t> seed) {
        sandbox::Sandbox box;
        sandbox::SandboxOptions options;
        options.itemsPerShop = 30;
        options.shopChangesSeed = seed;
        EXPECT_TRUE(box.start(options));
        return std::make_pair(box.shopChanges(3), box.items().size());
    };
    const auto [a, countA] = changesOf(11);
    const auto [b, countB] = changesOf(11);
    const auto [c, countC] = changesOf(12);
    const auto [none, plain] = changesOf(std::nullopt);
    EXPECT_EQ(a.listing, b.listing);
    EXPECT_EQ(a.priceChanged, b.priceChanged);
    EXPECT_NE(a.removed, c.removed);
    // 30 items and 3 added ones in each of the 4 shops. The removed items are still counted,
    // because they stay in the catalogue.
    EXPECT_EQ(countA, 4u * 33u);
    EXPECT_EQ(plain, 4u * 30u);
    // Shop numbers begin at 1, so 0 marks a change set that belongs to no shop.
    EXPECT_EQ(none.shop, 0);
    EXPECT_TRUE(none.listing.empty());
}
