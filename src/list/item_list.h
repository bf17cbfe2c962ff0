// The list of collected items. Owned by the core and safe to use from any
// thread: every operation is one step under one mutex, and observers hear of
// every change in the order the changes happened.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrelo {

struct ItemRow {
    std::string name;     // column 0
    std::string price;    // column 1, may be empty
    std::string address;  // column 2
    std::string itemId;   // column 3
};

bool operator==(const ItemRow& a, const ItemRow& b);

struct ItemRowHash {
    std::size_t operator()(const ItemRow& row) const noexcept;
};

// Receives list changes. Calls are made while the list's lock is held, so an
// observer must not call back into the list; it should copy what it needs
// (or queue it to its own thread) and return.
class ItemListObserver {
public:
    virtual ~ItemListObserver() = default;
    virtual void rowAppended(int /*index*/, const ItemRow& /*row*/) {}
    virtual void rowDeleted(int /*index*/) {}
    virtual void allDeleted() {}
    virtual void rowSelected(int /*index*/) {}
    virtual void selectionCleared() {}
    // The item-count label is to show `count`.
    virtual void countRefreshed(int /*count*/) {}
};

class ItemList {
public:
    ItemList() = default;
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;

    void setObserver(ItemListObserver* observer);

    // Adds the row at the end and returns its index, as one step.
    int appendRow(std::string name, std::string price, std::string address, std::string itemId);
    int appendRow(ItemRow row);
    int rowCount() const;
    // Column 0 name, 1 price, 2 address, 3 itemId; empty for a row or
    // column that does not exist.
    std::string cellText(int row, int column) const;
    ItemRow row(int index) const;
    std::vector<ItemRow> rows() const;
    void deleteRow(int row);
    // Adds the row to the selection; a negative or unknown index does nothing.
    void selectRow(int row);
    void clearSelection();
    // Selected row indices, ascending.
    std::vector<int> selectedRows() const;
    void deleteAll();
    // Tells the observer to show the current row count.
    void refreshCount();
    // Removes the selected rows themselves (by position, bottom up), then
    // refreshes the count. Returns how many rows went.
    int deleteSelected();
    // Removes every row whose itemId (exactly) an earlier row already has,
    // keeping the first, in one pass; then refreshes the count. Returns how
    // many rows went.
    int deleteDuplicates();
    // Removes every row without an itemId in one pass, keeping the others'
    // selection; the count is not refreshed. Returns how many rows went.
    int deleteRowsWithoutId();
    // Removes one row equal to each of `rows` (the first such row not yet
    // taken; rows the list does not hold are passed over) in one pass, then
    // refreshes the count. Returns how many rows went.
    int deleteEqualRows(const std::vector<ItemRow>& rows);
    // Replaces the whole content (list import), then refreshes the count.
    void replaceAll(std::vector<ItemRow> rows);

private:
    // Removes the rows marked in `drop` in one compaction pass; the observer
    // hears each removed row, bottom-up. `drop` may be selected_ itself.
    int removeMarked(const std::vector<bool>& drop);

    mutable std::mutex mutex_;
    std::vector<ItemRow> rows_;
    std::vector<bool> selected_;
    ItemListObserver* observer_ = nullptr;
};

}  // namespace kestrelo
