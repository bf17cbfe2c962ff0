// Window "店铺更新": what changed in a shop since its items were packaged.
// The check (the shop's crawl, the comparison with the catalogue and, when
// asked, the items' details) runs on a thread of its own with its progress
// shown; the report's rows fill a table with a filter per kind, and the
// checked rows go to the item list with "加入列表".
#pragma once

#include <QWidget>

#include <memory>
#include <thread>

#include "shell/shop_changes.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace kestrelo {
class Session;
class Store;
}  // namespace kestrelo

namespace kestrelo::gui {

class Dialogs;

class ShopChangesWindow : public QWidget {
    Q_OBJECT
public:
    // `address` (may be empty) fills the address box.
    ShopChangesWindow(Session& session, Dialogs& dialogs, const QString& address, QWidget* parent = nullptr);
    // Stops a check under way and waits for its thread.
    ~ShopChangesWindow() override;

    // "检查": starts a check of the box's address; false when one runs or
    // the box is empty.
    bool startCheck();
    bool checking() const { return worker_.joinable() && !finished_; }

    // "加入列表": the checked rows the filters show; returns how many rows
    // were added.
    int addCheckedToList();
    // "全选" / "全不选" over the rows the filters show.
    void checkAllShown(bool checked);
    // "保存报告": the CSV and, beside it, the HTML page.
    void saveReport();

    QLineEdit* addressBox() const { return addressBox_; }
    QCheckBox* detailsBox() const { return detailsBox_; }
    QPushButton* checkButton() const { return checkButton_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QTableWidget* table() const { return table_; }
    QCheckBox* kindFilter(ChangeKind kind) const { return filters_[static_cast<int>(kind)]; }
    QPushButton* addButton() const { return addButton_; }
    QPushButton* saveButton() const { return saveButton_; }
    const ChangeReport& report() const { return report_; }

signals:
    // A check ended (with a report or without).
    void checkEnded(bool ok);

private:
    void showProgress(const ChangeProgress& progress);
    void checkFinished(const ShopChangeOutcome& outcome);
    void fillTable();
    void applyFilters();
    void joinWorker();

    Session& session_;
    Dialogs& dialogs_;
    QLineEdit* addressBox_;
    QCheckBox* detailsBox_;
    QPushButton* checkButton_;
    QProgressBar* progressBar_;
    QLabel* statusLabel_;
    QTableWidget* table_;
    QCheckBox* filters_[5] = {};
    QPushButton* checkAllButton_;
    QPushButton* checkNoneButton_;
    QPushButton* addButton_;
    QPushButton* saveButton_;
    QPushButton* closeButton_;

    ChangeReport report_;
    CredentialRing ring_;              // the session's, as the check started (the worker's copy)
    std::unique_ptr<Store> ownStore_;  // when the session has none open
    std::unique_ptr<ShopChangeCheck> check_;
    std::thread worker_;
    bool finished_ = true;
};

}  // namespace kestrelo::gui
