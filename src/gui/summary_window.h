// The modeless window that sums up the last run: totals, successes,
// failures, and a way to read why items fail.
#pragma once

#include <QDialog>

#include "package/generation_run.h"

class QLabel;
class QPushButton;

namespace kestrelo::gui {

class SummaryWindow : public QDialog {
    Q_OBJECT
public:
    explicit SummaryWindow(QWidget* parent = nullptr);

    void showSummary(const RunSummary& summary);

    QLabel* totalLabel() const { return total_; }
    QLabel* successLabel() const { return success_; }
    QLabel* failureLabel() const { return failure_; }
    QLabel* problemLabel() const { return problem_; }
    QLabel* missingLabel() const { return missing_; }
    QPushButton* whyButton() const { return why_; }

signals:
    // "点击查看为什么会失败！"
    void failureHelpRequested();

private:
    QLabel* total_;
    QLabel* success_;
    QLabel* failure_;
    QLabel* missing_;
    QLabel* problem_;
    QPushButton* why_;
};

}  // namespace kestrelo::gui
