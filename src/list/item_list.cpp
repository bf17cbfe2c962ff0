#include "list/item_list.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <algorithm>

namespace kestrelo {

bool operator==(const ItemRow& a, const ItemRow& b)
{
    return a.name == b.name && a.price == b.price && a.address == b.address && a.itemId == b.itemId;
}

std::size_t ItemRowHash::operator()(const ItemRow& row) const noexcept
{
    std::size_t h = 0;
    for (const std::string* field : {&row.name, &row.price, &row.address, &row.itemId}) {
        h = h * 1000003u ^ std::hash<std::string>{}(*field);
    }
    return h;
}

void ItemList::setObserver(ItemListObserver* observer)
{
    std::lock_guard lock(mutex_);
    observer_ = observer;
}

int ItemList::appendRow(std::string name, std::string price, std::string address, std::string itemId)
{
    return appendRow(ItemRow{std::move(name), std::move(price), std::move(address), std::move(itemId)});
}

int ItemList::appendRow(ItemRow row)
{
    std::lock_guard lock(mutex_);
    rows_.push_back(std::move(row));
    selected_.push_back(false);
    const int index = static_cast<int>(rows_.size()) - 1;
    if (observer_) {
        observer_->rowAppended(index, rows_.back());
    }
    return index;
}

int ItemList::rowCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(rows_.size());
}

std::string ItemList::cellText(int row, int column) const
{
    std::lock_guard lock(mutex_);
    if (row < 0 || row >= static_cast<int>(rows_.size())) {
        return {};
    }
    const ItemRow& r = rows_[static_cast<std::size_t>(row)];
    switch (column) {
    case 0: return r.name;
    case 1: return r.price;
    case 2: return r.address;
    case 3: return r.itemId;
    default: return {};
    }
}

ItemRow ItemList::row(int index) const
{
    std::lock_guard lock(mutex_);
    if (index < 0 || index >= static_cast<int>(rows_.size())) {
        return {};
    }
    return rows_[static_cast<std::size_t>(index)];
}

std::vector<ItemRow> ItemList::rows() const
{
    std::lock_guard lock(mutex_);
    return rows_;
}

void ItemList::deleteRow(int row)
{
    std::lock_guard lock(mutex_);
    if (row < 0 || row >= static_cast<int>(rows_.size())) {
        return;
    }
    rows_.erase(rows_.begin() + row);
    selected_.erase(selected_.begin() + row);
    if (observer_) {
        observer_->rowDeleted(row);
    }
}

void ItemList::selectRow(int row)
{
    std::lock_guard lock(mutex_);
    if (row < 0 || row >= static_cast<int>(rows_.size())) {
        return;
    }
    selected_[static_cast<std::size_t>(row)] = true;
    if (observer_) {
        observer_->rowSelected(row);
    }
}

void ItemList::clearSelection()
{
    std::lock_guard lock(mutex_);
    std::fill(selected_.begin(), selected_.end(), false);
    if (observer_) {
        observer_->selectionCleared();
    }
}

std::vector<int> ItemList::selectedRows() const
{
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (std::size_t i = 0; i < selected_.size(); ++i) {
        if (selected_[i]) {
            out.push_back(static_cast<int>(i));
        }
    }
    return out;
}

void ItemList::deleteAll()
{
    std::lock_guard lock(mutex_);
    rows_.clear();
    selected_.clear();
    if (observer_) {
        observer_->allDeleted();
    }
}

void ItemList::refreshCount()
{
    std::lock_guard lock(mutex_);
    if (observer_) {
        observer_->countRefreshed(static_cast<int>(rows_.size()));
    }
}

// Removes the rows marked in `drop` in one compaction pass; the rows that
// stay keep their order and selection. The observer hears of each removed
// row from the bottom up, so that every index is the row's place at the
// moment it goes. The caller holds the lock.
int ItemList::removeMarked(const std::vector<bool>& drop)
{
    // The observer hears of the removals first: it may not look at the list
    // (the lock is held), and the mask may be selected_, which the
    // compaction below overwrites. Reading drop[i] before writing
    // selected_[kept] with kept <= i keeps that aliasing safe.
    if (observer_) {
        for (std::size_t i = drop.size(); i-- > 0;) {
            if (drop[i]) {
                observer_->rowDeleted(static_cast<int>(i));
            }
        }
    }
    std::size_t kept = 0;
    const std::size_t count = rows_.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (drop[i]) {
            continue;
        }
        if (kept != i) {
            rows_[kept] = std::move(rows_[i]);
            selected_[kept] = selected_[i];
        }
        ++kept;
    }
    const int removed = static_cast<int>(count - kept);
    rows_.resize(kept);
    selected_.resize(kept);
    return removed;
}

int ItemList::deleteSelected()
{
    std::lock_guard lock(mutex_);
    // No copy of the mask: a list-sized allocation here would also make the
    // allocator tidy up every small block freed before, inside the lock.
    const int removed = removeMarked(selected_);
    if (observer_) {
        observer_->countRefreshed(static_cast<int>(rows_.size()));
    }
    return removed;
}

int ItemList::deleteDuplicates()
{
    std::lock_guard lock(mutex_);
    std::unordered_set<std::string_view> seen;
    seen.reserve(rows_.size());
    std::vector<bool> drop(rows_.size(), false);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        drop[i] = !seen.insert(rows_[i].itemId).second;
    }
    seen.clear();  // it points into rows_, which is about to move
    const int removed = removeMarked(drop);
    if (observer_) {
        observer_->countRefreshed(static_cast<int>(rows_.size()));
    }
    return removed;
}

int ItemList::deleteRowsWithoutId()
{
    std::lock_guard lock(mutex_);
    std::vector<bool> drop(rows_.size(), false);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        drop[i] = rows_[i].itemId.empty();
    }
    return removeMarked(drop);
}

int ItemList::deleteEqualRows(const std::vector<ItemRow>& rows)
{
    std::unordered_map<ItemRow, std::size_t, ItemRowHash> left;
    left.reserve(rows.size());
    for (const ItemRow& row : rows) {
        ++left[row];
    }
    std::lock_guard lock(mutex_);
    std::vector<bool> drop(rows_.size(), false);
    for (std::size_t i = 0; i < rows_.size() && !left.empty(); ++i) {
        const auto it = left.find(rows_[i]);
        if (it != left.end()) {
            drop[i] = true;
            if (--it->second == 0) {
                left.erase(it);
            }
        }
    }
    const int removed = removeMarked(drop);
    if (observer_) {
        observer_->countRefreshed(static_cast<int>(rows_.size()));
    }
    return removed;
}

void ItemList::replaceAll(std::vector<ItemRow> rows)
{
    std::lock_guard lock(mutex_);
    rows_ = std::move(rows);
    selected_.assign(rows_.size(), false);
    if (observer_) {
        observer_->allDeleted();
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            observer_->rowAppended(static_cast<int>(i), rows_[i]);
        }
        observer_->countRefreshed(static_cast<int>(rows_.size()));
    }
}

}  // namespace kestrelo
