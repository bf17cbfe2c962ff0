/*
 * Checks how lists are turned into text files and back, first on plain strings and then on real
 * files in a scratch folder. Text is cut into lines, lines into fields, and lines with exactly
 * four fields become rows; formatting goes the other way. The file tests cover export, import into
 * a list, import into a row vector and appending. They also check what stays untouched when an
 * operation fails: the list on a failed import, the folder's contents on a failed export.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>

#include "common/scratch_folder.h"
#include "common/test_files.h"
#include "list/list_files.h"
#include "support/gbk.h"

using namespace kestrelo;
using kestrelo::test::readFile;
using kestrelo::test::writeFile;
namespace fs = std::filesystem;

namespace {

class ListFilesTest : public ::testing::Test {
protected:
    test::ScratchFolder scratch_{"list"};
    // Must stay below scratch_: members are initialised in declaration order, and this path is
    // taken from it.
    const fs::path folder_ = scratch_.path();
};

}  // namespace

TEST(ListFileFormat, SplitKeepsInnerEmptyFieldsAndDropsATrailingEmptyOne)
{
    struct Case {
        std::string line;
        std::vector<std::string> fields;
    };
    // Only one empty field at the very end is dropped, so "a||b||c||d||" still has four fields
    // while "a||b||c||" has three. Separators are taken from the left: in "a|||b" the first two
    // bars separate and the third belongs to "b".
    const Case cases[] = {
        {"a||b||c||d", {"a", "b", "c", "d"}},
        {"a||b||c||", {"a", "b", "c"}},
        {"a||||c||d", {"a", "", "c", "d"}},
        {"||b||c||d", {"", "b", "c", "d"}},
        {"a||b||c||d||", {"a", "b", "c", "d"}},
        {"a|b", {"a|b"}},
        {"a|||b", {"a", "|b"}},
        // "丨" style characters whose trail byte is "|": the separator is
        // found after the character, not inside it.
        {"\x81\x7C||1||\x95\x5C||x", {"\x81\x7C", "1", "\x95\x5C", "x"}},
    };
    for (const Case& c : cases) {
        // A plain byte search would cut the last case after \x81, because the trail byte 7C and
        // the first bar of the separator look like a separator themselves.
        EXPECT_EQ(ListFiles::splitFields(c.line), c.fields) << c.line;
    }
}

TEST(ListFileFormat, LinesEndAtLfZeroOrByte26AndOnlyFourFieldLinesCount)
{
    // The zero byte is added as a char because a "\0" literal would be taken as an empty C string
    // and add nothing.
    const std::string bytes = std::string("n1||1||p1||a1\r\n") +  // CR LF
                              "n2||2||p2||a2\n" +                 // LF alone
                              "a||b||c||\r\n" +                   // three fields: skipped
                              "n3||3||||a3" + '\0' +              // zero byte ends a line
                              "n4||4||p4||a4\x1A" +               // byte 26 ends a line
                              "n5||5||p5||a5\rtail\r\n" +         // a lone CR is part of the line
                              "\r\n\r\n" +                        // empty lines
                              "n6||6||p6||a6";                    // no line break at the end
    const std::vector<ItemRow> rows = ListFiles::parseListText(bytes);
    // The id is second in the file but last in ItemRow, so "n1||1||p1||a1" becomes {"n1", "p1",
    // "a1", "1"}. An empty price in the middle, as in n3, still counts as a field.
    const std::vector<ItemRow> expected = {
        {"n1", "p1", "a1", "1"}, {"n2", "p2", "a2", "2"},       {"n3", "", "a3", "3"},
        {"n4", "p4", "a4", "4"}, {"n5", "p5", "a5\rtail", "5"}, {"n6", "p6", "a6", "6"},
    };
    EXPECT_EQ(rows, expected);
}

TEST(ListFileFormat, FormatWritesNameIdPriceAddressAndTrimsTheFileStartOnly)
{
    // The literal is split before "first" because a hex escape takes in every hex digit that
    // follows, and "f" is one.
    const std::vector<ItemRow> rows = {
        {"  \xA1\xA1"
         "first",
         "", "http://a/1", "1"},
        {"  second", "9.5", "http://a/2", "2"},
    };
    // The first row loses its leading spaces, the double-byte one included, since they stand at
    // the start of the file. The second row's spaces are kept.
    EXPECT_EQ(ListFiles::formatListText(rows), "first||1||||http://a/1\r\n  second||2||9.5||http://a/2\r\n");
}

TEST(ListFileFormat, BadInputGivesDefinedResults)
{
    // A fixed seed gives the same junk on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string junk(1 << 20, '\0');
    for (char& c : junk) {
        c = static_cast<char>(random());
    }
    // Whatever junk holds, every row read has four fields that came from it.
    for (const ItemRow& row : ListFiles::parseListText(junk)) {
        EXPECT_EQ(row.name.find('\n'), std::string::npos);
    }

    std::string noLineEnds;
    for (int i = 0; i < 1000; ++i) {
        // Each copy adds three separators and runs into the next without one ("an"), which makes
        // 3001 fields on a single line.
        noLineEnds += "n||1||p||a";
    }
    // One long line with far more than four fields.
    EXPECT_TRUE(ListFiles::parseListText(noLineEnds).empty());

    std::string many;
    for (int i = 0; i < 100000; ++i) {
        // The three line ends take turns, so a line end that was not recognised would join two
        // rows and lower the count. The zero byte needs the sized constructor to get into the
        // string.
        many += "name" + std::to_string(i) + "||" + std::to_string(i) + "||1.5||http://i/" + std::to_string(i) +
                (i % 3 == 0   ? "\r\n"
                 : i % 3 == 1 ? "\n"
                              : std::string(1, '\0'));
    }
    const std::vector<ItemRow> rows = ListFiles::parseListText(many);
    ASSERT_EQ(rows.size(), 100000u);
    EXPECT_EQ(rows[99999], (ItemRow{"name99999", "1.5", "http://i/99999", "99999"}));
}

TEST_F(ListFilesTest, ExportThenImportGivesTheSameRows)
{
    ItemList list;
    list.appendRow("单品宝贝", "", "http://item.taobao.com/item.htm?id=1", "1");
    list.appendRow("店铺宝贝", "12.00", "http://item.taobao.com/item.htm?id=2", "2");
    // The row with a leading space must not come first: trimming at the file start would drop the
    // space and the imported rows would no longer equal the exported ones.
    list.appendRow(" spaced", "3", "http://x/3", "3");
    const fs::path file = folder_ / "list.txt";
    const ListFiles::Message exported = ListFiles::exportList(list, file);
    EXPECT_TRUE(exported.shown);
    EXPECT_TRUE(exported.ok);
    EXPECT_EQ(exported.title, "信息：");
    EXPECT_EQ(exported.text, "宝贝列表已经成功导出！");
    EXPECT_EQ(readFile(file),
              "单品宝贝||1||||http://item.taobao.com/item.htm?id=1\r\n"
              "店铺宝贝||2||12.00||http://item.taobao.com/item.htm?id=2\r\n"
              " spaced||3||3||http://x/3\r\n");

    ItemList other;
    other.appendRow("old", "", "", "");
    const ListFiles::Message imported = ListFiles::importList(other, file);
    EXPECT_TRUE(imported.ok);
    EXPECT_EQ(imported.title, "温馨提示：");
    EXPECT_EQ(imported.text, "已经成功导入宝贝列表！");
    EXPECT_EQ(other.rows(), list.rows());  // replaced, not appended
}

TEST_F(ListFilesTest, ExportOfAnEmptyListDoesNothing)
{
    ItemList list;
    const fs::path file = folder_ / "list.txt";
    // With shown false there is no message for the user, and no empty file is created either.
    EXPECT_FALSE(ListFiles::exportList(list, file).shown);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ListFilesTest, FailedExportSaysSoAndKeepsTheOldFile)
{
    ItemList list;
    list.appendRow("n", "", "a", "1");
    const ListFiles::Message missingFolder = ListFiles::exportList(list, folder_ / "no" / "list.txt");
    EXPECT_TRUE(missingFolder.shown);
    EXPECT_FALSE(missingFolder.ok);
    EXPECT_NE(missingFolder.text, "宝贝列表已经成功导出！");

    // A folder in the way of the rename: the write fails and nothing of the
    // temporary file stays behind.
    fs::create_directories(folder_ / "taken");
    fs::create_directories(folder_ / "taken" / "x");
    EXPECT_FALSE(ListFiles::exportList(list, folder_ / "taken").ok);
    // The iterator does not descend, so "taken" is the single entry expected. A leftover temporary
    // file, or a "no" folder made by the first export, would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(ListFilesTest, ImportOfAnUnreadableFileKeepsTheList)
{
    ItemList list;
    list.appendRow("keep", "", "a", "1");
    // Two ways to fail: a path that does not exist and one that exists but is a folder.
    for (const fs::path& file : {folder_ / "missing.txt", folder_}) {
        const ListFiles::Message message = ListFiles::importList(list, file);
        EXPECT_TRUE(message.shown);
        EXPECT_FALSE(message.ok);
        EXPECT_EQ(message.title, "温馨提示：");
        ASSERT_EQ(list.rowCount(), 1);
    }
}

TEST_F(ListFilesTest, ImportOfAFileWithoutUsableLinesEmptiesTheList)
{
    ItemList list;
    list.appendRow("old", "", "a", "1");
    const fs::path file = folder_ / "junk.txt";
    // The file can be read, so importList() reports success and replaces the list with nothing,
    // although neither line has four fields. readImportFile(), tested below, treats a file without
    // rows as a failure.
    writeFile(file, "a||b||c||\r\nno separators\r\n");
    EXPECT_TRUE(ListFiles::importList(list, file).ok);
    EXPECT_EQ(list.rowCount(), 0);
}

TEST_F(ListFilesTest, WindowImportFindsNoRowsInOtherFilesAndCountsSkippedLines)
{
    std::string randomBytes;
    std::mt19937 random(19);
    for (int i = 0; i < 20000; ++i) {
        randomBytes += static_cast<char>(random() & 0xFF);
    }
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t rows;
        bool ok;
        std::string text;
    };
    // Lines that are empty or hold only spaces are not counted as unrecognised, hence 0 for the
    // second case and no skip note for the third. In the last case the three-field line and "note"
    // make 2.
    const Case cases[] = {
        {"prose", "This is a letter.\r\nIt has two lines.\r\n", 0, false, "没有找到宝贝：2 行无法识别，列表未改变！"},
        {"blank lines only", "\r\n  \r\n\r\n", 0, false, "没有找到宝贝：0 行无法识别，列表未改变！"},
        {"a list", "a||1||2||http://a/1\r\n\r\nb||2||||http://a/2", 2, true, "已经成功导入宝贝列表！"},
        {"a list with junk", "a||1||2||http://a/1\r\nthree||fields||only\r\nnote\r\n", 1, true,
         "已经成功导入宝贝列表！（2 行无法识别，已跳过）"},
    };
    for (const Case& c : cases) {
        const fs::path file = folder_ / "import.txt";
        writeFile(file, c.bytes);
        // A fresh vector for each case, so that the size checked comes from this file alone.
        std::vector<ItemRow> rows;
        const ListFiles::Message message = ListFiles::readImportFile(file, rows);
        EXPECT_EQ(rows.size(), c.rows) << c.what;
        EXPECT_EQ(message.ok, c.ok) << c.what;
        EXPECT_EQ(message.text, c.text) << c.what;
    }
    // Random bytes: no row, and the message names a number of lines.
    writeFile(folder_ / "random.bin", randomBytes);
    std::vector<ItemRow> rows;
    const ListFiles::Message message = ListFiles::readImportFile(folder_ / "random.bin", rows);
    EXPECT_TRUE(rows.empty());
    EXPECT_FALSE(message.ok);
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // number of lines open.
    EXPECT_EQ(message.text.rfind("没有找到宝贝：", 0), 0u) << message.text;
    EXPECT_FALSE(ListFiles::readImportFile(folder_ / "missing.txt", rows).ok);
}

TEST_F(ListFilesTest, AppendKeepsTheFileAndAddsLines)
{
    const fs::path file = folder_ / "list.txt";
    // The file does not exist yet, so this row stands at its start and loses its leading space.
    const std::vector<ItemRow> first = {{" lead", "", "http://a/1", "1"}};
    EXPECT_TRUE(ListFiles::appendRows(first, file).ok);  // created as an export writes it
    EXPECT_EQ(readFile(file), "lead||1||||http://a/1\r\n");

    writeFile(file, "junk line\r\nx||2||3||http://a/2");  // no line break at the end
    const std::vector<ItemRow> more = {{" b", "4", "http://a/4", "4"}, {"c", "", "http://a/5", "5"}};
    EXPECT_TRUE(ListFiles::appendRows(more, file).ok);
    // The missing line break is added before the first new row; otherwise it would run into the x
    // line and spoil both. The junk line stays, and " b" keeps its space because it is not at the
    // file start.
    EXPECT_EQ(readFile(file), "junk line\r\nx||2||3||http://a/2\r\n b||4||4||http://a/4\r\nc||5||||http://a/5\r\n");

    // Appending creates a missing file but not a missing folder, and a path that is itself a
    // folder fails too.
    EXPECT_FALSE(ListFiles::appendRows(more, folder_ / "missing" / "list.txt").ok);
    EXPECT_FALSE(ListFiles::appendRows(more, folder_).ok);
}
