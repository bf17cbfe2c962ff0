/*
 * Builds small result pages from item strings in each layout and checks the layout number, rows
 * and decoded titles that matchItemPage reads from them. The listing goes between the two markers
 * that listingPart cuts at, so a test steers what is seen by where it puts text. Further tests
 * feed in large and random input, and compare layoutMatches with a plain regex iteration over the
 * same pattern. The random generators have fixed seeds, so a failing page comes up again on the
 * next run.
 */
#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <chrono>
#include <random>

#include "intake/page_layouts.h"

using namespace kestrelo;

namespace {

// A result page: the listing sits between "排序" and "到第".
std::string page(const std::string& listing)
{
    // The listing is wrapped in a div, so what listingPart returns for such a page also holds that
    // tag and the text "跳转" ahead of the end marker.
    return "<html><head><title>店铺</title></head><body>综合排序<div>" + listing + "</div>跳转到第<input>页</body>";
}

std::string layout1Item(const std::string& link, const std::string& title, const std::string& price)
{
    // Takes the whole link, so that a case can leave out the & or write ID in capitals. The line
    // breaks and blanks around the title must not reach the row: the expected titles are bare.
    return "<a target=\"_blank\" href=\"" + link + "\" class=\"permalink\" style=\"\">\n" + title +
           "\n      </a><div>&yen;</s><strong>" + price + "</strong>\n</div>";
}

std::string layout2Item(const std::string& id, const std::string& title, const std::string& price)
{
    return "<a class=\"item-name\" href=\"http://item.taobao.com/item.htm?id=" + id + "\" target=\"_blank\">" + title +
           "</a><span class=\"c-price\">" + price + "</span>";
}

std::string layout3Item(const std::string& id, const std::string& title, const std::string& price)
{
    return "<a title=\"" + title + "\"  href=\"http://item.taobao.com/item.htm?id=" + id +
           "\" target=\"_blank\"><img></a><strong>" + price + " 元</strong>";
}

std::string layout4Item(const std::string& link, const std::string& title, const std::string& price)
{
    // Same class and price markup as layout 2; what sets it apart is the extra attribute and the
    // line break between class and href.
    return "<a class=\"item-name\" data-spm=\"d1\"\r\n   href=\"" + link + "\" target=\"_blank\">" + title +
           "</a><span class=\"c-price\">" + price + "</span>";
}

std::vector<FoundItem> items(std::initializer_list<FoundItem> list) { return list; }

}  // namespace

TEST(PageLayouts, EachLayoutGivesIdTitleAndPrice)
{
    struct Case {
        const char* what;
        std::string page;
        int layout;
        std::vector<FoundItem> expected;
    };
    // Prices are paired with matches by position, counting matches that give no row. In the layout
    // 4 case the second link has no &, so it is dropped but still uses up 1.00, and id 323 gets
    // 2.00. When prices run out the row stays with an empty price, as for the fourth of four items
    // with three prices. Layout 1 is chosen even where a layout 2 item stands first, and that item
    // is then left out.
    const Case cases[] = {
        {"layout 1, id up to the first &",
         page(layout1Item("http://item.taobao.com/item.htm?id=123&abc=1", "连衣裙", "59.00") +
              layout1Item("http://item.taobao.com/item.htm?ID=77&x", "T恤", "9.90")),
         1, items({{"123", "连衣裙", "59.00"}, {"77", "T恤", "9.90"}})},
        {"layout 1 without & after the id gives no row",
         page(layout1Item("http://item.taobao.com/item.htm?id=123", "a", "1") +
              layout1Item("http://item.taobao.com/item.htm?id=5&z", "b", "2")),
         1, items({{"5", "b", "2"}})},
        {"layout 2 keeps everything after id= up to the quote",
         page(layout2Item("456", "旺铺宝贝", "19.90") + layout2Item("457&spm=a1", "second", "20.00")), 2,
         items({{"456", "旺铺宝贝", "19.90"}, {"457&spm=a1", "second", "20.00"}})},
        {"layout 3 takes the title attribute and the link's id", page(layout3Item("789", "街宝贝", "5.00")), 3,
         items({{"789", "街宝贝", "5.00"}})},
        {"layout 4, id before the first &, attributes across lines; no & gives no row",
         page(layout4Item("http://detail.tmall.com/item.htm?id=321&ns=1", "天猫宝贝", "88.00") +
              layout4Item("http://detail.tmall.com/item.htm?id=322", "plain", "1.00") +
              layout4Item("http://detail.tmall.com/item.htm?id=323&a", "third", "2.00")),
         4, items({{"321", "天猫宝贝", "88.00"}, {"323", "third", "2.00"}})},  // prices pair with match 3
        {"markers in capitals", page("<A CLASS=\"ITEM-NAME\" HREF=\"http://x/item.htm?ID=9\" TARGET=\"_BLANK\">Up</A>"),
         2, items({{"9", "Up", ""}})},
        {"layout 1 text wins over layout 2 items",
         page(layout2Item("1", "two", "2.00") + layout1Item("http://i/item.htm?id=2&a", "one", "1.00")), 1,
         items({{"2", "one", "1.00"}})},
        {"four items, three prices",
         page(layout2Item("1", "a", "1") + layout2Item("2", "b", "2") + layout2Item("3", "c", "3") +
              "<a class=\"item-name\" href=\"http://i/item.htm?id=4\" target=\"_blank\">d</a>"),
         2, items({{"1", "a", "1"}, {"2", "b", "2"}, {"3", "c", "3"}, {"4", "d", ""}})},
        {"GBK characters whose trail bytes are | and \\ stay whole",
         page(layout2Item("5", "\x81\x7C\x95\x5C", "\x81\x7C")), 2, items({{"5", "\x81\x7C\x95\x5C", "\x81\x7C"}})},
        {"an empty page", "", 0, {}},
        {"no layout", page("<p>nothing here</p>"), 0, {}},
    };
    for (const Case& c : cases) {
        const PageItems found = matchItemPage(c.page);
        EXPECT_EQ(found.layout, c.layout) << c.what;
        EXPECT_EQ(found.items, c.expected) << c.what;
    }
}

TEST(PageLayouts, OnlyTheListingBetweenTheMarkersCounts)
{
    const std::string item = layout2Item("1", "a", "1");
    struct Case {
        std::string page;
        std::string listing;
    };
    // The cut runs from the first start marker to the first end marker after it, so a second "排序"
    // stays in the text. Without a start marker it begins at the top of the page; without an end
    // marker behind the start marker it is empty.
    const Case cases[] = {
        {"head" + item + "排序body到第tail", "body"},
        {"no sort marker " + item + "到第tail", "no sort marker " + item},
        {"排序" + item + " no end marker", ""},
        {"到第 before 排序" + item, ""},
        {"排序a排序b到第c到第", "a排序b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(listingPart(c.page), c.listing) << c.page;
    }
    EXPECT_TRUE(matchItemPage("排序 x 到第" + item).items.empty());
    EXPECT_EQ(layoutName(1), "普通");
    EXPECT_EQ(layoutName(3), "店铺街");
    EXPECT_EQ(layoutName(5), "");
}

TEST(PageLayouts, HostilePagesEndWithoutCrashOrHang)
{
    // Openings of every layout without their closing markers, 5 MB of them:
    // the engine's complexity limit counts as no match.
    std::string open = "排序";
    // One round adds 117 bytes, so there are about 45,000 places where a match can begin and look
    // for an end that never comes.
    while (open.size() < 5 * 1024 * 1024) {
        open +=
            "<a class=\"item-name\" href=\"x?id=1 <a title=\"t\"  href=\"y?id=2 "
            "<a target=\"_blank\" href=\"z\" class=\"permalink\" style=\"\">\n";
    }
    open += "到第";
    const auto started = std::chrono::steady_clock::now();
    const PageItems found = matchItemPage(open);
    EXPECT_TRUE(found.items.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

    // Random bytes with the markers in between.
    std::mt19937 random(11);
    std::string binary(300000, '\0');
    for (char& c : binary) {
        c = static_cast<char>(random());
    }
    // The bytes added at 1000 only shift the later offset, so the start marker stays ahead of the
    // end marker, with nearly 200,000 random bytes between them.
    binary.insert(1000, "排序");
    binary.insert(200000, "到第");
    EXPECT_NO_FATAL_FAILURE(matchItemPage(binary));
}

TEST(PageLayouts, MatchesAreThoseOfThePlainEngineIteration)
{
    // Pages made of pieces of every layout in random order, read both by the
    // layout matcher and by a plain left-to-right iteration of the engine.
    const std::vector<std::string> pieces = {
        "<a target=\"_blank\" href=\"",
        "\" class=\"permalink\" style=\"\">\n",
        "\n",
        "  ",
        "</a>",
        "</A>",
        "<a class=\"item-name\" href=\"",
        "<A CLASS=\"Item-Name\"",
        "id=",
        "ID=",
        "\" target=\"_blank\">",
        "&",
        "<a title=\"",
        "\"  href=\"",
        "&yen;</s><strong>",
        "</strong>\n",
        "<span class=\"c-price\">",
        "</span>",
        "<strong>",
        " 元</strong>",
        "x",
        "12",
        "\r\n",
        "\t",
        "宝贝",
        "\x81\x7C",
        "href=\"",
    };
    std::mt19937 random(3);
    // Two empty results also compare equal, so the matches are counted to prove that the
    // comparison was not made on nothing.
    std::size_t matchesSeen = 0;
    for (int round = 0; round < 1500; ++round) {
        std::string text;
        const int count = 1 + static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i) {
            text += pieces[random() % pieces.size()];
        }
        for (int layout = 1; layout <= 4; ++layout) {
            for (bool price : {false, true}) {
                const boost::regex re(layoutPattern(layout, price), boost::regex::perl | boost::regex::icase);
                std::vector<std::vector<std::string>> expected;
                for (boost::cregex_iterator it(text.data(), text.data() + text.size(), re), end; it != end; ++it) {
                    std::vector<std::string> groups;
                    for (std::size_t g = 0; g < it->size(); ++g) {
                        // Group 0 is the whole match. A group that took no part gives an empty
                        // string, so it compares equal to one that matched no characters.
                        groups.push_back((*it)[static_cast<int>(g)].str());
                    }
                    expected.push_back(std::move(groups));
                }
                matchesSeen += expected.size();
                ASSERT_EQ(layoutMatches(layout, price, text), expected)
                    << "layout " << layout << " price " << price << " text:\n"
                    << text;
            }
        }
    }
    EXPECT_GT(matchesSeen, 2000u);  // the pages did exercise the patterns
}

TEST(PageNames, EntitiesAreDecodedOnce)
{
    struct Case {
        std::string page;
        std::string name;
    };
    // 26032 is 0x65B0, so the decimal and both hex spellings give the same character. A reference
    // that is unknown, has no digits, lacks its semicolon or lies above the last code point,
    // 1114111, is copied unchanged. After the lead byte 0x81 the & is still decoded, as GBK trail
    // bytes begin at 0x40 and & is 0x26.
    const Case cases[] = {
        {"A&amp;B", "A&B"},
        {"&lt;b&gt; &quot;x&quot; &apos;y&apos;", "<b> \"x\" 'y'"},
        {"&#26032;&#x65B0;&#X65b0;", "新新新"},
        {"&ldquo;好&rdquo;&hellip;", "“好”…"},
        {"a&nbsp;b&#9;c", "a b c"},
        {"&amp;lt;", "&lt;"},          // one pass
        {"A & B &amp", "A & B &amp"},  // not references
        {"&unknown; &#; &#x; &#12a;", "&unknown; &#; &#x; &#12a;"},
        {"a&#124;&#124;b", "a&#124;&#124;b"},  // the list file's separator stays a reference
        {"&#x1F600;", "&#x1F600;"},            // GBK cannot hold it
        {"&#99999999;", "&#99999999;"},
        {"\x81"
         "&amp;",
         "\x81&"},  // "&" is never a trail byte
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeEntities(c.page), c.name) << c.page;
    }
}

TEST(PageNames, TitlesOfAResultPageAreDecoded)
{
    // The "&x" is needed: without an & after the id this layout gives no row, and the size check
    // below would fail.
    const PageItems found = matchItemPage(page(layout1Item("http://item.example/item.htm?id=5&x", "A&amp;B", "1.00")));
    ASSERT_EQ(found.items.size(), 1u);
    EXPECT_NE(found.items[0].title.find("A&B"), std::string::npos) << found.items[0].title;
    EXPECT_EQ(found.items[0].title.find("&amp;"), std::string::npos);
}
