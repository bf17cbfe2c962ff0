/*
 * Connects the item table and its buttons with the session's list. User commands change the
 * session's list, not the table; the table follows when change batches reach apply(), which hands
 * them to the model. Selection goes both ways: selectionToCore() sends the view's selection to the
 * core, while apply() and the model's signals bring the core's selection to the view. mirroring_
 * is set during the second direction, so that a selection from the core is not sent back to it. An
 * import starts in importFrom() and stays open until importEnded() is called.
 */
#include "gui/list_panel.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/dialogs.h"
#include "gui/gbk_text.h"
#include "gui/item_list_model.h"
#include "list/list_files.h"
#include "shell/session.h"
#include "support/web_address.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

namespace {

const QString kListFilter = u"宝贝列表文件(*.txt)"_s;

QPushButton* sideButton(const QString& caption, const QString& name, QWidget* parent)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    return button;
}

}  // namespace

// The generate, pause, stop and summary buttons are only created and placed here. Their clicks are
// not connected in this class; the accessors hand the buttons out.
ListPanel::ListPanel(Session& session, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), session_(session), dialogs_(dialogs), model_(new ItemListModel(this))
{
    setObjectName(u"listPanel"_s);
    view_ = new QTableView(this);
    view_->setObjectName(u"itemList"_s);
    view_->setAccessibleName(u"宝贝列表"_s);
    view_->setModel(model_);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // With this policy the view emits customContextMenuRequested, which is connected below to open
    // the menu.
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    view_->setWordWrap(false);
    view_->verticalHeader()->setDefaultSectionSize(22);
    view_->horizontalHeader()->setHighlightSections(false);
    // Tab and Shift+Tab leave the list for the buttons beside it; the arrow
    // keys move inside it.
    view_->setTabKeyNavigation(false);
    // The name takes the room left; price, address and ID keep room for
    // their usual text.
    QHeaderView* header = view_->horizontalHeader();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    // Starts at 1 because column 0 stretches and has no width of its own to set.
    for (int column = 1; column < ItemListModel::kColumns; ++column) {
        header->setSectionResizeMode(column, QHeaderView::Interactive);
        view_->setColumnWidth(column, ItemListModel::columnWidth(column, view_->fontMetrics()));
    }
    // Four characters of the caption are the least width of a column, the stretched name column
    // included.
    header->setMinimumSectionSize(view_->fontMetrics().horizontalAdvance(u"名称名称"_s));
    // Delete in the list removes the selected rows, as "删除" does.
    view_->installEventFilter(this);

    auto* countCaption = new QLabel(u"宝贝数："_s, this);
    count_ = new QLabel(u"0"_s, this);
    count_->setObjectName(u"itemCount"_s);
    // The label already reads 0; this call also gives it its accessible name.
    showCount(0);
    countCaption->setBuddy(count_);
    delete_ = sideButton(u"删除"_s, u"deleteSelected"_s, this);
    clear_ = sideButton(u"清空"_s, u"clearList"_s, this);
    import_ = sideButton(u"导入列表"_s, u"importList"_s, this);
    export_ = sideButton(u"导出列表"_s, u"exportList"_s, this);
    generate_ = sideButton(u"生成数据包"_s, u"generate"_s, this);
    pause_ = sideButton(u"暂停"_s, u"pause"_s, this);
    stop_ = sideButton(u"停止"_s, u"stop"_s, this);
    summary_ = sideButton(QString(), u"showSummary"_s, this);
    // The button has no caption, so its name for screen readers and its tooltip must say what it
    // shows.
    summary_->setAccessibleName(u"查看上次生成结果"_s);
    summary_->setToolTip(u"查看上次生成结果"_s);
    summary_->setFixedWidth(14);
    pause_->setEnabled(false);
    stop_->setEnabled(false);

    auto* countRow = new QHBoxLayout;
    countRow->addWidget(countCaption);
    countRow->addWidget(count_, 1);
    auto* side = new QVBoxLayout;
    side->setSpacing(3);
    side->addLayout(countRow);
    for (QPushButton* b : {delete_, clear_, import_, export_, generate_, pause_, stop_}) {
        side->addWidget(b);
    }
    side->addStretch(1);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_, 1);
    layout->addWidget(summary_);
    layout->addLayout(side);

    connect(delete_, &QPushButton::clicked, this, &ListPanel::deleteSelected);
    connect(clear_, &QPushButton::clicked, this, &ListPanel::clearList);
    connect(import_, &QPushButton::clicked, this, &ListPanel::importList);
    connect(export_, &QPushButton::clicked, this, &ListPanel::exportList);
    // The position is relative to the viewport, not to the view with its headers. The menu is a
    // temporary that lives until exec() returns, which is after the chosen action has run.
    connect(view_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { buildMenu()->exec(view_->viewport()->mapToGlobal(at)); });
    // setModel() gives the view a new selection model, so this connection must come after it.
    // Another setModel() call would leave it attached to the old one.
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ListPanel::selectionToCore);
    connect(model_, &ItemListModel::countRefreshed, this, &ListPanel::showCount);
    connect(model_, &ItemListModel::coreSelected, this, &ListPanel::coreSelected);
    connect(model_, &ItemListModel::coreSelectionCleared, this, [this] {
        // clearSelection() emits selectionChanged before it returns, so the flag needs to be set
        // just around the call.
        mirroring_ = true;
        view_->clearSelection();
        mirroring_ = false;
    });
}

// Delete works only while the delete button is enabled, so disabling the button also disables the
// key. Returning true keeps the key from the table; other events pass on.
bool ListPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == view_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Delete) && delete_->isEnabled()) {
        deleteSelected();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// The model is updated first, because the selection is then rebuilt from row numbers that must
// exist in it.
void ListPanel::apply(const std::vector<ListChange>& changes)
{
    model_->apply(changes);
    // Selection changes of the core arrive late: a run's worker may have
    // selected a row before a stop on this thread cleared the selection.
    // After a batch that holds any, the view shows the core's selection as
    // it is now.
    const bool coreSelection = std::any_of(changes.begin(), changes.end(), [](const ListChange& c) {
        return !c.fromUiThread && (c.kind == ListChange::Select || c.kind == ListChange::ClearSelection);
    });
    if (!coreSelection) {
        return;
    }
    QItemSelection rows;
    for (int row : session_.list().selectedRows()) {
        // The core's list is read as it is now and may be ahead of the batches applied so far. A
        // selected row the model does not have yet is left out.
        if (row < model_->rowCount()) {
            rows.select(model_->index(row, 0), model_->index(row, model_->columnCount() - 1));
        }
    }
    mirroring_ = true;
    // Clearing and selecting in one call replaces the old selection in one step. If the core has
    // nothing selected, the empty selection just clears the view.
    view_->selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    mirroring_ = false;
}

void ListPanel::showCount(int count)
{
    count_->setText(QString::number(count));
    // A screen reader reads the number with its caption.
    count_->setAccessibleName(u"宝贝数："_s + QString::number(count));
}

// Sends the whole selection and not the difference: with rows 2 and 5 selected and 7 added, the
// core is cleared and then given 2, 5 and 7.
void ListPanel::selectionToCore()
{
    if (mirroring_) {
        return;
    }
    ItemList& list = session_.list();
    list.clearSelection();
    for (const QModelIndex& index : view_->selectionModel()->selectedRows()) {
        list.selectRow(index.row());
    }
}

void ListPanel::coreSelected(int row)
{
    mirroring_ = true;
    // Adds the row to what is selected and does not clear the rest; apply() sets the final
    // selection once the batch is through.
    view_->selectionModel()->select(model_->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    mirroring_ = false;
}

// Reads the core's selection, not the view's, so the copy and open commands work from the same
// selection as deleteSelected().
int ListPanel::currentRow() const
{
    const std::vector<int> selected = session_.list().selectedRows();
    return selected.empty() ? -1 : selected.front();
}

// Titles and texts from the core are in GBK and are converted here; messages written in this class
// are QStrings already and go to dialogs_ directly.
void ListPanel::showMessage(const std::string& title, const std::string& text, bool ok)
{
    dialogs_.message(this, fromGbk(title), fromGbk(text), ok ? QMessageBox::Information : QMessageBox::Warning);
}

void ListPanel::deleteSelected() { session_.list().deleteSelected(); }

void ListPanel::clearList()
{
    const int rows = session_.list().rowCount();
    if (rows == 0) {
        return;
    }
    // No is the default button, so pressing Enter at once does not empty the list.
    const QMessageBox::StandardButton answer = dialogs_.question(
        this, u"清空宝贝列表"_s,
        u"确定要清空宝贝列表吗？列表中的 "_s + QString::number(rows) + u" 个宝贝将全部删除，不能恢复。"_s,
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) {
        return;
    }
    session_.list().deleteAll();
    session_.list().refreshCount();
}

void ListPanel::exportList()
{
    if (session_.list().rowCount() == 0) {
        return;
    }
    const QString file = dialogs_.saveFileName(this, u"导出列表"_s, fromPath(session_.home()), kListFilter, u"txt"_s);
    // An empty name means that no file was chosen. An existing file is replaced only after
    // allowReplacing() has agreed, before anything is written.
    if (file.isEmpty() || !allowReplacing(dialogs_, this, file)) {
        return;
    }
    const ListFiles::Message message =
        ListFiles::exportList(session_.list(), std::filesystem::path(file.toStdString()));
    if (message.shown) {
        showMessage(message.title, message.text, message.ok);
    }
}

void ListPanel::importList()
{
    // Checked before the file dialog, so that no file is asked for in vain. importFrom() checks
    // again because it can be called without this dialog.
    if (importRunning()) {
        return;
    }
    const QString file = dialogs_.openFileName(this, u"导入列表"_s, fromPath(session_.home()), kListFilter);
    if (!file.isEmpty()) {
        importFrom(file);
    }
}

void ListPanel::importFrom(const QString& file)
{
    // The session is asked only when no import is open. If it declines, the button and
    // importProgress_ stay as they were and importRunning() remains false.
    if (importRunning() || !session_.importList(std::filesystem::path(file.toStdString()))) {
        return;
    }
    import_->setEnabled(false);
    // The range 0 to 0 makes the bar a busy indicator, as no number of steps is known here.
    importProgress_ = new QProgressDialog(u"正在读取宝贝列表文件…"_s, u"取消"_s, 0, 0, this);
    importProgress_->setWindowTitle(u"导入列表"_s);
    importProgress_->setWindowModality(Qt::WindowModal);
    importProgress_->setMinimumDuration(300);
    // Cancelling only asks the session to stop. importProgress_ stays set and the import button
    // disabled until importEnded() is called, so no second import can start in between.
    connect(importProgress_, &QProgressDialog::canceled, this, [this] { session_.cancelImport(); });
}

void ListPanel::importEnded(const Session::ListImport& result)
{
    if (!importProgress_) {
        return;
    }
    // Deletion waits for the event loop, as the dialog may still be handling an event. The pointer
    // is cleared before the message is shown, so importRunning() is already false while the user
    // reads it.
    importProgress_->deleteLater();
    importProgress_ = nullptr;
    import_->setEnabled(true);
    // A result that is ok but replaced nothing is a cancelled import. Failures and finished
    // imports show the core's own message.
    if (result.message.ok && !result.replaced) {
        dialogs_.message(this, u"温馨提示："_s, u"导入已取消，列表未改变。"_s, QMessageBox::Information);
    } else {
        showMessage(result.message.title, result.message.text, result.message.ok);
    }
}

void ListPanel::copyAddress()
{
    // Without a selection the clipboard keeps what it has.
    const int row = currentRow();
    // With several rows selected, only the topmost one's address is copied.
    if (row >= 0) {
        QApplication::clipboard()->setText(fromGbk(session_.list().row(row).address));
    }
}

void ListPanel::copyName()
{
    const int row = currentRow();
    if (row >= 0) {
        QApplication::clipboard()->setText(fromGbk(session_.list().row(row).name));
    }
}

void ListPanel::openItem()
{
    const int row = currentRow();
    if (row < 0) {
        return;
    }
    const std::string address = session_.list().row(row).address;
    // The address is text from the list, and openUrl() could hand other kinds of URL to other
    // programs. An address that is not a web address is ignored without a message.
    if (isWebAddress(address)) {
        dialogs_.openUrl(QUrl(fromGbk(address)));
    }
}

void ListPanel::openInSpreadsheet()
{
    const ListFiles::Message message = ListFiles::openInSpreadsheet(session_.list(), session_.home(), false);
    // After a failed write nothing is opened, since a file at that path could be an older table.
    if (!message.ok) {
        showMessage(message.title, message.text, false);
        return;
    }
    if (message.shown) {
        showMessage(message.title, message.text, true);
    }
    const QString file = fromPath(ListFiles::spreadsheetPath(session_.home()));
    // The table is already written by now, so if no program opens it the user is told where it is.
    if (!dialogs_.openUrl(QUrl::fromLocalFile(file))) {
        dialogs_.message(this, u"提示"_s, u"没有找到打开表格文件的程序，表格已保存在："_s + file, QMessageBox::Warning);
    }
}

void ListPanel::deleteDuplicates() { session_.deleteDuplicateItems(); }

// The entries' enabled states are fixed when the menu is built, so it is built anew for each right
// click. The caller owns the menu.
std::unique_ptr<QMenu> ListPanel::buildMenu()
{
    auto menu = std::make_unique<QMenu>(u"列表菜单"_s);
    menu->setObjectName(u"listMenu"_s);
    const bool hasRows = session_.list().rowCount() > 0;
    const bool hasSelection = currentRow() >= 0;
    // Entries that act on rows, or on the selected row, are there but
    // disabled when there is none.
    menu->addAction(u"导出宝贝列表"_s, this, &ListPanel::exportList)->setEnabled(hasRows);
    menu->addAction(u"用浏览器打开宝贝链接"_s, this, &ListPanel::openItem)->setEnabled(hasSelection);
    menu->addAction(u"用表格程序打开宝贝列表"_s, this, &ListPanel::openInSpreadsheet)->setEnabled(hasRows);
    menu->addSeparator();
    menu->addAction(u"复制宝贝地址"_s, this, &ListPanel::copyAddress)->setEnabled(hasSelection);
    menu->addAction(u"复制宝贝名称"_s, this, &ListPanel::copyName)->setEnabled(hasSelection);
    menu->addAction(u"删除选中宝贝"_s, this, &ListPanel::deleteSelected)->setEnabled(hasSelection);
    menu->addSeparator();
    menu->addAction(u"删除重复宝贝"_s, this, &ListPanel::deleteDuplicates)->setEnabled(hasRows);
    return menu;
}

}  // namespace kestrelo::gui
