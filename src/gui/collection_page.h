// Page "采集": the address row, the save-path row, the item list with its
// commands and the operation log.
#pragma once

#include <QWidget>

#include "intake/link_intake.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kestrelo {
class Session;
}

namespace kestrelo::gui {

class Dialogs;
class ListPanel;
class LogView;

class CollectionPage : public QWidget {
    Q_OBJECT
public:
    CollectionPage(Session& session, Dialogs& dialogs, QWidget* parent = nullptr);

    // Shows the address label and box as link intake holds them.
    void refreshAddressRow();
    // Shows the save path as the core holds it.
    void refreshSavePath();
    // "更改".
    void changeSavePath();
    // "添加到列表". The button waits for the request's end, which the core
    // tells through `completion` (given to link intake; see CoreBridge)
    // and intakeEnded().
    void addToList();
    void setIntakeCompletion(LinkIntake::Completion completion) { intakeCompletion_ = std::move(completion); }
    void intakeEnded();

    QLabel* addressLabel() const { return addressLabel_; }
    QLineEdit* addressBox() const { return addressBox_; }
    QPushButton* addButton() const { return addButton_; }
    // "只采集新宝贝": a crawl of a shop or a category skips the items packaged
    // before and those already in the list.
    QCheckBox* onlyNewBox() const { return onlyNewBox_; }
    // "店铺更新", shown in shop mode beside "添加到列表": opens the shop
    // change window for the box's address (and starts its check when the
    // box holds one).
    QPushButton* shopChangesButton() const { return shopChangesButton_; }
    void openShopChanges();
    QLineEdit* savePathBox() const { return savePathBox_; }
    QPushButton* changeButton() const { return changeButton_; }
    ListPanel* listPanel() const { return listPanel_; }
    LogView* logView() const { return logView_; }

    // What a run allows of the address and save-path rows.
    void setRunAllows(bool addToList, bool changeSavePath);
    bool intakeBusy() const { return intakeBusy_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Session& session_;
    Dialogs& dialogs_;
    QLabel* addressLabel_;
    QLineEdit* addressBox_;
    QPushButton* addButton_;
    QCheckBox* onlyNewBox_;
    QPushButton* shopChangesButton_;
    QLineEdit* savePathBox_;
    QPushButton* changeButton_;
    ListPanel* listPanel_;
    LogView* logView_;
    bool runAllowsIntake_ = true;
    bool intakeBusy_ = false;
    LinkIntake::Completion intakeCompletion_;
};

}  // namespace kestrelo::gui
