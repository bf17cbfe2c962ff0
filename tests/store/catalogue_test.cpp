// The catalogue over a real database: records and the listing by shop and
// date (tab-separated and CSV), "packaged before", an item's last
// packaging, and the comparison of a shop's listing with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "store/catalogue.h"
#include "store/scratch_home.h"

using namespace kestrelo;

namespace {

// The same arguments give an equal item, so a test can compare what it reads back with a second
// call instead of keeping the first. Title and hashes hang on the id alone; two packagings of one
// id therefore differ just in shop, price, path and time.
PackagedItem packaged(const std::string& id, const std::string& shop, const std::string& price, long long at)
{
    PackagedItem item;
    item.itemId = id;
    item.shop = shop;
    item.title = "标题" + id;
    item.price = price;
    item.stock = "10";
    item.skuHash = contentHash("sku" + id);
    item.descriptionHash = contentHash("desc" + id);
    item.packagePath = "/home/u/csv" + std::to_string(at) + ".csv";
    item.packagedAt = at;
    return item;
}

// Keeps order and repeats, so an expected list checks the sorting and shows an item once per
// packaging.
std::vector<std::string> ids(const std::vector<PackagedItem>& items)
{
    std::vector<std::string> out;
    for (const PackagedItem& item : items) {
        out.push_back(item.itemId);
    }
    return out;
}

class CatalogueTest : public kestrelo::test::ScratchHome {
protected:
    void SetUp() override
    {
        // Must come before openStore(), which opens the database in the home folder made here. The
        // base's TearDown() closes the store and removes the folder.
        ScratchHome::SetUp();
        openStore();
    }

    // Collects what forEach() hands over, in its order. A failed listing marks the test as failed
    // but still returns the items seen so far.
    std::vector<PackagedItem> listed(const CatalogueFilter& filter)
    {
        std::vector<PackagedItem> items;
        EXPECT_TRUE(Catalogue(*store_).forEach(filter, [&](const PackagedItem& item) { items.push_back(item); }));
        return items;
    }
};

TEST_F(CatalogueTest, ListsByShopAndSinceOldestFirst)
{
    Catalogue catalogue(*store_);
    // Times go in as 300, 100, 200, so the expected order 1, 2, 3 can't come from the order of
    // recording.
    ASSERT_TRUE(catalogue.record(
        {packaged("3", "a.shop", "1", 300), packaged("1", "a.shop", "1", 100), packaged("2", "b.shop", "1", 200)}));
    // A second packaging of item 1 with no shop. It is listed as a record of its own, and the
    // filter on a.shop does not find it: that gives 1 (at 100) and 3 (at 300), without the one at
    // 400.
    ASSERT_TRUE(catalogue.record({packaged("1", "", "2", 400)}));

    struct Case {
        CatalogueFilter filter;
        std::vector<std::string> expected;
    };
    // An empty shop means every shop, and no date means from the start. The date itself is
    // included: since 200 still gives item 2, packaged at 200, while 401 is past the last record
    // at 400 and gives nothing.
    const Case cases[] = {
        {{}, {"1", "2", "3", "1"}}, {{"a.shop", std::nullopt}, {"1", "3"}}, {{"", 200}, {"2", "3", "1"}},
        {{"a.shop", 150}, {"3"}},   {{"c.shop", std::nullopt}, {}},         {{"", 401}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter.shop + " since " + std::to_string(c.filter.since.value_or(-1)));
        EXPECT_EQ(ids(listed(c.filter)), c.expected);
    }
    // Every field comes back as recorded.
    EXPECT_EQ(listed({"b.shop", std::nullopt}).at(0), packaged("2", "b.shop", "1", 200));
}

TEST_F(CatalogueTest, PackagedBeforeAndLastPackaging)
{
    Catalogue catalogue(*store_);
    ASSERT_TRUE(catalogue.record({packaged("11", "a.shop", "5.00", 100), packaged("12", "a.shop", "6.00", 100)}));
    // A later packaging without a known shop keeps the item's shop.
    ASSERT_TRUE(catalogue.record({packaged("11", "", "5.50", 200)}));

    // Asks for 11 twice and for 10 and 13, which were never packaged; the answer is a set of the
    // known ids, so the repeat does not show.
    StoreResult<std::unordered_set<std::string>> before = catalogue.packagedBefore({"10", "11", "12", "13", "11"});
    ASSERT_TRUE(before);
    EXPECT_EQ(before.value, (std::unordered_set<std::string>{"11", "12"}));

    StoreResult<std::optional<PackagedItem>> last = catalogue.last("11");
    // Two things are checked: that the query worked, and that it found a packaging. For an id
    // never packaged the inner value is empty, as for 10 below.
    ASSERT_TRUE(last && last.value);
    EXPECT_EQ(last.value->price, "5.50");
    EXPECT_EQ(last.value->packagedAt, 200);
    EXPECT_FALSE(catalogue.last("10").value);

    // Against an empty listing all of the shop's items are gone. Item 11 among them shows that it
    // still belongs to a.shop after the packaging recorded without one.
    StoreResult<ShopChanges> changes = catalogue.compareShop("a.shop", {});
    ASSERT_TRUE(changes);
    EXPECT_EQ(ids(changes.value.gone), (std::vector<std::string>{"11", "12"}));
}

TEST_F(CatalogueTest, ShopComparisonFindsNewChangedAndGone)
{
    Catalogue catalogue(*store_);
    ASSERT_TRUE(catalogue.record({
        packaged("1", "s.shop", "10.00", 100),    // same price, written otherwise
        packaged("2", "s.shop", "20.00", 100),    // price changed
        packaged("3", "s.shop", "30.00", 100),    // gone
        packaged("4", "s.shop", "40.00", 100),    // listed without a price
        packaged("5", "t.shop", "50.00", 100),    // another shop's, now listed here: changed
        packaged("6", "t.shop", "60.00", 100),    // another shop's, not listed: not gone from this one
        packaged("7", "s.shop", "1.0-2.0", 100),  // not a number: compared as text
    }));
    ASSERT_TRUE(catalogue.record({packaged("2", "s.shop", "21.00", 200)}));  // the last price counts

    const std::vector<ListedItem> listing = {
        {"1", "10", "一"},  {"2", "19.5", "二"},       {"8", "80.00", "八"},   {"4", "", "四"},
        {"5", "55.00", ""}, {"8", "81.00", "八again"}, {"7", "1.0-2.0", "七"}, {"9", "90", "九"},
    };
    StoreResult<ShopChanges> result = catalogue.compareShop("s.shop", listing);
    ASSERT_TRUE(result) << result.message();
    const ShopChanges& changes = result.value;

    // Added items follow the order of the listing. Item 8 is listed twice and counts once.
    ASSERT_EQ(changes.added.size(), 2u);
    EXPECT_EQ(changes.added[0].itemId, "8");
    EXPECT_EQ(changes.added[0].price, "80.00");  // the first listing of an id counts
    EXPECT_EQ(changes.added[1].itemId, "9");

    // Item 2 is compared with its later price, 21.00 against 19.5. Item 5 was packaged under
    // t.shop at 50.00 and is listed here at 55.00: the comparison goes by item id, so it is a
    // changed price and not a new item.
    ASSERT_EQ(changes.priceChanged.size(), 2u);
    EXPECT_EQ(changes.priceChanged[0].itemId, "2");
    EXPECT_EQ(changes.priceChanged[0].oldPrice, "21.00");
    EXPECT_EQ(changes.priceChanged[0].newPrice, "19.5");
    EXPECT_EQ(changes.priceChanged[0].title, "二");
    EXPECT_EQ(changes.priceChanged[1].itemId, "5");
    EXPECT_EQ(changes.priceChanged[1].title, "标题5");  // none listed: the catalogue's

    // Items 3 and 6 are both absent from the listing, but 6 belongs to t.shop, so its absence says
    // nothing about s.shop.
    EXPECT_EQ(ids(changes.gone), (std::vector<std::string>{"3"}));
    EXPECT_EQ(changes.gone[0], packaged("3", "s.shop", "30.00", 100));
    // The eight listing entries add up: two added, two changed, three unchanged and one repeat of
    // 8.
    EXPECT_EQ(changes.unchanged, 3);  // 1, 4, 7
}

TEST_F(CatalogueTest, ListingLinesInBothFormats)
{
    PackagedItem item = packaged("42", "s.shop", "9.90", 0);
    item.title = "带,逗号\"引号\"\t和制表";
    item.packagePath = "/home/u/Bestellung_M\xC3\xA4rz.csv";  // UTF-8 on disk
    const std::string tab = catalogueLine(item, CatalogueFormat::Tab);
    const std::string csv = catalogueLine(item, CatalogueFormat::Csv);
    EXPECT_EQ(tab.substr(tab.size() - 2), "\r\n");
    // Eight tabs part nine fields. The tab inside the title has to become a space, or it would be
    // a ninth and shift the columns after it.
    EXPECT_EQ(std::count(tab.begin(), tab.end(), '\t'), 8);
    EXPECT_NE(tab.find("\t带,逗号\"引号\" 和制表\t"), std::string::npos);
    // In CSV the title keeps its tab, since the field is quoted; its own quotes are doubled.
    EXPECT_NE(csv.find(",\"带,逗号\"\"引号\"\"\t和制表\","), std::string::npos);
    // The package path is shown in GBK (ä has no GBK form here: "?").
    EXPECT_NE(tab.find("/home/u/Bestellung_M"), std::string::npos);
    EXPECT_EQ(tab.find("\xC3\xA4"), std::string::npos);

    const std::string header = catalogueHeader(CatalogueFormat::Csv);
    // As many separators as in a row, so the header names nine columns.
    EXPECT_EQ(std::count(header.begin(), header.end(), ','), 8);
}

TEST(CatalogueDates, LocalDayStart)
{
    const std::optional<long long> day = localDayStart("2026-03-01");
    ASSERT_TRUE(day);
    const std::time_t t = static_cast<std::time_t>(*day);
    // Turning the time back into local fields lets the test hold in any time zone. tm_year counts
    // from 1900 and tm_mon from 0, so 126 and 2 are March 2026.
    std::tm local{};
    localtime_r(&t, &local);
    EXPECT_EQ(local.tm_year, 126);
    EXPECT_EQ(local.tm_mon, 2);
    EXPECT_EQ(local.tm_mday, 1);
    EXPECT_EQ(local.tm_hour, 0);
    EXPECT_EQ(local.tm_min, 0);
    // The form must be exactly four, two and two digits with hyphens and nothing after, and the
    // day must exist: 30 February is refused and not carried over into March.
    for (const char* wrong : {"2026-02-30", "2026-13-01", "2026-3-01", "20260301", "", "2026-03-01x", "abcd-ef-gh"}) {
        EXPECT_FALSE(localDayStart(wrong)) << wrong;
    }
}

TEST(CatalogueShops, OneKeyForEveryAddressOfAShop)
{
    struct Case {
        const char* address;
        const char* key;
    };
    // The key is the host in lower case, with its port when one is written. Spaces around the
    // address, the scheme, the path, the query and the fragment fall away, and the scheme may be
    // missing. An address without a host gives an empty key.
    for (const Case& c : std::initializer_list<Case>{
             {"http://shop123.market.example/", "shop123.market.example"},
             {"  HTTPS://Shop123.Market.Example/category-7.htm?x=1 ", "shop123.market.example"},
             {"shop123.market.example/search.htm#list", "shop123.market.example"},
             {"http://Shop123.market.example:8080/", "shop123.market.example:8080"},
             {"http://127.0.0.1:40001/search.htm?cat=5", "127.0.0.1:40001"},
             {"", ""},
             {"http:///path", ""},
         }) {
        EXPECT_EQ(shopKey(c.address), c.key) << c.address;
    }
}

}  // namespace
