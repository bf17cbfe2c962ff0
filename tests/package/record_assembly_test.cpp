/*
 * Checks how a parsed item reply becomes an ItemRecord, and on their own the title and price
 * helpers that shape two of its fields. Small helpers write the reply as XML text, build loads it
 * and runs buildItemRecord, and the tests compare the record and the log lines that come back. The
 * settings mostly come from FakeSettings, whose fields a test sets before it builds. Every build
 * starts with a new document and a new record, so no case depends on the one before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "package/record_assembly.h"
#include "support/xml_document.h"

using namespace kestrelo;

namespace {

// The defaults leave a reply's values alone: no price adjusting, no uniform stock, and pairs whose
// sources are empty. The getters return the fields as they stand at the call, so a test must set
// them before it hands the object to buildItemRecord.
struct FakeSettings : LiveSettings {
    bool fourX = false;
    bool adjust = false;
    std::string percent = "100";
    std::string decimals;
    bool uniform = false;
    std::string stock = "100";
    std::array<ReplacementPair, 3> pairs;

    bool fourXChecked() const override { return fourX; }
    bool priceAdjust() const override { return adjust; }
    std::string pricePercent() const override { return percent; }
    std::string priceDecimals() const override { return decimals; }
    bool uniformStock() const override { return uniform; }
    std::string stockValue() const override { return stock; }
    std::array<ReplacementPair, 3> replacements() const override { return pairs; }
};

// An item reply with the given children of "item" (already marked up).
std::string reply(const std::string& itemChildren)
{
    // The children go in unescaped, so a test has to write an entity such as "&amp;" itself where
    // a text is to hold one.
    return "<?xml version=\"1.0\" encoding=\"gb2312\"?><item_get_response><item>" + itemChildren +
           "</item></item_get_response>";
}

std::string element(const std::string& name, const std::string& text)
{
    return "<" + name + ">" + text + "</" + name + ">";
}

// Takes the members in the order in which skuProps joins them with ":", so the expected texts can
// be read straight off the arguments. Every member is written, an empty argument giving an empty
// element.
std::string sku(const std::string& price, const std::string& quantity, const std::string& outerId,
                const std::string& properties)
{
    return "<sku>" + element("price", price) + element("quantity", quantity) + element("outer_id", outerId) +
           element("properties", properties) + "</sku>";
}

struct Built {
    ItemRecord record;
    std::vector<std::string> log;
};

// The default context is worker 2, item 7 of 30, with "123" as the item's number; that number
// reaches the record even if the reply has nothing in it.
Built build(const std::string& bytes, const LiveSettings& settings, RecordContext context = {2, 7, 30, "123"})
{
    XmlDocument document;
    // The result of Load is not checked, because some tests pass texts that are no XML and still
    // expect a record with its default values.
    document.Load(bytes);
    Built built;
    buildItemRecord(
        document, settings, context, [&built](std::string line) { built.log.push_back(std::move(line)); },
        built.record);
    return built;
}

// Each of the 14 names is written even when the reply has no food_security, as name, ":", value
// and ";". The order is part of the expected text.
const char* const kEmptyFood =
    "contact:;design_code:;factory:;factory_site:;food_additive:;mix:;period:;plan_storage:;prd_license_no:;"
    "product_date_end:;product_date_start:;stock_date_end:;stock_date_start:;supplier:;";

}  // namespace

TEST(CleanTitle, Cases)
{
    // "&amp;", also with a second "amp;" behind it, becomes one space, and so do "?", "*", "|",
    // "<" and ">". "&apos;" turns into the character itself, while "&quot;", "&lt;" and "&gt;"
    // stay as entities. "AMP;amp" shows that the search minds the case and needs the whole entity.
    const std::pair<const char*, const char*> cases[] = {
        {"A&amp;B", "A B"},
        {"A&amp;amp;B", "A B"},
        {"50%?", "50% "},
        {"&apos;x&apos;", "'x'"},
        {"a*b|c<d>e", "a b c d e"},
        {"&quot;&lt;&gt;", "&quot;&lt;&gt;"},
        {"AMP;amp", "AMP;amp"},
        {"皘|", "皘 "},  // the trail byte of a character is not a "|"
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(cleanTitle(in), out) << in;
    }
}

TEST(AdjustPrice, Cases)
{
    struct Case {
        const char* price;
        const char* percent;
        const char* decimals;
        const char* expected;
    };
    // The result is price times percent over 100: 33.3 x 120 gives 39.96, and with one decimal 40,
    // since trailing zeros are dropped. Numbers are read from the front up to the first character
    // that does not fit, so "1e3" is 1; text without a number is 0, and full-width digits count.
    // Halves round away from zero, also for 1.005, which a binary double holds slightly too low.
    // Decimals that are no plain small number ("abc", "-1", "2x", a huge one) mean no rounding.
    const Case cases[] = {
        {"50.00", "120", "", "60"},       {"33.3", "120", "", "39.96"},
        {"59.00", "100", "", "59"},       {"59.00", "", "", "0"},
        {"abc", "120", "", "0"},          {"", "120", "", "0"},
        {"１２０", "50", "", "60"},       {"50", "１２０", "", "60"},
        {"-5", "100", "", "-5"},          {"1e3", "100", "", "1"},
        {"100", "-5", "", "-5"},          {"10", "33.333", "", "3.3333"},
        {"10", "33.333", "2", "3.33"},    {"10", "33.333", "２", "3.33"},
        {"10", "33.333", " 2 ", "3.33"},  {"10", "33.333", "abc", "3.3333"},
        {"10", "33.333", "-1", "3.3333"}, {"10", "33.333", "2x", "3.3333"},
        {"33.3", "120", "1", "40"},       {"33.3", "120", "0", "40"},
        {"1.005", "100", "2", "1.01"},    {"2.5", "100", "0", "3"},
        {"-2.5", "100", "0", "-3"},       {"0.4", "100", "0", "0"},
        {"99.995", "100", "2", "100"},    {"10", "33.333", "99999999999", "3.3333"},
        {"1e400", "100", "", "1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(adjustPrice(c.price, c.percent, c.decimals), c.expected)
            << c.price << " x " << c.percent << " / " << c.decimals;
    }
    EXPECT_EQ(adjustPrice(std::string(400, '9'), "100", "2"), "0");  // overflows to infinity
}

TEST(RecordAssembly, FullReply)
{
    const std::string bytes = reply(
        element("title", "新款&amp;amp;T恤*QQ") + element("cid", "50000671") + element("seller_cids", ",1,2,") +
        "<location><state>浙江</state><city>杭州</city></location>" + element("price", "50.00") + element("num", "8") +
        element("features", "mall_v:1") + element("item_size", "bulk:0.1") + element("item_weight", "0.5") +
        "<food_security><contact>x,y</contact><supplier>S</supplier></food_security>" + element("valid_thru", "7") +
        element("freight_payer", "seller") + element("ems_fee", "20.00") + element("express_fee", "10.00") +
        element("post_fee", "5.00") + element("list_time", "2013-01-01 08:00:00") + element("props", "10:11;20:21") +
        element("modified", "2013-02-02 09:00:00") + element("approve_status", "onsale") +
        element("has_warranty", "true") + "<skus>" + sku("33.3", "3", "A1", "1627207:28341") +
        sku("50.00", "0", "", "1627207:3232483") + "</skus>" + element("input_pids", "20000") +
        element("input_str", "Brand") + element("outer_id", "OUT-1") + element("property_alias", "1627207:28341:红") +
        element("desc", "<p>ignored here</p>"));
    FakeSettings settings;
    settings.adjust = true;
    settings.percent = "120";
    settings.uniform = true;
    // Not a number on purpose: the uniform stock is taken over as text, as the skuProps below
    // show.
    settings.stock = "abc";
    // The middle pair has an empty source and must do nothing; its "x" may not turn up in the
    // title.
    settings.pairs = {{{"QQ", "微信"}, {"", "x"}, {"T恤", "衫"}}};

    XmlDocument document;
    ASSERT_TRUE(document.Load(bytes));
    ItemRecord record;
    // Filled beforehand to show that buildItemRecord leaves both fields as they are, even though
    // the reply holds a desc.
    record.description = "kept";
    record.picture = "kept too";
    std::vector<std::string> log;
    buildItemRecord(
        document, settings, {3, 12, 40, "5551212"}, [&log](std::string line) { log.push_back(line); }, record);

    // The doubled "&amp;amp;" and the "*" each become a space, giving "新款 T恤 QQ", and the pairs
    // then turn "T恤" into "衫" and "QQ" into "微信".
    EXPECT_EQ(record.title, "新款 衫 微信");
    EXPECT_EQ(record.num_id, "5551212");
    EXPECT_EQ(record.cid, "50000671");
    EXPECT_EQ(record.seller_cids, ",1,2,");
    EXPECT_EQ(record.location_state, "浙江");
    EXPECT_EQ(record.location_city, "杭州");
    EXPECT_EQ(record.price, "60");
    EXPECT_EQ(record.num, "8");  // uniform stock never touches the item's own stock
    EXPECT_EQ(record.features, "mall_v:1");
    EXPECT_EQ(record.item_size, "bulk:0.1");
    EXPECT_EQ(record.item_weight, "0.5");
    // The ASCII comma in contact comes back as the full-width one. Members the reply lacks keep
    // their name with an empty value.
    EXPECT_EQ(record.foodparame,
              "contact:x，y;design_code:;factory:;factory_site:;food_additive:;mix:;period:;plan_storage:;"
              "prd_license_no:;product_date_end:;product_date_start:;stock_date_end:;stock_date_start:;supplier:S;");
    EXPECT_EQ(record.valid_thru, "7");
    EXPECT_EQ(record.freight_payer, "1");
    EXPECT_EQ(record.ems_fee, "20.00");
    EXPECT_EQ(record.express_fee, "10.00");
    EXPECT_EQ(record.post_fee, "5.00");
    EXPECT_EQ(record.list_time, "2013-01-01 08:00:00");
    EXPECT_EQ(record.cateProps, "10:11;20:21;");
    EXPECT_EQ(record.modified, "2013-02-02 09:00:00");
    EXPECT_EQ(record.approve_status, "200");
    EXPECT_EQ(record.has_warranty, "1");
    // 33.3 and 50.00 are raised by 120 percent to 39.96 and 60, and both quantities, 3 and 0, give
    // way to the uniform stock. Each sku ends in ";" and one more ";" closes the list.
    EXPECT_EQ(record.skuProps, "39.96:abc:A1:1627207:28341;60:abc::1627207:3232483;;");
    EXPECT_EQ(record.inputPids, "20000");
    EXPECT_EQ(record.inputValues, "Brand");
    EXPECT_EQ(record.outer_id, "OUT-1");
    EXPECT_EQ(record.propAlias, "1627207:28341:红;");
    EXPECT_EQ(record.description, "kept");
    EXPECT_EQ(record.picture, "kept too");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "线程：3  开始获取 第：12/40 个宝贝   基本信息！");
    EXPECT_EQ(log[1], "线程：3  获取成功 第：12/40 个宝贝   基本信息！");
}

TEST(RecordAssembly, EmptyOrErrorReplies)
{
    // No text, no XML, a well-formed error reply and an item without children must all lead to the
    // same record of defaults.
    const std::string replies[] = {
        "",
        "not xml at all \x81\xFF",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><error_response><code>7</code><msg>limit</msg></error_response>",
        reply(""),
    };
    FakeSettings settings;
    settings.adjust = true;  // an empty price adjusts to 0
    for (const std::string& bytes : replies) {
        const Built built = build(bytes, settings);
        const ItemRecord& r = built.record;
        EXPECT_EQ(r.title, "") << bytes;
        EXPECT_EQ(r.num_id, "123");
        EXPECT_EQ(r.freight_payer, "0");
        EXPECT_EQ(r.approve_status, "100");
        EXPECT_EQ(r.has_warranty, "0");
        EXPECT_EQ(r.cateProps, ";");
        EXPECT_EQ(r.skuProps, ";");
        EXPECT_EQ(r.propAlias, ";");
        EXPECT_EQ(r.price, "0");
        EXPECT_EQ(r.foodparame, kEmptyFood);
        // Started, but not said to be fetched: the record has no title.
        ASSERT_EQ(built.log.size(), 1u);
        EXPECT_NE(built.log[0].find("开始获取"), std::string::npos);
    }
}

TEST(RecordAssembly, CodedFields)
{
    struct Case {
        std::string children;
        bool fourX;
        // A pointer to member, so that one table can check different fields of the record.
        std::string ItemRecord::*field;
        const char* expected;
    };
    // The freight codes swap with fourX: seller is 2 with it and 1 without, buyer the reverse; an
    // empty payer is 0 and an unknown word passes through. props gets a closing ";" even after one
    // that is there ("10:11;" becomes "10:11;;"), but not where its one ";" stands first. The
    // title case shows that "&lt;" reaches the record undecoded.
    const Case cases[] = {
        {element("freight_payer", "seller"), true, &ItemRecord::freight_payer, "2"},
        {element("freight_payer", "seller"), false, &ItemRecord::freight_payer, "1"},
        {element("freight_payer", "buyer"), true, &ItemRecord::freight_payer, "1"},
        {element("freight_payer", "buyer"), false, &ItemRecord::freight_payer, "2"},
        {element("freight_payer", ""), true, &ItemRecord::freight_payer, "0"},
        {element("freight_payer", "Seller"), true, &ItemRecord::freight_payer, "Seller"},
        {element("props", "10:11;20:21"), false, &ItemRecord::cateProps, "10:11;20:21;"},
        {element("props", "10:11;"), false, &ItemRecord::cateProps, "10:11;;"},
        {element("props", ";10:11"), false, &ItemRecord::cateProps, ";10:11"},
        {element("props", ";"), false, &ItemRecord::cateProps, ";"},
        {element("props", "10:11"), false, &ItemRecord::cateProps, "10:11;"},
        {element("approve_status", "instock"), false, &ItemRecord::approve_status, "instock"},
        {element("approve_status", "onsale"), false, &ItemRecord::approve_status, "200"},
        {element("has_warranty", "True"), false, &ItemRecord::has_warranty, "0"},
        {element("has_warranty", "true"), false, &ItemRecord::has_warranty, "1"},
        {element("property_alias", ""), false, &ItemRecord::propAlias, ";"},
        {element("price", "59.00"), false, &ItemRecord::price, "59.00"},  // unadjusted stays as given
        {element("title", "a&amp;b&lt;c"), false, &ItemRecord::title, "a b&lt;c"},
    };
    for (const Case& c : cases) {
        FakeSettings settings;
        settings.fourX = c.fourX;
        EXPECT_EQ(build(reply(c.children), settings).record.*c.field, c.expected) << c.children;
    }
}

TEST(RecordAssembly, SaleProperties)
{
    struct Case {
        const char* name;
        std::string skus;
        bool adjust;
        const char* percent;
        const char* decimals;
        bool uniform;
        const char* expected;
    };
    // An empty list still gives ";". In the trimming case only the space before the first price
    // goes; spaces in front of a ";" stay, full-width ones included. A sku without members keeps
    // its three ":", so the positions hold.
    const Case cases[] = {
        {"none", "", false, "100", "", false, ";"},
        {"empty list", "<skus></skus>", true, "120", "", true, ";"},
        {"two in reply order", "<skus>" + sku("10.00", "3", "o1", "1:2") + sku("20", "4", "o2", "1:3") + "</skus>",
         false, "100", "", false, "10.00:3:o1:1:2;20:4:o2:1:3;;"},
        {"adjusted and rounded", "<skus>" + sku("10", "3", "", "p") + sku("33.3", "4", "", "q") + "</skus>", true,
         "120", "0", false, "12:3::p;40:4::q;;"},
        {"spaces at the ends trimmed", "<skus>" + sku(" 1", "2", "3", "4 ") + sku("5", "6", "7", "8　 ") + "</skus>",
         false, "100", "", false, "1:2:3:4 ;5:6:7:8　 ;;"},
        {"uniform stock", "<skus>" + sku("1", "3", "", "p") + "</skus>", false, "100", "", true, "1:１２::p;;"},
        {"missing members", "<skus><sku/><sku><price>2</price></sku></skus>", false, "100", "", false, ":::;2:::;;"},
    };
    for (const Case& c : cases) {
        FakeSettings settings;
        settings.adjust = c.adjust;
        settings.percent = c.percent;
        settings.decimals = c.decimals;
        settings.uniform = c.uniform;
        // Full-width digits, which must come through unchanged; only the case with uniform set
        // uses them.
        settings.stock = "１２";
        EXPECT_EQ(build(reply(element("title", "t") + c.skus), settings).record.skuProps, c.expected) << c.name;
    }
}

TEST(RecordAssembly, HugeAndOddFields)
{
    const std::string longTitle(1 << 20, 'x');
    FakeSettings settings;
    settings.adjust = true;
    // Read as 1, not 1000, so the full-width price 120 becomes 1.2.
    settings.percent = "1e3";
    const Built built = build(reply(element("title", longTitle) + element("price", "１２０") + element("num", "-5") +
                                    element("props", std::string(100000, ';'))),
                              settings);
    EXPECT_EQ(built.record.title, longTitle);
    EXPECT_EQ(built.record.price, "1.2");
    EXPECT_EQ(built.record.num, "-5");
    // One ";" more than was given: a run of them is closed like any other text, unlike the lone
    // ";" of the coded fields.
    EXPECT_EQ(built.record.cateProps.size(), 100001u);
}

TEST(RecordAssembly, SettingsAreReadWhenUsed)
{
    // Uses the real GenerationSettings. The page is changed between two builds of the same bytes,
    // and the second build must follow the change, so nothing read for the first may be kept.
    GenerationSettings settings;
    ConfigurationValues page;
    page.fourXChecked = true;
    settings.setPage(page);
    const std::string bytes = reply(element("title", "t") + element("freight_payer", "seller"));
    EXPECT_EQ(build(bytes, settings).record.freight_payer, "2");
    page.fourXChecked = false;
    settings.setPage(page);
    EXPECT_EQ(build(bytes, settings).record.freight_payer, "1");
}
