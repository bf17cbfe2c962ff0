/*
 * Drives an ItemList through appends, selections and deletes, then checks both the rows that
 * remain and the notifications its observer received. Tests that care about notifications attach a
 * Recorder, which turns callbacks into text so that a whole sequence can be compared at once.
 * Several attach it only after filling the list, so that the setup appends stay out of the record.
 * Rows are given as name, price, address, id, and cell columns count from 0 in that order.
 */
#include <gtest/gtest.h>

#include <thread>

#include "list/item_list.h"

using namespace kestrelo;

namespace {

// Keeps events as plain strings in arrival order. Comparing the whole vector also catches an
// extra, missing or misplaced notification, which separate counters would not.
struct Recorder : ItemListObserver {
    std::vector<std::string> events;
    void rowAppended(int index, const ItemRow& row) override
    {
        events.push_back("append " + std::to_string(index) + " " + row.name);
    }
    void rowDeleted(int index) override { events.push_back("delete " + std::to_string(index)); }
    void allDeleted() override { events.push_back("clear"); }
    void countRefreshed(int count) override { events.push_back("count " + std::to_string(count)); }
};

std::vector<std::string> names(const ItemList& list)
{
    std::vector<std::string> out;
    for (const auto& row : list.rows()) {
        out.push_back(row.name);
    }
    return out;
}

}  // namespace

TEST(ItemList, CellsAndOutOfRange)
{
    ItemList list;
    EXPECT_EQ(list.appendRow("n", "", "http://a", "1"), 0);
    EXPECT_EQ(list.appendRow("m", "9.5", "http://b", "2"), 1);
    EXPECT_EQ(list.cellText(1, 1), "9.5");
    EXPECT_EQ(list.cellText(0, 3), "1");
    // Two rows exist, so row 2 is one past the end, just as column 4 is one past the last column.
    // Such reads give an empty string.
    EXPECT_EQ(list.cellText(2, 0), "");
    EXPECT_EQ(list.cellText(-1, 0), "");
    EXPECT_EQ(list.cellText(0, 4), "");
    // Selecting a row that does not exist is ignored and leaves nothing behind in the selection.
    list.selectRow(-1);
    list.selectRow(7);
    EXPECT_TRUE(list.selectedRows().empty());
}

TEST(ItemList, DeleteSelectedRemovesTheSelectedRowsThemselves)
{
    // Rows sharing a name: only the selected one goes, not the first of that name.
    ItemList list;
    for (const char* name : {"A", "A", "B", "C", "a"}) {
        list.appendRow(name, "", "", "");
    }
    // Selected out of order on purpose: selectedRows() gives ascending indexes. Rows 1, 3 and 4
    // are the second "A", "C" and "a", so the first "A" and "B" remain.
    list.selectRow(4);
    list.selectRow(1);
    list.selectRow(3);
    EXPECT_EQ(list.selectedRows(), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(list.deleteSelected(), 3);
    EXPECT_EQ(names(list), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(list.selectedRows().empty());
    // Nothing selected: nothing removed, count still refreshed.
    Recorder recorder;
    list.setObserver(&recorder);
    EXPECT_EQ(list.deleteSelected(), 0);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"count 2"}));
    // The recorder is declared after the list and is therefore destroyed first. Detaching it keeps
    // the list from holding a pointer to a dead object.
    list.setObserver(nullptr);
}

TEST(ItemList, ObserverSeesChangesInOrder)
{
    ItemList list;
    Recorder recorder;
    list.setObserver(&recorder);
    list.appendRow("x", "", "", "");
    list.appendRow("y", "", "", "");
    list.deleteRow(0);
    // Only "y" is left by now, so index 5 is out of range and must produce no event.
    list.deleteRow(5);
    list.refreshCount();
    // Clearing reports "clear" without a count; the "count 0" comes from the explicit refresh that
    // follows.
    list.deleteAll();
    list.refreshCount();
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"append 0 x", "append 1 y", "delete 0", "count 1", "clear", "count 0"}));
    list.setObserver(nullptr);
}

TEST(ItemList, ConcurrentAppendsKeepRowsWhole)
{
    ItemList list;
    std::vector<std::thread> threads;
    // Five threads with 200 rows each must give exactly 1000 rows; a smaller number would mean a
    // lost append.
    for (int t = 0; t < 5; ++t) {
        threads.emplace_back([&list, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                const int index = list.appendRow("n" + tag, "p" + tag, "a" + tag, "i" + tag);
                // The index can be read back without further locking here because the threads only
                // append, so no row changes its place once it is in.
                EXPECT_EQ(list.cellText(index, 0), "n" + tag);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(list.rowCount(), 1000);
    for (const auto& row : list.rows()) {
        // Dropping the leading "n" gives the tag, for example "3-17" from "n3-17". All cells must
        // carry the same tag, so a row mixed from two threads would show.
        const std::string tag = row.name.substr(1);
        EXPECT_EQ(row.price, "p" + tag);
        EXPECT_EQ(row.address, "a" + tag);
        EXPECT_EQ(row.itemId, "i" + tag);
    }
}

TEST(ItemList, DeleteDuplicatesKeepsTheFirstOfEachId)
{
    ItemList list;
    Recorder recorder;
    list.appendRow("a", "", "u", "1");
    list.appendRow("b", "", "u", "2");
    list.appendRow("a again", "", "u", "1");
    list.appendRow("c", "", "u", "3");
    list.appendRow("b again", "", "u", "2");
    list.appendRow("a third", "", "u", "1");
    // The id "1 " differs from "1" by its trailing space. Ids are compared exactly, so this row is
    // no duplicate.
    list.appendRow("id with space", "", "u", "1 ");
    // Row 3 is "c". Of the deleted rows 2, 4 and 5 only row 2 lies before it, so its selection has
    // to move from 3 to 2.
    list.selectRow(3);
    list.setObserver(&recorder);
    EXPECT_EQ(list.deleteDuplicates(), 3);
    EXPECT_EQ(names(list), (std::vector<std::string>{"a", "b", "c", "id with space"}));
    // Deletions from the bottom up, each index valid when its row goes.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"delete 5", "delete 4", "delete 2", "count 4"}));
    EXPECT_EQ(list.selectedRows(), std::vector<int>{2});  // "c" stays selected
    EXPECT_EQ(list.deleteDuplicates(), 0);
}

// A scattered selection goes in one pass: the observer hears each removed
// row from the bottom up (each index the row's place when it goes), the
// rows that stay keep their order and cells, and the selection is empty.
TEST(ItemList, DeleteSelectedTellsTheRowsFromTheBottomUp)
{
    ItemList list;
    for (int i = 0; i < 7; ++i) {
        const std::string n = std::to_string(i);
        list.appendRow("name" + n, "price" + n, "http://" + n, "id" + n);
    }
    // Selected in mixed order to show that the order of removal comes from the row positions, not
    // from the order of the clicks. Rows 1, 4 and 5 remain.
    for (int row : {6, 0, 3, 2}) {
        list.selectRow(row);
    }
    Recorder recorder;
    list.setObserver(&recorder);
    EXPECT_EQ(list.deleteSelected(), 4);
    list.setObserver(nullptr);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"delete 6", "delete 3", "delete 2", "delete 0", "count 3"}));
    const std::vector<ItemRow> expected = {{"name1", "price1", "http://1", "id1"},
                                           {"name4", "price4", "http://4", "id4"},
                                           {"name5", "price5", "http://5", "id5"}};
    EXPECT_EQ(list.rows(), expected);
    EXPECT_TRUE(list.selectedRows().empty());
    // Indexes now refer to the shortened list: row 2 is "name5". Deleting it leaves "name1" and
    // "name4", which puts "id4" in row 1.
    list.selectRow(2);
    EXPECT_EQ(list.selectedRows(), std::vector<int>{2});
    EXPECT_EQ(list.deleteSelected(), 1);
    EXPECT_EQ(list.rowCount(), 2);
    EXPECT_EQ(list.cellText(1, 3), "id4");
}

// Rows without an id go in one pass before a run: the others keep their
// order, cells and selection, the observer hears each removal from the
// bottom up, and the count is left for the caller to refresh.
TEST(ItemList, DeleteRowsWithoutIdKeepsTheOthersAndTheirSelection)
{
    ItemList list;
    Recorder recorder;
    list.appendRow("no id", "", "u", "");
    list.appendRow("a", "1.00", "u1", "1");
    list.appendRow("also none", "", "u", "");
    list.appendRow("b", "2.00", "u2", "2");
    list.appendRow("blank is an id", "", "u", " ");
    list.appendRow("last none", "", "u", "");
    // Row 2 has no id and leaves the selection along with the list. Rows 1 and 4 lose one and two
    // rows before them and become 0 and 2.
    list.selectRow(1);
    list.selectRow(2);
    list.selectRow(4);
    list.setObserver(&recorder);
    EXPECT_EQ(list.deleteRowsWithoutId(), 3);
    EXPECT_EQ(names(list), (std::vector<std::string>{"a", "b", "blank is an id"}));
    EXPECT_EQ(list.row(1), (ItemRow{"b", "2.00", "u2", "2"}));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"delete 5", "delete 2", "delete 0"}));
    EXPECT_EQ(list.selectedRows(), (std::vector<int>{0, 2}));
    EXPECT_EQ(list.deleteRowsWithoutId(), 0);
    list.setObserver(nullptr);
}
