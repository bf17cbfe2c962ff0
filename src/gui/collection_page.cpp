/*
 * Builds the page where the user enters an address, picks the save path and watches the item list
 * and the log. The session holds the real state: edits are pushed into its intake and package
 * path, and the two refresh methods copy that state back into the widgets. Adding to the list is
 * limited to one request at a time by intakeBusy_, which addToList() sets and intakeEnded()
 * clears, combined with the permission given through setRunAllows().
 */
#include "gui/collection_page.h"

#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/dialogs.h"
#include "gui/gbk_text.h"
#include "gui/list_panel.h"
#include "gui/log_view.h"
#include "gui/shop_changes_window.h"
#include "intake/link_intake.h"
#include "shell/session.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

// The widgets get this page or its splitter and tabs as parent, so Qt deletes them with it.
// Signals are connected only after the widgets exist, and the closing refresh calls fill in the
// label, address and path.
CollectionPage::CollectionPage(Session& session, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), session_(session), dialogs_(dialogs)
{
    setObjectName(u"collectionPage"_s);
    addressLabel_ = new QLabel(this);
    addressLabel_->setObjectName(u"addressLabel"_s);
    addressBox_ = new QLineEdit(this);
    addressBox_->setObjectName(u"addressBox"_s);
    addressBox_->setAccessibleName(u"采集地址"_s);
    addressBox_->installEventFilter(this);
    addressLabel_->setBuddy(addressBox_);
    onlyNewBox_ = new QCheckBox(u"只采集新宝贝"_s, this);
    onlyNewBox_->setObjectName(u"onlyNewItems"_s);
    onlyNewBox_->setAccessibleName(u"只采集新宝贝"_s);
    onlyNewBox_->setToolTip(u"采集店铺或分类时，跳过以前打包过的宝贝和已在列表中的宝贝"_s);
    // Set before toggled is connected, so showing the stored option does not write it back to the
    // session.
    onlyNewBox_->setChecked(session_.onlyNewItems());
    addButton_ = new QPushButton(u"添加到列表"_s, this);
    addButton_->setObjectName(u"addToList"_s);
    shopChangesButton_ = new QPushButton(u"店铺更新"_s, this);
    shopChangesButton_->setObjectName(u"shopChanges"_s);
    shopChangesButton_->setAccessibleName(u"店铺更新"_s);
    shopChangesButton_->setToolTip(u"查看店铺自上次生成以来的新宝贝、价格变化和下架宝贝"_s);

    auto* saveLabel = new QLabel(u"保存路径："_s, this);
    savePathBox_ = new QLineEdit(this);
    savePathBox_->setObjectName(u"savePathBox"_s);
    savePathBox_->setAccessibleName(u"保存路径"_s);
    saveLabel->setBuddy(savePathBox_);
    changeButton_ = new QPushButton(u"更改"_s, this);
    changeButton_->setObjectName(u"changeSavePath"_s);

    auto* rows = new QGridLayout;
    auto* addressRow = new QHBoxLayout;
    addressRow->setSpacing(6);
    addressRow->addWidget(addressBox_, 1);
    addressRow->addWidget(onlyNewBox_);
    rows->addWidget(addressLabel_, 0, 0);
    rows->addLayout(addressRow, 0, 1);
    rows->addWidget(addButton_, 0, 2);
    rows->addWidget(shopChangesButton_, 0, 3);
    rows->addWidget(saveLabel, 1, 0);
    rows->addWidget(savePathBox_, 1, 1);
    rows->addWidget(changeButton_, 1, 2);
    rows->setColumnStretch(1, 1);
    listPanel_ = new ListPanel(session_, dialogs_, this);
    logView_ = new LogView(session_.log(), dialogs_, this);
    auto* logTabs = new QTabWidget(this);
    logTabs->setAccessibleName(u"操作记录"_s);
    logTabs->addTab(logView_, u"操作记录"_s);
    auto* splitter = new QSplitter(Qt::Vertical, this);
    // Keeps the user from dragging the list or the log down to nothing.
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(listPanel_);
    splitter->addWidget(logTabs);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    // Gives the starting heights; the stretch factors above weigh how the two parts share later
    // changes in height.
    splitter->setSizes({270, 130});

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 4);
    layout->setSpacing(4);
    layout->addLayout(rows);
    layout->addWidget(splitter, 1);

    // textEdited fires for the user's typing but not for setText(), so the refresh methods can
    // write to the box without the text coming back as an edit. With textChanged, a displayed hint
    // would be stored as an address.
    connect(addressBox_, &QLineEdit::textEdited, this,
            [this](const QString& text) { session_.intake().setAddressText(toGbk(text)); });
    connect(onlyNewBox_, &QCheckBox::toggled, this, [this](bool on) { session_.setOnlyNewItems(on); });
    connect(addButton_, &QPushButton::clicked, this, &CollectionPage::addToList);
    connect(addressBox_, &QLineEdit::returnPressed, this, &CollectionPage::addToList);
    connect(shopChangesButton_, &QPushButton::clicked, this, &CollectionPage::openShopChanges);
    // The path is passed on with each edit and the box is not refreshed here, so the text is not
    // rewritten under the user's cursor.
    connect(savePathBox_, &QLineEdit::textEdited, this,
            [this](const QString& text) { session_.packagePath().setTypedPath(toPath(text), session_.home()); });
    connect(changeButton_, &QPushButton::clicked, this, &CollectionPage::changeSavePath);
    refreshAddressRow();
    refreshSavePath();
}

// Copies the intake's address kind and text into the row, and so belongs after a change to either.
// The kind decides the label, whether the new-items box is enabled and whether the shop button
// shows.
void CollectionPage::refreshAddressRow()
{
    addressLabel_->setText(fromGbk(session_.intake().addressLabel()));
    // A single item is added whatever the box says.
    onlyNewBox_->setEnabled(session_.intake().addressKind() != AddressKind::SingleItem);
    const QString text = fromGbk(session_.intake().addressText());
    // Setting an equal text would still move the cursor to the end and drop the selection and undo
    // history.
    if (addressBox_->text() != text) {
        addressBox_->setText(text);
    }
    shopChangesButton_->setVisible(session_.intake().addressKind() == AddressKind::Shop);
}

// Checks at once when a real address is present. With a hint or an empty box it opens the window
// blank and puts the cursor in its address box.
void CollectionPage::openShopChanges()
{
    // The box's hint is no address.
    const std::string typed = session_.intake().addressText();
    const bool hint = typed == LinkIntake::hintText(session_.intake().addressKind());
    auto* window = new ShopChangesWindow(session_, dialogs_, hint ? QString() : fromGbk(typed), this);
    // Without this, closed windows would pile up as hidden children until the page itself is
    // destroyed.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    if (!hint && !typed.empty()) {
        window->startCheck();
    } else {
        window->addressBox()->setFocus(Qt::OtherFocusReason);
    }
}

void CollectionPage::refreshSavePath() { savePathBox_->setText(fromPath(session_.packagePath().packagePath())); }

// Swaps the hint in and out around the user's visit to the address box: a mouse press clears it
// and losing the focus restores it. The event is then passed to the base class, so the box still
// handles the click or focus change.
bool CollectionPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == addressBox_) {
        if (event->type() == QEvent::MouseButtonPress) {
            session_.intake().clearHint();
            refreshAddressRow();
        } else if (event->type() == QEvent::FocusOut) {
            session_.intake().restoreHint();
            refreshAddressRow();
        }
    }
    return QWidget::eventFilter(watched, event);
}

// The run's permission is stored apart from the busy flag because either can change first. If a
// run allows adding again while a request is still open, the button stays disabled until
// intakeEnded().
void CollectionPage::setRunAllows(bool addToList, bool changeSavePath)
{
    runAllowsIntake_ = addToList;
    addButton_->setEnabled(runAllowsIntake_ && !intakeBusy_);
    changeButton_->setEnabled(changeSavePath);
}

void CollectionPage::addToList()
{
    // The Enter key in the address box also leads here and is not stopped by a disabled button, so
    // both conditions are tested again.
    if (!runAllowsIntake_ || intakeBusy_) {
        return;
    }
    // One request at a time: the button waits until the core says it ended.
    // The focus goes back to the address box first, ready for the next
    // address; a disabled button would hand it on to the save path.
    intakeBusy_ = true;
    addressBox_->setFocus(Qt::OtherFocusReason);
    addButton_->setEnabled(false);
    // Called last, with the flag set and the button off, so that an end reported during this very
    // call would not be overwritten afterwards.
    session_.intake().addToList(intakeCompletion_);
}

// Must follow each request started by addToList(), or adding stays blocked. The button returns to
// what the run allows now, which may differ from when the request began.
void CollectionPage::intakeEnded()
{
    intakeBusy_ = false;
    addButton_->setEnabled(runAllowsIntake_);
}

void CollectionPage::changeSavePath()
{
    const QString chosen =
        dialogs_.saveFileName(this, u"数据包保存位置"_s, savePathBox_->text(), u"逗号分隔符文件(*.csv)"_s, u"csv"_s);
    // An empty name means the dialog was cancelled, and the old path stays.
    if (chosen.isEmpty()) {
        return;
    }
    const PackagePath::ChangeResult result = session_.packagePath().changeSavePath(toPath(chosen));
    // Comes before the result is examined, so the box shows the path the session really holds,
    // whether or not the choice was accepted.
    refreshSavePath();
    if (!result.ok) {
        dialogs_.message(this, u"提示"_s, fromGbk(result.message), QMessageBox::Warning);
        return;
    }
    // The new path is already accepted at this point; a problem with its folder is shown as a
    // warning and does not undo the change.
    const std::string problem = session_.packagePath().folderProblem();
    if (!problem.empty()) {
        dialogs_.message(this, u"提示"_s, fromGbk(problem), QMessageBox::Warning);
    }
}

}  // namespace kestrelo::gui
