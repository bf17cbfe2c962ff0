// The item list on the collection page: the table, its side buttons, the
// item count, the menu "列表菜单" and import and export of list files.
#pragma once

#include <QWidget>

#include <memory>

#include "gui/core_bridge.h"

class QLabel;
class QMenu;
class QProgressDialog;
class QPushButton;
class QTableView;

namespace kestrelo {
class Session;
}

namespace kestrelo::gui {

class Dialogs;
class ItemListModel;

class ListPanel : public QWidget {
    Q_OBJECT
public:
    ListPanel(Session& session, Dialogs& dialogs, QWidget* parent = nullptr);

    // Applies a batch of core list changes.
    void apply(const std::vector<ListChange>& changes);

    void deleteSelected();
    void clearList();
    void exportList();
    void importList();
    // Has the core read `file` off the UI thread and replace the list with
    // its rows; the end comes back through importEnded.
    void importFrom(const QString& file);
    // From the core (through the bridge): the import ended.
    void importEnded(const Session::ListImport& result);
    // From importFrom until importEnded has told the user.
    bool importRunning() const { return importProgress_ != nullptr; }
    void copyAddress();
    void copyName();
    void openItem();
    void openInSpreadsheet();
    void deleteDuplicates();

    // The menu "列表菜单" as it opens on a right click.
    std::unique_ptr<QMenu> buildMenu();

    QTableView* view() const { return view_; }
    ItemListModel* model() const { return model_; }
    QLabel* countLabel() const { return count_; }
    QPushButton* deleteButton() const { return delete_; }
    QPushButton* clearButton() const { return clear_; }
    QPushButton* importButton() const { return import_; }
    QPushButton* exportButton() const { return export_; }
    QPushButton* generateButton() const { return generate_; }
    QPushButton* pauseButton() const { return pause_; }
    QPushButton* stopButton() const { return stop_; }
    QPushButton* summaryButton() const { return summary_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The view's selection becomes the core's.
    void selectionToCore();
    // The item-count label shows `count`, to the eye and to a screen reader.
    void showCount(int count);
    void coreSelected(int row);
    // The current row: the first selected from the top, or -1.
    int currentRow() const;
    void showMessage(const std::string& title, const std::string& text, bool ok);

    Session& session_;
    Dialogs& dialogs_;
    ItemListModel* model_;
    QTableView* view_;
    QLabel* count_;
    QPushButton* delete_;
    QPushButton* clear_;
    QPushButton* import_;
    QPushButton* export_;
    QPushButton* generate_;
    QPushButton* pause_;
    QPushButton* stop_;
    QPushButton* summary_;
    bool mirroring_ = false;
    QProgressDialog* importProgress_ = nullptr;
};

}  // namespace kestrelo::gui
