// The item list as a table model: a mirror of the core's ItemList, kept up
// to date from its change notifications (delivered in order, in batches).
#pragma once

#include <QAbstractTableModel>
#include <QFontMetrics>

#include <array>
#include <vector>

#include "gui/core_bridge.h"

namespace kestrelo::gui {

class ItemListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kColumns = 4;

    explicit ItemListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Applies one batch of core changes.
    void apply(const std::vector<ListChange>& changes);

    // A width that shows a column's usual text in the view's font.
    static int columnWidth(int column, const QFontMetrics& metrics);

signals:
    // The item-count label is to show `count` (the core said so).
    void countRefreshed(int count);
    // The core selected a row, or cleared its selection, on its own (a run).
    void coreSelected(int row);
    void coreSelectionCleared();

private:
    void flushAppends();
    bool removeDescending(const std::vector<ListChange>& changes, std::size_t first, std::size_t end);

    std::vector<std::array<QString, kColumns>> rows_;
    std::vector<std::array<QString, kColumns>> pending_;  // appends not yet announced
};

}  // namespace kestrelo::gui
