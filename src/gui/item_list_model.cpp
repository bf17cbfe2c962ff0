/*
 * Holds the rows behind a table view and turns batches of list changes into few model
 * notifications. apply() walks a batch in order and collects appended rows in pending_, which
 * rowCount() leaves out until they have moved into rows_. They move when a change needs the table
 * complete, or at the end of the batch. Changes of rows_ stay between the begin and end calls of
 * the Qt model, because attached views keep their own record of the rows.
 */
#include "gui/item_list_model.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

namespace {

// Column order of the list: name, price, address, id.
const char16_t* const kCaptions[ItemListModel::kColumns] = {u"名称", u"价格", u"宝贝地址", u"ID"};
// Typical texts of the columns after the name: a price, an item address
// and an item id.
const char16_t* const kSamples[ItemListModel::kColumns] = {u"", u"99999.99", u"http://item.example.com/",
                                                           u"000000000000"};

}  // namespace

ItemListModel::ItemListModel(QObject* parent) : QAbstractTableModel(parent) {}

int ItemListModel::rowCount(const QModelIndex& parent) const
{
    // A cell has no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ItemListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant ItemListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) {
        return {};
    }
    return rows_[static_cast<std::size_t>(index.row())][static_cast<std::size_t>(index.column())];
}

QVariant ItemListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < kColumns) {
        return QString::fromUtf16(kCaptions[section]);
    }
    if (orientation == Qt::Vertical && role == Qt::DisplayRole) {
        // The vertical header counts from 1: section 0 shows 1.
        return section + 1;
    }
    return {};
}

// The wider of caption and sample wins, each with the same padding. The column indexes both tables
// unchecked, so it must lie in 0 to kColumns - 1.
int ItemListModel::columnWidth(int column, const QFontMetrics& metrics)
{
    const int padding = metrics.horizontalAdvance(u"  "_s) + 8;
    const int caption = metrics.horizontalAdvance(QString::fromUtf16(kCaptions[column])) + padding;
    return std::max(caption, metrics.horizontalAdvance(QString::fromUtf16(kSamples[column])) + padding);
}

void ItemListModel::flushAppends()
{
    if (pending_.empty()) {
        return;
    }
    const int first = rowCount();
    // Qt takes the last row inclusively: with 5 rows and 3 pending ones the new rows are 5 to 7.
    // An empty insertion has no such range, hence the early return above.
    beginInsertRows({}, first, first + static_cast<int>(pending_.size()) - 1);
    rows_.insert(rows_.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_.clear();
    endInsertRows();
}

bool ItemListModel::removeDescending(const std::vector<ListChange>& changes, std::size_t first, std::size_t end)
{
    // Deletions from the bottom up name the rows' original places: many of
    // them are applied in one compaction instead of one removal each.
    constexpr std::size_t kCompactFrom = 32;
    if (end - first < kCompactFrom) {
        return false;
    }
    for (std::size_t i = first; i < end; ++i) {
        const int index = changes[i].index;
        // The indices must fall strictly. Removing 9, then 5, then 2 leaves the lower rows in
        // place, so each index still names its original row. In the order 5, 9 the second would
        // mean the original row 10. Nothing has been changed yet, so the caller can go on one by
        // one.
        if (index < 0 || index >= rowCount() || (i > first && index >= changes[i - 1].index)) {
            return false;
        }
    }
    std::vector<bool> drop(rows_.size(), false);
    for (std::size_t i = first; i < end; ++i) {
        drop[static_cast<std::size_t>(changes[i].index)] = true;
    }
    beginResetModel();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (!drop[i]) {
            // Up to the first dropped row both positions are equal, and no row is moved onto
            // itself.
            if (kept != i) {
                rows_[kept] = std::move(rows_[i]);
            }
            ++kept;
        }
    }
    rows_.resize(kept);
    endResetModel();
    return true;
}

void ItemListModel::apply(const std::vector<ListChange>& changes)
{
    // A run of appends at the end becomes one insertion; a clear followed by
    // many appends (an import) becomes one reset.
    bool resetting = false;
    // Counted by index because a compacted run of deletions moves the position forward.
    for (std::size_t at = 0; at < changes.size(); ++at) {
        const ListChange& c = changes[at];
        switch (c.kind) {
        case ListChange::Append: pending_.push_back(c.row); break;
        case ListChange::Clear:
            if (!resetting) {
                beginResetModel();
                resetting = true;
            }
            rows_.clear();
            pending_.clear();
            break;
        case ListChange::Delete: {
            if (resetting) {
                endResetModel();
                resetting = false;
            }
            // The deletion's index may name a row appended earlier in the batch, so that row must
            // be in rows_ first.
            flushAppends();
            std::size_t end = at;
            while (end < changes.size() && changes[end].kind == ListChange::Delete) {
                ++end;
            }
            if (removeDescending(changes, at, end)) {
                // The loop's own increment then steps to the first change after the run.
                at = end - 1;
                break;
            }
            // An index outside the table is ignored.
            if (c.index >= 0 && c.index < rowCount()) {
                beginRemoveRows({}, c.index, c.index);
                rows_.erase(rows_.begin() + c.index);
                endRemoveRows();
            }
            break;
        }
        case ListChange::Select:
        case ListChange::ClearSelection:
        case ListChange::Count:
            // The waiting rows go in before the reset ends, so views learn of them through the
            // reset and flushAppends() finds nothing left. Listeners to the signals below then
            // find the selected row in the model.
            if (resetting) {
                rows_.insert(rows_.end(), std::make_move_iterator(pending_.begin()),
                             std::make_move_iterator(pending_.end()));
                pending_.clear();
                endResetModel();
                resetting = false;
            }
            flushAppends();
            if (c.kind == ListChange::Count) {
                emit countRefreshed(c.count);
            } else if (!c.fromUiThread) {
                if (c.kind == ListChange::Select) {
                    emit coreSelected(c.index);
                } else {
                    emit coreSelectionCleared();
                }
            }
            break;
        }
    }
    if (resetting) {
        // A clear followed by 1000 appends ends here: one reset, with all 1000 rows already in
        // place.
        rows_.insert(rows_.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
        pending_.clear();
        endResetModel();
    }
    flushAppends();
}

}  // namespace kestrelo::gui
