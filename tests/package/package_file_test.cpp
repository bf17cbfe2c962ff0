/*
 * Checks that item records become package rows and files whose bytes and columns come out as both
 * layouts demand. A filled record goes through formatPackageRow, which marks quoted fields with
 * "|*|"; writing the file turns those markers into real quotes, and a strict CSV reader then shows
 * what a consumer would see. The later tests drive PackageWriter, which takes rows as they come
 * and puts the file in place at commit, and compare its output with packageFileText for the same
 * rows. The fixture gives the file tests a scratch folder, whose listing is also checked for
 * leftover files.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/scratch_folder.h"
#include "common/strict_csv.h"
#include "common/test_files.h"
#include "package/package_file.h"
#include "support/gbk.h"

using namespace kestrelo;
namespace fs = std::filesystem;
using kestrelo::test::readFile;

namespace {

// Keeps empty parts, so the number of parts is the number of separators plus one: "a,,b" gives
// "a", "" and "b", and an empty text gives one empty part. The header tests rely on this to count
// columns. It knows nothing of quotes, so it suits headers but not data rows.
std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        // Without a further separator, at is npos and the length runs past the end of the text;
        // substr cuts it to what is left, which gives the last part.
        parts.emplace_back(text.substr(start, at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// The records of a package file, which must read whole as strict CSV.
std::vector<test::CsvRecord> readCsv(std::string_view text)
{
    test::CsvReadResult read = test::readCsvStrict(text);
    // A failed EXPECT does not stop the test, so records may come back short after a read error.
    // Callers assert the sizes before they index.
    EXPECT_EQ(read.error, "");
    // The move is spelled out because a member of a local is not moved on return by itself.
    return std::move(read.records);
}

// The baseline that the other tests alter field by field. Many values are unlike their neighbours,
// so a value in the wrong column shows up in the row comparison. The quotes in the description are
// already doubled, the form that passes through formatting unchanged.
ItemRecord ordinaryRecord()
{
    ItemRecord r;
    r.title = "T1";
    r.cid = "50010";
    r.seller_cids = "s1";
    r.location_state = "浙江";
    r.location_city = "杭州";
    r.price = "59";
    r.num = "10";
    r.valid_thru = "14";
    r.freight_payer = "1";
    r.post_fee = "5.00";
    r.ems_fee = "20.00";
    r.express_fee = "10.00";
    r.has_warranty = "1";
    r.approve_status = "200";
    r.list_time = "LT";
    r.modified = "MOD";
    r.cateProps = "1:2;";
    r.skuProps = "SKU;;";
    r.inputPids = "20000";
    r.inputValues = "x";
    r.outer_id = "O1";
    r.propAlias = ";";
    r.num_id = "123";
    r.foodparame = "contact:a，b;";
    r.features = "f";
    r.item_size = "sz";
    r.item_weight = "w";
    r.description = "<p>\"\"q\"\"</p>";
    r.wireless_desc = "wd";
    r.picture = "a:1:0:|;";
    return r;
}

class PackageFileTest : public ::testing::Test {
protected:
    std::string pathText(const char* name) const { return (dir_ / name).string(); }
    test::ScratchFolder scratch_{"package"};
    // Must stay below scratch_: members are initialised in the order of their declaration, and
    // this one asks scratch_ for its path.
    const fs::path dir_ = scratch_.path();
};

}  // namespace

TEST(PackageHeader, FourX)
{
    const std::string header = packageHeader(PackageFormat::Layout4X);
    // The 4X header ends in a space before the line end. Three bytes are therefore cut before
    // splitting, and the space turns up again in the last caption when a file is read back as CSV.
    ASSERT_TRUE(header.ends_with(" \r\n"));
    // The first line end is also the last, so the header is a single line.
    EXPECT_EQ(header.find("\r\n"), header.size() - 2);
    const auto names = split(header.substr(0, header.size() - 3), ',');
    EXPECT_EQ(names.size(), 46u);
    EXPECT_EQ(names.front(), "宝贝名称");
    EXPECT_EQ(names[41], "销售属性别名");
    EXPECT_EQ(names.back(), "宝贝链接");
}

TEST(PackageHeader, FiveX)
{
    const std::string header = packageHeader(PackageFormat::Layout5X);
    ASSERT_TRUE(header.ends_with("\r\n"));
    // Only the final line end is cut here. Splitting at "\n" leaves a "\r" on the first two lines,
    // which is why lines[0] is compared with one and lines[1] loses its last byte, while lines[2]
    // is already bare.
    const auto lines = split(header.substr(0, header.size() - 2), '\n');
    ASSERT_EQ(lines.size(), 3u);
    // 47 commas make 48 fields, so the version line is as wide as the name and caption lines below
    // it.
    EXPECT_EQ(lines[0], "version 1.00" + std::string(47, ',') + "\r");
    const auto names = split(lines[1].substr(0, lines[1].size() - 1), ',');
    const auto captions = split(lines[2], ',');
    EXPECT_EQ(names.size(), 48u);
    EXPECT_EQ(captions.size(), 48u);
    EXPECT_EQ(names[25], "upload_fail_msg");
    EXPECT_EQ(names.back(), "wireless_desc");
    EXPECT_EQ(captions.back(), "无线详情");
}

TEST(PackageRow, OrdinaryRecordsAsLaidOut)
{
    // Pins the exact bytes of both layouts, so any change of column order, constant or quoting
    // fails here. The value 200 of approve_status lands in the column after MOD, not in the one
    // named approve_status, which holds a constant 1.
    const ItemRecord r = ordinaryRecord();
    EXPECT_EQ(formatPackageRow(r, PackageFormat::Layout5X),
              "|*|T1|*|,50010,|*|s1|*|,1,|*|浙江|*|,|*|杭州|*|,1,59,0,10,14,1,5.00,20.00,10.00,0,1,1,0,|*|LT|*|,"
              "|*|<p>\"\"q\"\"</p>|*|,|*|1:2;|*|,0,0,|*|MOD|*|,200,,0,|*|a:1:0:|;|*|,|*||*|,|*|SKU;;|*|,|*|20000|*|,"
              "|*|x|*|,|*|O1|*|,|*|;|*|,0,123,0,2,,1,0,0,contact:a，b;,|*|f|*|,sz,w,|*|wd|*|\r\n");
    // The same record differs here in more than order: propAlias gains a semicolon (";" becomes
    // ";;"), num_id fills two columns, one quoted and one bare, and a link built from it closes
    // the row. The wireless description has no column in this layout.
    EXPECT_EQ(
        formatPackageRow(r, PackageFormat::Layout4X),
        "|*|T1|*|,50010,|*|s1|*|,0,|*|浙江|*|,|*|杭州|*|,|*|1|*|,59,0,10,14,1,5.00,20.00,10.00,,,0,1,1,0,1,"
        "|*|LT|*|,,|*|<p>\"\"q\"\"</p>|*|,,|*|1:2;|*|,,,0,0,|*|MOD|*|,200,,0,|*|a:1:0:|;|*|,|*||*|,|*|SKU;;|*|,"
        "|*|20000|*|,|*|x|*|,|*|O1|*|,|*|;;|*|,0,|*|123|*|,123,|*|http://detail.tmall.com/item.htm?id=123&|*|\r\n");
    // The optional third argument takes the place of the default host and changes the path before
    // item.htm as well as the host name.
    EXPECT_NE(formatPackageRow(r, PackageFormat::Layout4X, "127.0.0.1:9").find("http://127.0.0.1:9/item.htm?id=123&"),
              std::string::npos);
}

TEST_F(PackageFileTest, ColumnsReadBackByName)
{
    ItemRecord r = ordinaryRecord();
    ItemRecord second = r;
    second.propAlias = "1627207:28341:red;";
    second.num_id = "456";
    // Rows can simply be joined, since each formatted row brings its own line end.
    const std::string rows =
        formatPackageRow(r, PackageFormat::Layout5X) + formatPackageRow(second, PackageFormat::Layout5X);
    ASSERT_TRUE(writePackageFile(PackageFormat::Layout5X, rows, pathText("p5.csv")));
    const auto records = readCsv(readFile(dir_ / "p5.csv"));
    // Three header records (version, names, captions) and two rows. Names are therefore
    // records[1], and the rows are records[3] and records[4].
    ASSERT_EQ(records.size(), 5u);
    const auto& names = records[1];
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Guards the index on the next line, as a short row would otherwise be read past its end.
        ASSERT_EQ(records[3].size(), names.size());
        row[names[i]] = records[3][i];
    }
    // The doubled quotes of the record are CSV escapes, so a reader sees one quote for each pair.
    EXPECT_EQ(row["description"], "<p>\"q\"</p>");
    EXPECT_EQ(row["picture"], "a:1:0:|;");
    // The status given in the record is read back under upload_fail_msg, while the approve_status
    // column stays at 1.
    EXPECT_EQ(row["approve_status"], "1");
    EXPECT_EQ(row["upload_fail_msg"], "200");
    EXPECT_EQ(row["propAlias"], ";");
    EXPECT_EQ(row["foodparame"], "contact:a，b;");
    EXPECT_EQ(records[4][34], "1627207:28341:red;");
    EXPECT_EQ(records[4][36], "456");

    ASSERT_TRUE(writePackageFile(PackageFormat::Layout4X, formatPackageRow(second, PackageFormat::Layout4X),
                                 pathText("p4.csv")));
    const auto four = readCsv(readFile(dir_ / "p4.csv"));
    ASSERT_EQ(four.size(), 2u);
    ASSERT_EQ(four[1].size(), 46u);
    // The space before the header's line end belongs to the last field for a strict reader.
    EXPECT_EQ(four[0].back(), "宝贝链接 ");
    // The alias already ends in a semicolon and the 4X layout adds another, so "red;" reads back
    // as "red;;".
    EXPECT_EQ(four[1][41], "1627207:28341:red;;");
    EXPECT_EQ(four[1][43], "456");
    EXPECT_EQ(four[1][44], "456");
    EXPECT_EQ(four[1][45], "http://detail.tmall.com/item.htm?id=456&");
}

TEST_F(PackageFileTest, ItemTextsCannotBreakTheRow)
{
    // Puts commas, quotes, line breaks and marker pieces into fields, including ones such as cid,
    // price and num that an ordinary row writes without quotes. They must read back unchanged, so
    // such fields need quoting when their text calls for it.
    ItemRecord r = ordinaryRecord();
    r.title = "a|*|b\"c";
    r.cid = "1,2";
    r.price = "5\r\n6";
    r.num = "|*|";
    r.foodparame = "x\"y";
    // The trail byte followed by "*|" forms the bytes of a marker. A search that ignores character
    // bounds would turn part of the text into a quote.
    r.seller_cids = "皘*|";  // a double-byte character ending in "|"
    // The closing marker follows this byte directly. If the byte were paired with the marker's
    // first "|", the field would lose its closing quote.
    r.outer_id = "\x81";     // a lone lead byte
    // Before the closing marker this makes "|*|*|", where a plain search from the left finds a
    // marker two bytes too early. The byte 0x1B in front checks that the escape byte itself
    // survives as text.
    r.features = "\x1B|*";
    r.description = "<p>\"\"q\"\"|*|</p>";
    r.item_weight = "w|";
    for (const PackageFormat layout : {PackageFormat::Layout4X, PackageFormat::Layout5X}) {
        const std::string row = formatPackageRow(r, layout);
        // An ordinary row follows the awkward one, so a quote left open or a broken line end would
        // also spoil the second record.
        ASSERT_TRUE(writePackageFile(layout, row + formatPackageRow(ordinaryRecord(), layout), pathText("g.csv")));
        const auto records = readCsv(readFile(dir_ / "g.csv"));
        // The header takes one record in 4X and three in 5X, so this number is also the index of
        // the first row.
        const std::size_t header = layout == PackageFormat::Layout4X ? 1 : 3;
        ASSERT_EQ(records.size(), header + 2);
        const auto& fields = records[header];
        const std::size_t columns = layout == PackageFormat::Layout4X ? 46 : 48;
        ASSERT_EQ(fields.size(), columns);
        EXPECT_EQ(records[header + 1].size(), columns);
        EXPECT_EQ(fields[0], "a|*|b\"c");
        EXPECT_EQ(fields[1], "1,2");
        EXPECT_EQ(fields[2], "皘*|");
        EXPECT_EQ(fields[7], "5\r\n6");
        EXPECT_EQ(fields[9], "|*|");
        if (layout == PackageFormat::Layout5X) {
            EXPECT_EQ(fields[20], "<p>\"q\"|*|</p>");
            EXPECT_EQ(fields[33], "\x81");
            EXPECT_EQ(fields[43], "x\"y");
            EXPECT_EQ(fields[44], "\x1B|*");
            EXPECT_EQ(fields[46], "w|");
        } else {
            EXPECT_EQ(fields[24], "<p>\"q\"|*|</p>");
            EXPECT_EQ(fields[40], "\x81");
        }
    }
}

TEST_F(PackageFileTest, HeaderOnlyPackages)
{
    for (const PackageFormat layout : {PackageFormat::Layout4X, PackageFormat::Layout5X}) {
        // Empty rows are valid input and give a file of just the header, with no extra line end.
        ASSERT_TRUE(writePackageFile(layout, "", pathText("empty.csv")));
        EXPECT_EQ(readFile(dir_ / "empty.csv"), packageHeader(layout));
    }
}

TEST_F(PackageFileTest, FileIsHeaderPlusRowsWithQuotes)
{
    const std::string row = formatPackageRow(ordinaryRecord(), PackageFormat::Layout5X);
    ASSERT_TRUE(writePackageFile(PackageFormat::Layout5X, row, pathText("one.csv")));
    std::string expected = row;
    // Rebuilds the expected file text independently of the writer. This works because no text of
    // the ordinary record holds a marker, and it ends because each pass removes one.
    for (std::size_t at; (at = expected.find("|*|")) != std::string::npos;) {
        expected.replace(at, 3, "\"");
    }
    EXPECT_EQ(readFile(dir_ / "one.csv"), packageHeader(PackageFormat::Layout5X) + expected);
}

TEST_F(PackageFileTest, OverwriteReplacesTheWholeFile)
{
    {
        // The old content is far longer than the new header, so bytes left from it would show. The
        // inner block closes the stream before the package is written.
        std::ofstream old(dir_ / "p.csv", std::ios::binary);
        old << std::string(100000, 'o');
    }
    ASSERT_TRUE(writePackageFile(PackageFormat::Layout4X, "", pathText("p.csv")));
    EXPECT_EQ(readFile(dir_ / "p.csv"), packageHeader(PackageFormat::Layout4X));
    // One entry means that no temporary file stays beside the package.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PackageFileTest, UnwritablePathsFail)
{
    // Three kinds of failure: a parent folder that does not exist, an empty path, and a path taken
    // by a folder. The checks below show that the missing parent is not created and nothing but
    // the folder remains.
    EXPECT_FALSE(writePackageFile(PackageFormat::Layout5X, "", pathText("missing/p.csv")));
    EXPECT_FALSE(writePackageFile(PackageFormat::Layout5X, "", ""));
    fs::create_directories(dir_ / "folder.csv");
    EXPECT_FALSE(writePackageFile(PackageFormat::Layout5X, "", pathText("folder.csv")));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The path is used as the file system's bytes, whatever GBK lacks.
TEST_F(PackageFileTest, FileNamesAsTheSystemHoldsThem)
{
    for (const std::string& name :
         {gbkToUtf8("数据包.csv"), std::string("\xF0\x9F\x98\x80.csv"), std::string("Bestellung_M\xC3\xA4rz.csv")}) {
        ASSERT_TRUE(writePackageFile(PackageFormat::Layout5X, "", (dir_ / name).string())) << name;
        EXPECT_TRUE(fs::is_regular_file(dir_ / name)) << name;
        // The same name with a "w" in front goes through PackageWriter, so both ways of writing
        // are held to the same rule.
        PackageWriter writer(PackageFormat::Layout5X, (dir_ / ("w" + name)).string());
        writer.addRow(formatPackageRow(ordinaryRecord(), PackageFormat::Layout5X));
        ASSERT_TRUE(writer.commit()) << name;
        EXPECT_TRUE(fs::is_regular_file(dir_ / ("w" + name))) << name;
    }
    // A name forced through GBK with "?" for what it lacks would leave these files instead.
    EXPECT_FALSE(fs::exists(dir_ / "?.csv"));
    EXPECT_FALSE(fs::exists(dir_ / "Bestellung_M?rz.csv"));
}

TEST_F(PackageFileTest, LoneQuotesOfADescriptionAreDoubled)
{
    struct Case {
        const char* description;
        const char* readBack;
    };
    // Quotes are taken in pairs from the left. Three in a row are one pair, kept, and one lone
    // quote, doubled; the file then holds four, which read back as two. A quote after a stray 0x81
    // still counts, as it is no valid second byte of a GBK character.
    const Case cases[] = {
        {"a\"\"b", "a\"b"},  // a pair stands as it is
        {"a\"b", "a\"b"},    // a lone quote is doubled
        {"\"\"\"", "\"\""},  // a pair and a lone one
        {"<p class=\"c\">\"", "<p class=\"c\">\""},
        {"\x81\"", "\x81\""},  // after a stray lead byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        ItemRecord r = ordinaryRecord();
        r.description = c.description;
        // Only the 5X layout has a column for this text, so it is checked in that branch alone.
        r.wireless_desc = c.description;
        for (const PackageFormat layout : {PackageFormat::Layout4X, PackageFormat::Layout5X}) {
            ASSERT_TRUE(writePackageFile(layout, formatPackageRow(r, layout), pathText("q.csv")));
            const auto records = readCsv(readFile(dir_ / "q.csv"));
            const std::size_t header = layout == PackageFormat::Layout4X ? 1 : 3;
            ASSERT_EQ(records.size(), header + 1);
            const auto& fields = records[header];
            if (layout == PackageFormat::Layout4X) {
                ASSERT_EQ(fields.size(), 46u);
                EXPECT_EQ(fields[24], c.readBack);
            } else {
                ASSERT_EQ(fields.size(), 48u);
                EXPECT_EQ(fields[20], c.readBack);
                EXPECT_EQ(fields[47], c.readBack);
            }
        }
    }
}

namespace {

// Records whose texts hold what the row and file forms must carry across
// row ends: lone lead bytes at a text's end, marker pieces, the escape
// byte, quotes, Chinese text.
std::vector<ItemRecord> awkwardRecords()
{
    // One record is altered step by step, so the third also carries the changes of the second. The
    // first stays ordinary.
    std::vector<ItemRecord> records;
    ItemRecord r = ordinaryRecord();
    records.push_back(r);
    r.title =
        "标题|*|x\x1B"
        "\x81";
    r.description = "<p>\"\"a\"\" \" |*| 中文</p>\x81";
    // This is the last field of a 5X row, so the lone byte stands right before the closing marker
    // and the row end.
    r.wireless_desc = "\xFE";
    r.propAlias = "别名\x81";
    r.num_id = "9\x81";
    records.push_back(r);
    r.cid = "1,2";
    r.foodparame = "line\r\nbreak";
    r.picture = "|";
    // Between its markers this gives "|*|*|*|*|", in which only the first and last three bytes are
    // markers.
    r.features = "*|*";
    records.push_back(r);
    return records;
}

std::vector<std::string> entries(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator promises no order, so the names are sorted to be comparable with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Rows written one by one as they come give the bytes of the whole package
// written at once; until commit the old file keeps its bytes and no other
// name shows in the folder.
TEST_F(PackageFileTest, AStreamedPackageEqualsTheWholeWrite)
{
    for (const PackageFormat layout : {PackageFormat::Layout4X, PackageFormat::Layout5X}) {
        // Written anew for each layout, so the second pass also starts from known old bytes and
        // not from the first package.
        ASSERT_TRUE(kestrelo::test::writeFile(dir_ / "p.csv", "older"));
        std::string rows;
        PackageWriter writer(layout, pathText("p.csv"));
        EXPECT_TRUE(writer.empty());
        for (const ItemRecord& record : awkwardRecords()) {
            const std::string row = formatPackageRow(record, layout, "mall.example:81");
            rows += row;
            writer.addRow(row);
        }
        EXPECT_FALSE(writer.empty());
        // The rows are already handed over here, yet readers of the path must still see the old
        // file.
        EXPECT_EQ(readFile(dir_ / "p.csv"), "older");
        EXPECT_EQ(entries(dir_), std::vector<std::string>{"p.csv"});
        ASSERT_TRUE(writer.commit());
        EXPECT_EQ(readFile(dir_ / "p.csv"), packageFileText(layout, rows));
        EXPECT_EQ(entries(dir_), std::vector<std::string>{"p.csv"});
    }
}

// Rows given with their places reach the file in the order of their
// places, whatever order they come in; places passed over or never reached
// (a stop) leave no gap and hold no row back.
TEST_F(PackageFileTest, PlacedRowsAreWrittenInTheOrderOfTheirPlaces)
{
    struct Step {
        int place;
        bool row;  // false: passed over
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> expected;  // the places whose rows the file holds, in order
    };
    // In "passed over between", row 2 comes before row 0 and row 3 before word of place 1; once 1
    // is passed over, the order is 0, 2, 3. In "never reached", nothing is said of places 0 and 2,
    // so commit must still bring out 1 and then 3.
    const std::vector<Case> cases = {
        {"in order", {{0, true}, {1, true}, {2, true}, {3, true}}, {0, 1, 2, 3}},
        {"reversed", {{3, true}, {2, true}, {1, true}, {0, true}}, {0, 1, 2, 3}},
        {"passed over between", {{2, true}, {0, true}, {3, true}, {1, false}}, {0, 2, 3}},
        {"passed over first", {{0, false}, {3, true}, {1, false}, {2, true}}, {2, 3}},
        {"never reached", {{3, true}, {1, true}}, {1, 3}},
        {"last passed over", {{1, true}, {0, true}, {3, false}}, {0, 1}},
    };
    std::vector<std::string> rows;
    for (int place = 0; place < 4; ++place) {
        ItemRecord record = awkwardRecords().at(static_cast<std::size_t>(place % 3));
        // Place 3 reuses the first awkward record (3 % 3 is 0), so a number of its own, 1000 to
        // 1003, keeps the rows distinct and makes a swap visible.
        record.num_id = std::to_string(1000 + place);
        rows.push_back(formatPackageRow(record, PackageFormat::Layout5X));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageWriter writer(PackageFormat::Layout5X, pathText("p.csv"));
        for (const Step& step : c.steps) {
            if (step.row) {
                writer.addRowAt(step.place, rows[static_cast<std::size_t>(step.place)]);
            } else {
                writer.passOver(step.place);
            }
        }
        std::string expected;
        for (const int place : c.expected) {
            expected += rows[static_cast<std::size_t>(place)];
        }
        // Asked before commit. In "never reached" no row for place 0 has come, so rows 1 and 3
        // must count even while they wait for their turn.
        EXPECT_EQ(writer.empty(), c.expected.empty());
        ASSERT_TRUE(writer.commit());
        EXPECT_EQ(readFile(dir_ / "p.csv"), packageFileText(PackageFormat::Layout5X, expected));
        EXPECT_EQ(entries(dir_), std::vector<std::string>{"p.csv"});
    }
}

TEST_F(PackageFileTest, AStreamedPackageGivenUpLeavesNothing)
{
    ASSERT_TRUE(kestrelo::test::writeFile(dir_ / "p.csv", "older"));
    const std::string row = formatPackageRow(ordinaryRecord(), PackageFormat::Layout5X);
    {
        // Three ways to end without a package: an explicit discard, destruction with rows but no
        // commit, and a writer that got no rows. The block ends before the folder is checked, so
        // the destructors have run by then.
        PackageWriter discarded(PackageFormat::Layout5X, pathText("p.csv"));
        discarded.addRow(row);
        discarded.discard();
        // Discarding also forgets the rows, so the writer reports itself empty again.
        EXPECT_TRUE(discarded.empty());
        PackageWriter dropped(PackageFormat::Layout5X, pathText("p.csv"));
        dropped.addRow(row);
        PackageWriter neverUsed(PackageFormat::Layout5X, pathText("new.csv"));
    }
    EXPECT_EQ(readFile(dir_ / "p.csv"), "older");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"p.csv"});
}

// When the temporary file cannot be made or written, the rows are held and
// the file is tried whole at commit, as a write at the end would be: a
// folder that is still missing fails with its reason, one made meanwhile
// takes the package.
TEST_F(PackageFileTest, AStreamedPackageWithoutItsFolderIsWrittenAtCommitOrFailsWithTheReason)
{
    const std::vector<ItemRecord> records = awkwardRecords();
    std::string rows;
    // Both writers are made while the folder is missing, so neither constructor nor addRow may
    // fail outright. They differ in when commit is called: before or after the folder is created.
    PackageWriter missing(PackageFormat::Layout4X, pathText("later/p.csv"));
    PackageWriter late(PackageFormat::Layout4X, pathText("later/q.csv"));
    for (const ItemRecord& record : records) {
        const std::string row = formatPackageRow(record, PackageFormat::Layout4X);
        rows += row;
        missing.addRow(row);
        late.addRow(row);
    }
    // Cleared first so that the ENOENT below must come from commit and not from an earlier call.
    errno = 0;
    EXPECT_FALSE(missing.commit());
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(entries(dir_).empty());
    fs::create_directories(dir_ / "later");
    ASSERT_TRUE(late.commit());
    EXPECT_EQ(readFile(dir_ / "later" / "q.csv"), packageFileText(PackageFormat::Layout4X, rows));
    EXPECT_EQ(entries(dir_ / "later"), std::vector<std::string>{"q.csv"});
}

// A write that fails part way (here the file size limit) moves the rows
// written so far back to memory; the package comes out whole once the
// file can be written.
TEST_F(PackageFileTest, AStreamedPackageKeepsItsRowsWhenAWriteFails)
{
    const std::string row = formatPackageRow(ordinaryRecord(), PackageFormat::Layout5X);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Passing the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that the writer can handle.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    PackageWriter writer(PackageFormat::Layout5X, pathText("p.csv"));
    std::string rows;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    rlimit small = before;
    // Leaves room for the header and two rows but not for five. Rows in the file are somewhat
    // shorter than row, as each three-byte marker becomes one quote, but five still do not fit.
    small.rlim_cur = packageHeader(PackageFormat::Layout5X).size() + 2 * row.size() + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 5; ++i) {
        rows += row;
        writer.addRow(row);
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    // The old limit and handler are back before commit, so the file can now take the five rows. A
    // lost or repeated row, or a half-written one, would show in the byte comparison.
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(writer.commit());
    EXPECT_EQ(readFile(dir_ / "p.csv"), packageFileText(PackageFormat::Layout5X, rows));
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"p.csv"});
}
