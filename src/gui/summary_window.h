// The modeless window that sums up the last run: totals, successes,
// failures, the items a stop left, the run's pace and what it asked of each
// host, where the package is (with a way to open its folder), and a way to
// read why items fail.
#pragma once

#include <QDialog>

#include "package/run_summary.h"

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
    QLabel* unprocessedLabel() const { return unprocessed_; }
    QLabel* paceLabel() const { return pace_; }
    // One line per host the run talked to.
    QLabel* hostsLabel() const { return hosts_; }
    QLabel* packageLabel() const { return package_; }
    QPushButton* whyButton() const { return why_; }
    QPushButton* openFolderButton() const { return openFolder_; }
    QPushButton* okButton() const { return ok_; }
    // The folder "打开所在文件夹" opens; empty when no package was written.
    const QString& packageFolder() const { return folder_; }

signals:
    // "点击查看为什么会失败！"
    void failureHelpRequested();
    // "打开所在文件夹": the folder the package was written to.
    void openFolderRequested(const QString& folder);

private:
    QLabel* total_;
    QLabel* success_;
    QLabel* failure_;
    QLabel* missing_;
    QLabel* problem_;
    QLabel* unprocessed_;
    QLabel* pace_;
    QLabel* hosts_;
    QLabel* package_;
    QPushButton* why_;
    QPushButton* openFolder_;
    QPushButton* ok_;
    QString folder_;
};

}  // namespace kestrelo::gui
