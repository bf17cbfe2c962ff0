// The modal window that asks whether the program is to end; while a run is
// under way it says so and what ending would lose.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace kestrelo::gui {

class ExitConfirmation : public QDialog {
    Q_OBJECT
public:
    explicit ExitConfirmation(QWidget* parent = nullptr, const QString& runNote = {});

    QPushButton* confirmButton() const { return confirm_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* runNoteLabel() const { return runNote_; }

private:
    QPushButton* confirm_;
    QPushButton* cancel_;
    QLabel* runNote_;
};

}  // namespace kestrelo::gui
