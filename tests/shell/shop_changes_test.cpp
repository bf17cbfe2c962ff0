// The change report's files: texts that would break a CSV row or an HTML
// page stay texts, and the kinds a report leaves out have no table.
#include <gtest/gtest.h>

#include "common/strict_csv.h"
#include "shell/shop_changes.h"
#include "support/gbk.h"

using namespace kestrelo;

namespace {

// Builds one fixed report with a row for four of the kinds and none for DetailsChanged, so the
// tests can also see how a kind without rows is treated. Item 12 stands in two rows, with the same
// address and price, so that listRowsOf() has a duplicate to fold. After the title, a row holds
// the old and the new value, then the address and price that a list row takes over.
ChangeReport awkwardReport(bool details)
{
    ChangeReport report;
    report.address = "http://shop.example.com/?a=1&b=<2>";
    report.shop = "shop.example.com";
    report.details = details;
    report.rows = {
        {ChangeKind::New, "11", "韩版\"连衣裙\", 新款", "", "35.00", "http://x/item.htm?id=11", "35.00"},
        {ChangeKind::PriceChanged, "12", "<script>alert(1)</script> A&B", "10.00", "12.50", "http://x/item.htm?id=12",
         "12.50"},
        {ChangeKind::Gone, "13", "多行\r\n标题", "9.90", "", "", ""},
        {ChangeKind::StockChanged, "12", "<script>alert(1)</script> A&B", "100", "98", "http://x/item.htm?id=12",
         "12.50"},
    };
    return report;
}

}  // namespace

TEST(ShopChangeReport, CsvRowsHoldAwkwardTextsWhole)
{
    const std::string csv = changeReportCsv(awkwardReport(true));
    const test::CsvReadResult read = test::readCsvStrict(csv);
    ASSERT_EQ(read.error, "") << csv;
    // One header record and four rows make five. The line break inside item 13's title must stay
    // within its quoted field; otherwise it would start a further record.
    ASSERT_EQ(read.records.size(), 5u);
    const ChangeReport report = awkwardReport(true);
    for (std::size_t i = 0; i < report.rows.size(); ++i) {
        const ChangeRow& row = report.rows[i];
        // Record 0 is the header, so row i is compared with record i + 1.
        EXPECT_EQ(read.records[i + 1],
                  (test::CsvRecord{changeKindName(row.kind), row.itemId, row.title, row.oldValue, row.newValue}));
    }
}

TEST(ShopChangeReport, HtmlEscapesTextsAndHasATablePerKind)
{
    for (const bool details : {false, true}) {
        // The same rows go in both times, so any difference in the page comes from the details
        // flag alone.
        const std::string html = changeReportHtml(awkwardReport(details));
        EXPECT_EQ(html.find("<script>"), std::string::npos);
        EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt; A&amp;B"), std::string::npos);
        EXPECT_NE(html.find(gbkToUtf8("韩版&quot;连衣裙&quot;, 新款")), std::string::npos);
        EXPECT_NE(html.find("?a=1&amp;b=&lt;2&gt;"), std::string::npos);
        EXPECT_EQ(html.find("<2>"), std::string::npos);
        // UTF-8 throughout: the GBK bytes of a title are not there.
        EXPECT_EQ(html.find("韩版"), std::string::npos);
        std::size_t headings = 0;
        // Stepping one character past a match keeps the search from finding the same heading for
        // ever.
        for (std::size_t at = 0; (at = html.find("<h2>", at)) != std::string::npos; ++at) {
            ++headings;
        }
        // With details there are five headings although the rows cover four kinds, so a heading
        // does not depend on a row being there.
        EXPECT_EQ(headings, details ? 5u : 3u);
        EXPECT_EQ(html.find(gbkToUtf8("库存变化")) != std::string::npos, details);
    }
}

TEST(ShopChangeReport, ListRowsOfTheKindsAskedEachItemOnce)
{
    const ChangeReport report = awkwardReport(true);
    const std::vector<ItemRow> rows =
        listRowsOf(report, {ChangeKind::New, ChangeKind::PriceChanged, ChangeKind::StockChanged, ChangeKind::Gone});
    // Four rows become two: 13 is left out even though Gone was asked for, and 12 comes under both
    // PriceChanged and StockChanged.
    ASSERT_EQ(rows.size(), 2u);  // a gone item has no row; item 12 once
    EXPECT_EQ(rows[0].itemId, "11");
    EXPECT_EQ(rows[0].address, "http://x/item.htm?id=11");
    EXPECT_EQ(rows[1].itemId, "12");
    EXPECT_EQ(rows[1].price, "12.50");
    EXPECT_TRUE(listRowsOf(report, {ChangeKind::DetailsChanged}).empty());
}
