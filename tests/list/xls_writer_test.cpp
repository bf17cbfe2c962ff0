/*
 * Writes item lists as .xls workbooks and reads them back with an independent reader, to check
 * that names, prices and addresses arrive as exactly the text given. Some tests go through
 * ListFiles and others drive XlsWriter directly; readWithFreeXl then turns the file into a
 * ReadSheet for comparison. One test walks the workbook's raw records instead, and another has
 * LibreOffice convert the file to CSV. Texts go in as GBK and come back as UTF-8, so expected
 * values holding Chinese characters pass through u8.
 */
#include <gtest/gtest.h>

#include <freexl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/scratch_folder.h"
#include "list/item_list.h"
#include "list/list_files.h"
#include "list/xls_writer.h"
#include "support/gbk.h"

using namespace kestrelo;
namespace fs = std::filesystem;

namespace {

// A sheet as FreeXL reads it: cell texts (UTF-8) by (row, column); blank
// cells map to "".
struct ReadSheet {
    int status = FREEXL_OK;
    unsigned biffVersion = 0;
    unsigned rows = 0;
    unsigned short columns = 0;
    std::map<std::pair<unsigned, unsigned>, std::string> cells;
    std::map<std::pair<unsigned, unsigned>, int> types;
};

// Each step runs only while the status is FREEXL_OK, so the first error code is the one the caller
// sees. Callers assert on the status before they trust the cells, which may be incomplete after an
// error.
ReadSheet readWithFreeXl(const fs::path& file)
{
    ReadSheet sheet;
    const void* handle = nullptr;
    sheet.status = freexl_open(file.c_str(), &handle);
    if (sheet.status == FREEXL_OK) {
        freexl_get_info(handle, FREEXL_BIFF_VERSION, &sheet.biffVersion);
        sheet.status = freexl_select_active_worksheet(handle, 0);
    }
    if (sheet.status == FREEXL_OK) {
        sheet.status = freexl_worksheet_dimensions(handle, &sheet.rows, &sheet.columns);
    }
    for (unsigned r = 0; sheet.status == FREEXL_OK && r < sheet.rows; ++r) {
        for (unsigned short c = 0; c < sheet.columns; ++c) {
            FreeXL_CellValue value{};
            sheet.status = freexl_get_cell_value(handle, r, c, &value);
            // This break leaves only the column loop; the row loop ends because its condition
            // tests the same status.
            if (sheet.status != FREEXL_OK) {
                break;
            }
            sheet.types[{r, c}] = value.type;
            // A number or any other cell type gets no entry in cells, so a price stored as a
            // number fails the comparison with the expected map. Texts are copied into std::string
            // here and stay valid after the handle is closed.
            if (value.type == FREEXL_CELL_SST_TEXT || value.type == FREEXL_CELL_TEXT) {
                sheet.cells[{r, c}] = value.value.text_value;
            } else if (value.type == FREEXL_CELL_NULL) {
                sheet.cells[{r, c}] = "";
            }
        }
    }
    freexl_close(handle);
    return sheet;
}

std::string u8(std::string_view gbk) { return gbkToUtf8(gbk); }

class SpreadsheetTest : public ::testing::Test {
protected:
    test::ScratchFolder scratch_{"xls"};
    // Initialised from scratch_, so it must stay declared after it.
    const fs::path folder_ = scratch_.path();
};

}  // namespace

TEST_F(SpreadsheetTest, HeadingsThenNamePriceAddressPerRow)
{
    ItemList list;
    // The values are ones a spreadsheet would alter if they were not stored as text: 00123 would
    // become 123, 1E5 would become 100000 and =1+1 would be calculated. The empty price checks
    // that a blank cell is still written.
    list.appendRow("连衣裙 2024新款", "", "http://item.taobao.com/item.htm?id=1", "1");
    list.appendRow("00123", "0012.50", "http://item.taobao.com/item.htm?id=2", "2");
    list.appendRow("=1+1", "1E5", "http://item.taobao.com/item.htm?id=3", "3");
    const ListFiles::Message message = ListFiles::openInSpreadsheet(list, folder_, false);
    EXPECT_FALSE(message.shown) << u8(message.text);
    const fs::path file = ListFiles::spreadsheetPath(folder_);
    ASSERT_EQ(file, folder_ / "temp.xls");

    const ReadSheet sheet = readWithFreeXl(file);
    ASSERT_EQ(sheet.status, FREEXL_OK);
    EXPECT_EQ(sheet.biffVersion, static_cast<unsigned>(FREEXL_BIFF_VER_8));
    EXPECT_EQ(sheet.rows, 4u);    // rows 1 to 4
    EXPECT_EQ(sheet.columns, 3);  // column D stays empty
    const std::map<std::pair<unsigned, unsigned>, std::string> expected = {
        {{0, 0}, u8("宝贝名称")},
        {{0, 1}, u8("宝贝价格")},
        {{0, 2}, u8("宝贝地址")},
        {{1, 0}, u8("连衣裙 2024新款")},
        {{1, 1}, ""},
        {{1, 2}, "http://item.taobao.com/item.htm?id=1"},
        {{2, 0}, "00123"},
        {{2, 1}, "0012.50"},
        {{2, 2}, "http://item.taobao.com/item.htm?id=2"},
        {{3, 0}, "=1+1"},
        {{3, 1}, "1E5"},
        {{3, 2}, "http://item.taobao.com/item.htm?id=3"},
    };
    EXPECT_EQ(sheet.cells, expected);
}

TEST_F(SpreadsheetTest, EmptyListGivesTheHeadingRowAlone)
{
    ItemList list;
    const fs::path file = folder_ / "temp.xls";
    // The temporary stream closes at the end of this statement, so the old bytes are on disk
    // before the writer has to replace them.
    std::ofstream(file) << "an older copy";
    EXPECT_FALSE(ListFiles::writeSpreadsheet(list, file).shown);
    const ReadSheet sheet = readWithFreeXl(file);
    ASSERT_EQ(sheet.status, FREEXL_OK);
    EXPECT_EQ(sheet.rows, 1u);
    EXPECT_EQ(sheet.cells.at({0, 2}), u8("宝贝地址"));
}

TEST(XlsWriter, EveryCellCarriesTheTextFormat)
{
    XlsWriter writer;
    writer.set(0, 0, "a");
    writer.set(1, 1, "");
    writer.set(2, 2, "c");
    const std::string stream = writer.workbookStream();
    // Reads a little-endian 16-bit value. The casts to unsigned char keep bytes from 0x80 up from
    // being sign-extended.
    auto u16 = [&stream](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(stream[at]) |
                                     (static_cast<unsigned char>(stream[at + 1]) << 8));
    };
    std::vector<unsigned> xfFormats;
    std::vector<unsigned> cellXfs;
    // Each record is a 2-byte type, a 2-byte length and then that many bytes of data, so a step
    // moves at least 4 bytes and the loop ends even on empty records.
    for (std::size_t at = 0; at + 4 <= stream.size();) {
        const unsigned type = u16(at), length = u16(at + 2);
        ASSERT_LE(at + 4 + length, stream.size());
        if (type == 0x00E0) {
            // XF records are numbered by their order in the stream, so the position in xfFormats
            // is the index that cells refer to. The number format follows the 2-byte font index.
            xfFormats.push_back(u16(at + 4 + 2));
        } else if (type == 0x00FD || type == 0x0201) {  // LABELSST, BLANK
            // Both record types begin with row, column and XF index, 2 bytes each, which puts the
            // index at offset 4.
            cellXfs.push_back(u16(at + 4 + 4));
        }
        at += 4 + length;
    }
    // Two texts and one blank: the cell set to "" must have a record of its own, or it would carry
    // no format.
    ASSERT_EQ(cellXfs.size(), 3u);
    for (unsigned xf : cellXfs) {
        ASSERT_LT(xf, xfFormats.size());
        EXPECT_EQ(xfFormats[xf], 49u);  // built-in number format 49 is "@"
    }
}

TEST_F(SpreadsheetTest, LongTextsCrossRecordBoundaries)
{
    // Texts that do not fit in the rest of a record, and enough of them to
    // need several continuation records and a stream beyond the small-stream
    // limit. (FreeXL 1.0.6 refuses a text spread over more than two records,
    // which Excel's format allows, so texts here stay below that.)
    XlsWriter writer;
    std::map<std::pair<unsigned, unsigned>, std::string> expected;
    std::string huge;
    for (int i = 0; i < 4000; ++i) {
        huge += (i % 2) ? "字" : "x";
    }
    writer.set(0, 0, huge);
    expected[{0, 0}] = u8(huge);
    // Lengths vary with r % 97 so that record ends fall at different places in a text. Row 96 gets
    // 96 pairs, 195 characters with its prefix, while row 97 gets only "97:".
    for (int r = 1; r < 400; ++r) {
        std::string text = std::to_string(r) + ":";
        for (int k = 0; k < r % 97; ++k) {
            text += "宝贝";
        }
        writer.set(r, 0, text);
        expected[{static_cast<unsigned>(r), 0}] = u8(text);
    }
    // Indexes count from 0, so the last valid ones are row 65535 and column 255. A refused cell
    // must also leave nothing behind, which the comparison of all cells below confirms.
    EXPECT_FALSE(writer.set(65536, 0, "x"));
    EXPECT_FALSE(writer.set(0, 256, "x"));

    const fs::path file = folder_ / "long.xls";
    std::ofstream(file, std::ios::binary) << writer.fileBytes();
    const ReadSheet sheet = readWithFreeXl(file);
    ASSERT_EQ(sheet.status, FREEXL_OK);
    EXPECT_EQ(sheet.cells, expected);
}

TEST_F(SpreadsheetTest, RowsBeyondTheSheetAreLeftOutAndSaidSo)
{
    // 70,000 rows give a workbook above 7 MB, whose allocation table no
    // longer fits the file header.
    ItemList list;
    std::vector<ItemRow> rows;
    const std::string padding(40, 'n');
    for (int i = 0; i < 70000; ++i) {
        // Every text contains i, so the workbook stays large even if equal texts are stored once.
        rows.push_back({padding + std::to_string(i), std::to_string(i),
                        "http://item.taobao.com/item.htm?id=" + std::to_string(i), std::to_string(i)});
    }
    list.replaceAll(rows);
    const fs::path file = folder_ / "temp.xls";
    const ListFiles::Message message = ListFiles::writeSpreadsheet(list, file);
    EXPECT_TRUE(message.shown);
    // Shown and ok together mean that the file was written but the user has something to be told;
    // a failed write is shown with ok false.
    EXPECT_TRUE(message.ok);
    // The file header lists 109 allocation sectors of 128 entries, each entry standing for a
    // 512-byte sector: 7,143,424 bytes in all.
    EXPECT_GT(fs::file_size(file), 109u * 128u * 512u);

    const ReadSheet sheet = readWithFreeXl(file);
    ASSERT_EQ(sheet.status, FREEXL_OK);
    EXPECT_EQ(sheet.rows, 65536u);
    // The headings take row 0, so item i sits in row i + 1. The last row, 65535, holds item 65534,
    // and the remaining 4,465 items are left out.
    EXPECT_EQ(sheet.cells.at({65535, 0}), padding + "65534");
    EXPECT_EQ(sheet.cells.at({65535, 2}), "http://item.taobao.com/item.htm?id=65534");
}

TEST_F(SpreadsheetTest, AFailedWriteSaysSoAndOpensNothing)
{
    ItemList list;
    list.appendRow("n", "1", "a", "1");
    // The home folder is a file: temp.xls cannot be written below it.
    const fs::path notAFolder = folder_ / "plain";
    std::ofstream(notAFolder) << "x";
    const ListFiles::Message message = ListFiles::openInSpreadsheet(list, notAFolder, true);
    EXPECT_TRUE(message.shown);
    EXPECT_FALSE(message.ok);
    EXPECT_FALSE(ListFiles::openWithDefaultProgram(folder_ / "missing.xls"));
}

TEST_F(SpreadsheetTest, LibreOfficeReadsTheSameCells)
{
    if (std::system("command -v soffice >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "soffice is not installed";
    }
    ItemList list;
    list.appendRow("宝贝一", "", "http://a/1", "1");
    list.appendRow("00042", "7.10", "http://a/2", "2");
    const fs::path file = folder_ / "temp.xls";
    ASSERT_FALSE(ListFiles::writeSpreadsheet(list, file).shown);
    // HOME points into the scratch folder so that soffice keeps its profile there and not in the
    // user's own. The filter numbers select a comma as separator, a double quote as text delimiter
    // and UTF-8 output.
    const std::string command = "cd '" + folder_.string() + "' && HOME='" + folder_.string() +
                                "' soffice --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76' "
                                "temp.xls >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(folder_ / "temp.csv", std::ios::binary);
    const std::string csv{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Read as numbers, 00042 and 7.10 would come out as 42 and 7.1. The empty price shows as two
    // commas in a row.
    EXPECT_EQ(csv, u8("宝贝名称,宝贝价格,宝贝地址\n宝贝一,,http://a/1\n00042,7.10,http://a/2\n"));
}
