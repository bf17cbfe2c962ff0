// The modal window that asks whether the program is to end.
#pragma once

#include <QDialog>

class QPushButton;

namespace kestrelo::gui {

class ExitConfirmation : public QDialog {
    Q_OBJECT
public:
    explicit ExitConfirmation(QWidget* parent = nullptr);

    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    QPushButton* confirm_;
    QPushButton* cancel_;
};

}  // namespace kestrelo::gui
