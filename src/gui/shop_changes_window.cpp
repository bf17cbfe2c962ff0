/*
 * Compares a shop with the items already packaged and lets the user carry the differences into the
 * item list or a report. startCheck gives the work to worker_, which sends progress and the
 * outcome back as queued calls, so the widgets are touched on the UI thread alone. checkFinished
 * joins the thread, keeps the report in report_ and fills the table, whose rows carry an index
 * into that report. The worker uses check_, ring_ and ownStore_, so it must be joined before a new
 * check replaces them or the window goes.
 */
#include "gui/shop_changes_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include "gui/dialogs.h"
#include "gui/gbk_text.h"
#include "intake/link_intake.h"
#include "shell/session.h"
#include "store/store.h"
#include "support/atomic_file.h"
#include "support/gbk.h"
#include "support/system_reason.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

namespace {

// The header labels and the texts array in fillTable follow this order, so a new column goes into
// all three at the same place. ColumnCount stays last and gives 6.
enum Column { CheckColumn, KindColumn, IdColumn, TitleColumn, OldColumn, NewColumn, ColumnCount };

// Role on the CheckColumn item holding the row's index in report_.rows. Filtering and adding to
// the list reach their ChangeRow through it, not through the table's row number.
constexpr int kRowRole = Qt::UserRole + 1;

}  // namespace

ShopChangesWindow::ShopChangesWindow(Session& session, Dialogs& dialogs, const QString& address, QWidget* parent)
    : QWidget(parent, Qt::Window), session_(session), dialogs_(dialogs)
{
    setObjectName(u"shopChangesWindow"_s);
    setWindowTitle(u"店铺更新"_s);
    setAccessibleName(u"店铺更新"_s);

    auto* addressLabel = new QLabel(u"店铺地址："_s, this);
    addressBox_ = new QLineEdit(address, this);
    addressBox_->setObjectName(u"shopAddress"_s);
    addressBox_->setAccessibleName(u"店铺地址"_s);
    addressLabel->setBuddy(addressBox_);
    checkButton_ = new QPushButton(u"检查更新"_s, this);
    checkButton_->setObjectName(u"checkShop"_s);
    checkButton_->setAccessibleName(u"检查更新"_s);
    detailsBox_ = new QCheckBox(u"同时比较库存、描述和销售属性（逐个获取宝贝详情，较慢）"_s, this);
    detailsBox_->setObjectName(u"compareDetails"_s);
    detailsBox_->setAccessibleName(u"同时比较库存、描述和销售属性"_s);
    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName(u"checkProgress"_s);
    progressBar_->setAccessibleName(u"检查进度"_s);
    // Range 0 to 1 with value 0 draws an empty bar; range 0 to 0, which startCheck sets, is Qt's
    // busy display.
    progressBar_->setRange(0, 1);
    progressBar_->setValue(0);
    statusLabel_ = new QLabel(u"输入店铺地址，点击“检查更新”。"_s, this);
    statusLabel_->setObjectName(u"checkStatus"_s);
    statusLabel_->setAccessibleName(u"检查状态"_s);
    statusLabel_->setWordWrap(true);

    auto* top = new QGridLayout;
    top->addWidget(addressLabel, 0, 0);
    top->addWidget(addressBox_, 0, 1);
    top->addWidget(checkButton_, 0, 2);
    top->addWidget(detailsBox_, 1, 1, 1, 2);
    top->addWidget(progressBar_, 2, 1, 1, 2);
    top->setColumnStretch(1, 1);

    auto* filterRow = new QHBoxLayout;
    auto* filterLabel = new QLabel(u"显示："_s, this);
    filterRow->addWidget(filterLabel);
    for (const ChangeKind kind : kChangeKinds) {
        auto* box = new QCheckBox(fromGbk(changeKindName(kind)), this);
        box->setObjectName(u"filter"_s + QString::number(static_cast<int>(kind)));
        box->setAccessibleName(u"显示"_s + fromGbk(changeKindName(kind)));
        // Checked before the connection is made: the toggled signal would otherwise call
        // applyFilters while table_ is not yet set.
        box->setChecked(true);
        connect(box, &QCheckBox::toggled, this, &ShopChangesWindow::applyFilters);
        filterRow->addWidget(box);
        // The kind's numeric value is its slot in filters_, so it has to stay within 0 to 4.
        filters_[static_cast<int>(kind)] = box;
    }
    filterRow->addStretch(1);

    table_ = new QTableWidget(0, ColumnCount, this);
    table_->setObjectName(u"changesTable"_s);
    table_->setAccessibleName(u"店铺更新列表"_s);
    table_->setHorizontalHeaderLabels({u"选择"_s, u"类型"_s, u"宝贝ID"_s, u"宝贝名称"_s, u"原值"_s, u"新值"_s});
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Tab leaves the table for the next control instead of walking through its cells.
    table_->setTabKeyNavigation(false);
    table_->verticalHeader()->setVisible(false);
    table_->horizontalHeader()->setSectionResizeMode(TitleColumn, QHeaderView::Stretch);
    table_->horizontalHeader()->setSectionResizeMode(CheckColumn, QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(KindColumn, QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(IdColumn, QHeaderView::ResizeToContents);

    checkAllButton_ = new QPushButton(u"全选"_s, this);
    checkAllButton_->setObjectName(u"checkAll"_s);
    checkAllButton_->setAccessibleName(u"全选"_s);
    checkNoneButton_ = new QPushButton(u"全不选"_s, this);
    checkNoneButton_->setObjectName(u"checkNone"_s);
    checkNoneButton_->setAccessibleName(u"全不选"_s);
    addButton_ = new QPushButton(u"加入列表"_s, this);
    addButton_->setObjectName(u"addChecked"_s);
    addButton_->setAccessibleName(u"加入列表"_s);
    saveButton_ = new QPushButton(u"保存报告"_s, this);
    saveButton_->setObjectName(u"saveReport"_s);
    saveButton_->setAccessibleName(u"保存报告"_s);
    closeButton_ = new QPushButton(u"关闭"_s, this);
    closeButton_->setObjectName(u"closeChanges"_s);
    closeButton_->setAccessibleName(u"关闭"_s);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(checkAllButton_);
    buttons->addWidget(checkNoneButton_);
    buttons->addStretch(1);
    buttons->addWidget(addButton_);
    buttons->addWidget(saveButton_);
    buttons->addWidget(closeButton_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(statusLabel_);
    layout->addLayout(filterRow);
    layout->addWidget(table_, 1);
    layout->addLayout(buttons);

    // These four work on a report, so they stay disabled until checkFinished has one.
    for (QPushButton* button : {checkAllButton_, checkNoneButton_, addButton_, saveButton_}) {
        button->setEnabled(false);
    }
    connect(checkButton_, &QPushButton::clicked, this, [this] { startCheck(); });
    // Enter still works while checkButton_ is disabled, so a running check is turned away by the
    // checking() test in startCheck.
    connect(addressBox_, &QLineEdit::returnPressed, this, [this] { startCheck(); });
    connect(checkAllButton_, &QPushButton::clicked, this, [this] { checkAllShown(true); });
    connect(checkNoneButton_, &QPushButton::clicked, this, [this] { checkAllShown(false); });
    connect(addButton_, &QPushButton::clicked, this, [this] { addCheckedToList(); });
    connect(saveButton_, &QPushButton::clicked, this, &ShopChangesWindow::saveReport);
    connect(closeButton_, &QPushButton::clicked, this, &QWidget::close);
    resize(900, 560);
}

// The join has to come before the members are destroyed: the worker still uses them, and
// destroying a joinable std::thread terminates the program.
ShopChangesWindow::~ShopChangesWindow() { joinWorker(); }

// Cancels first so that run() can return early, then blocks the calling thread until the worker
// has ended. Does nothing harmful when no check was ever started or the thread is already joined,
// so callers need no test of their own.
void ShopChangesWindow::joinWorker()
{
    if (check_) {
        check_->cancel();
    }
    if (worker_.joinable()) {
        worker_.join();
    }
}

// Gathers what it needs from the widgets and the session on the UI thread, starts the worker and
// returns at once. True means the check has started; its result arrives later through
// checkFinished and the checkEnded signal.
bool ShopChangesWindow::startCheck()
{
    const std::string address = toGbk(addressBox_->text().trimmed());
    if (checking()) {
        return false;
    }
    if (address.empty()) {
        dialogs_.message(this, u"提示"_s, u"请输入店铺地址。"_s, QMessageBox::Warning);
        return false;
    }
    // Must precede the assignments to ring_, check_ and worker_ below: an earlier thread may not
    // lose the objects it reads, and assigning to a joinable std::thread terminates the program.
    joinWorker();
    finished_ = false;
    checkButton_->setEnabled(false);
    for (QPushButton* button : {checkAllButton_, checkNoneButton_, addButton_, saveButton_}) {
        button->setEnabled(false);
    }
    // The number of pages is not known yet, so the bar shows busy until showProgress gets a total
    // above 0.
    progressBar_->setRange(0, 0);
    statusLabel_->setText(u"正在读取店铺的宝贝列表……"_s);

    ShopChangeSetup setup;
    setup.address = address;
    setup.details = detailsBox_->isChecked();
    setup.service = session_.service();
    setup.store = session_.store();
    // The check receives a pointer to this copy, so later changes to the session's ring do not
    // reach a running check.
    ring_ = session_.ring();
    setup.ring = &ring_;
    setup.pacing = &session_.hostPacing();
    check_ = std::make_unique<ShopChangeCheck>(setup);
    // Set before the thread starts. The observer copies the progress into a queued call, which
    // moves it to the UI thread without holding up the check.
    check_->setProgressObserver([this](const ChangeProgress& progress) {
        QMetaObject::invokeMethod(
            this, [this, progress] { showProgress(progress); }, Qt::QueuedConnection);
    });
    const std::filesystem::path home = session_.home();
    // The check's texts are GBK, as the core's are.
    const std::string unusable = toGbk(u"数据库不能使用："_s);
    worker_ = std::thread([this, home, setup, unusable]() mutable {
        ShopChangeOutcome outcome;
        std::error_code ec;
        // A store is opened here just when the session has none and the file already exists. The
        // error_code overload reports a failed lookup as false instead of throwing, and an
        // exception leaving the thread function would terminate the program.
        if (setup.store == nullptr && std::filesystem::exists(Store::fileFor(home), ec)) {
            StoreOpening opening = Store::open(home);
            ownStore_ = std::move(opening.store);
            if (!ownStore_) {
                outcome.problem = unusable + opening.status.message;
            }
        }
        // A store that exists but cannot be opened ends the check with that reason, before run()
        // is called.
        if (outcome.problem.empty()) {
            if (setup.store == nullptr) {
                check_->setStore(ownStore_.get());
            }
            outcome = check_->run();
        }
        // Queued, not called directly: checkFinished joins this very thread, which must therefore
        // happen on the UI thread.
        QMetaObject::invokeMethod(
            this, [this, outcome] { checkFinished(outcome); }, Qt::QueuedConnection);
    });
    return true;
}

void ShopChangesWindow::showProgress(const ChangeProgress& progress)
{
    // A progress call handled after the end would overwrite the result in the status line and the
    // bar.
    if (finished_) {
        return;
    }
    // With a total of 0 the range would be 0 to 0 again, so the busy display is simply left as it
    // is. Page 3 of 12 gives range 0 to 12 and value 3.
    if (progress.total > 0) {
        progressBar_->setRange(0, progress.total);
        progressBar_->setValue(progress.done);
    }
    if (progress.stage == ChangeProgress::Stage::Crawl) {
        statusLabel_->setText(u"正在读取店铺的宝贝列表：第 %1 / %2 页"_s.arg(progress.done).arg(progress.total));
    } else {
        statusLabel_->setText(u"正在获取宝贝详情：%1 / %2"_s.arg(progress.done).arg(progress.total));
    }
}

// Ends a check on the UI thread. Without a report it leaves report_ and the table as they were, so
// the rows' indexes still fit, and the four report buttons stay disabled.
void ShopChangesWindow::checkFinished(const ShopChangeOutcome& outcome)
{
    finished_ = true;
    // Posting the outcome was the worker's last step, so this wait is short.
    joinWorker();
    checkButton_->setEnabled(true);
    progressBar_->setRange(0, 1);
    progressBar_->setValue(outcome.ok ? 1 : 0);
    if (!outcome.ok) {
        statusLabel_->setText(fromGbk(outcome.problem));
        // The user asked for a cancellation, so the status line is enough and no box appears.
        if (!outcome.cancelled) {
            dialogs_.message(this, u"提示"_s, fromGbk(outcome.problem), QMessageBox::Warning);
        }
        emit checkEnded(false);
        return;
    }
    report_ = outcome.report;
    QStringList summary;
    for (const std::string& line : changeReportSummary(report_)) {
        summary << fromGbk(line);
    }
    statusLabel_->setText(summary.join(u"；"_s));
    fillTable();
    for (QPushButton* button : {checkAllButton_, checkNoneButton_, addButton_, saveButton_}) {
        button->setEnabled(true);
    }
    // The keyboard goes on in the table: arrows to a row, Space to check it.
    if (table_->rowCount() > 0) {
        table_->setFocus(Qt::OtherFocusReason);
    }
    emit checkEnded(true);
}

void ShopChangesWindow::fillTable()
{
    table_->setRowCount(0);
    table_->setRowCount(static_cast<int>(report_.rows.size()));
    for (int r = 0; r < static_cast<int>(report_.rows.size()); ++r) {
        const ChangeRow& row = report_.rows[static_cast<std::size_t>(r)];
        auto* check = new QTableWidgetItem;
        check->setData(kRowRole, r);
        // Without an address there is nothing to add to the list. Such an item gets no check box,
        // and its checkState() reads as Unchecked, which keeps it out of addCheckedToList.
        if (row.address.empty()) {
            check->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            check->setToolTip(u"已下架的宝贝不能加入列表"_s);
        } else {
            check->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
            check->setCheckState(row.kind == ChangeKind::New ? Qt::Checked : Qt::Unchecked);
        }
        table_->setItem(r, CheckColumn, check);
        const QString texts[] = {fromGbk(changeKindName(row.kind)), QString::fromStdString(row.itemId),
                                 fromGbk(row.title), fromGbk(row.oldValue), fromGbk(row.newValue)};
        // Column 0 is the check item, so texts is offset by one: KindColumn (1) takes texts[0] and
        // NewColumn (5) takes texts[4].
        for (int c = KindColumn; c < ColumnCount; ++c) {
            table_->setItem(r, c, new QTableWidgetItem(texts[c - KindColumn]));
        }
    }
    for (const ChangeKind kind : kChangeKinds) {
        QCheckBox* box = filters_[static_cast<int>(kind)];
        // Stock and details are compared just when the check fetched details. Otherwise their
        // boxes say so, since a count of 0 would read as "nothing changed".
        const bool compared =
            report_.details || (kind != ChangeKind::StockChanged && kind != ChangeKind::DetailsChanged);
        box->setText(fromGbk(changeKindName(kind)) +
                     (compared ? u"（%1）"_s.arg(report_.count(kind)) : u"（未比较）"_s));
        box->setEnabled(compared);
    }
    applyFilters();
    if (table_->rowCount() > 0) {
        // The current cell is in the check column so that Space toggles the mark once
        // checkFinished gives the table the focus.
        table_->setCurrentCell(0, CheckColumn);
    }
}

// Hides rows without touching their marks, so a row shown again is still checked as before.
void ShopChangesWindow::applyFilters()
{
    for (int r = 0; r < table_->rowCount(); ++r) {
        const QTableWidgetItem* item = table_->item(r, CheckColumn);
        const auto index = static_cast<std::size_t>(item->data(kRowRole).toInt());
        const ChangeKind kind = report_.rows[index].kind;
        table_->setRowHidden(r, !filters_[static_cast<int>(kind)]->isChecked());
    }
}

// Rows hidden by a filter keep their marks. With just the New filter on, unchecking all leaves a
// checked row of another kind checked, though it is not added while hidden.
void ShopChangesWindow::checkAllShown(bool checked)
{
    for (int r = 0; r < table_->rowCount(); ++r) {
        QTableWidgetItem* item = table_->item(r, CheckColumn);
        if (!table_->isRowHidden(r) && (item->flags() & Qt::ItemIsUserCheckable)) {
            item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        }
    }
}

int ShopChangesWindow::addCheckedToList()
{
    // A paused run counts as under way too: the list is left alone in every state but Idle.
    if (session_.run().state() != RunState::Idle) {
        dialogs_.message(this, u"提示"_s, u"正在生成数据包，请等生成结束后再加入列表。"_s, QMessageBox::Warning);
        return 0;
    }
    std::unordered_set<std::string> taken;
    int added = 0;
    for (int r = 0; r < table_->rowCount(); ++r) {
        const QTableWidgetItem* item = table_->item(r, CheckColumn);
        if (table_->isRowHidden(r) || item->checkState() != Qt::Checked) {
            continue;
        }
        const ChangeRow& row = report_.rows[static_cast<std::size_t>(item->data(kRowRole).toInt())];
        // An item can have several rows, one per kind of change. If two checked rows share an
        // itemId, the first is appended, the second skipped, and the count returned is 1. The set
        // lasts for one call.
        if (row.address.empty() || !taken.insert(row.itemId).second) {
            continue;
        }
        session_.list().appendRow(row.title, row.price, row.address, row.itemId);
        ++added;
    }
    if (added > 0) {
        session_.list().refreshCount();
    }
    statusLabel_->setText(added > 0 ? u"已加入列表：%1 个宝贝"_s.arg(added) : u"没有勾选可加入列表的宝贝。"_s);
    return added;
}

// Writes both files from report_, not from the table, so filters and marks have no effect on them.
void ShopChangesWindow::saveReport()
{
    const QString chosen = dialogs_.saveFileName(this, u"保存报告"_s, fromPath(session_.home() / "店铺更新.csv"),
                                                 u"逗号分隔符文件(*.csv)"_s, u"csv"_s);
    if (chosen.isEmpty()) {
        return;
    }
    const std::filesystem::path csv(toPath(chosen));
    std::filesystem::path html = csv;
    html.replace_extension(".html");
    // The CSV goes first; if the HTML page then fails, the CSV stays written and the box names the
    // HTML path.
    for (const auto& [path, bytes] :
         {std::pair{csv, changeReportCsv(report_)}, std::pair{html, changeReportHtml(report_)}}) {
        if (!replaceFileAtomically(path, bytes)) {
            // Read at once, because the calls that build the message may change errno.
            const int error = errno;
            dialogs_.message(this, u"提示"_s,
                             u"报告写入失败："_s + fromPath(path) + u"："_s + fromGbk(systemReasonText(error)),
                             QMessageBox::Warning);
            return;
        }
    }
    statusLabel_->setText(u"报告已保存："_s + fromPath(csv) + u" 和 "_s + fromPath(html));
}

}  // namespace kestrelo::gui
