/*
 * Keeps one set of labels and buttons and refills it for each run. The constructor creates the
 * widgets, wires the buttons and ends by filling itself from an empty summary, so the first state
 * takes the same path as later ones. showSummary turns a RunSummary into GBK texts with
 * summaryTexts and figureTexts, converts them for Qt and hides the optional lines that have
 * nothing to say. The window opens neither the folder nor the help itself; it emits a signal and
 * leaves the action to the receiver.
 */
#include "gui/summary_window.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "gui/gbk_text.h"
#include "support/gbk.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

SummaryWindow::SummaryWindow(QWidget* parent) : QDialog(parent)
{
    setObjectName(u"summaryWindow"_s);
    setWindowTitle(u"复制完成！"_s);
    setModal(false);
    auto* heading = new QLabel(u"复制已经完成："_s, this);
    total_ = new QLabel(this);
    success_ = new QLabel(this);
    failure_ = new QLabel(this);
    unprocessed_ = new QLabel(this);
    unprocessed_->setObjectName(u"unprocessedItems"_s);
    missing_ = new QLabel(this);
    missing_->setObjectName(u"missingPictures"_s);
    pace_ = new QLabel(this);
    pace_->setObjectName(u"runPace"_s);
    pace_->setWordWrap(true);
    hosts_ = new QLabel(this);
    hosts_->setObjectName(u"hostFigures"_s);
    // Plain text, so that a character such as < in a host line is shown as it is and not read as
    // markup.
    hosts_->setTextFormat(Qt::PlainText);
    hosts_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    problem_ = new QLabel(this);
    problem_->setObjectName(u"writeProblem"_s);
    problem_->setWordWrap(true);
    problem_->setStyleSheet(u"color: #b3261e;"_s);
    why_ = new QPushButton(u"点击查看为什么会失败！"_s, this);
    why_->setObjectName(u"whyFailed"_s);
    connect(why_, &QPushButton::clicked, this, &SummaryWindow::failureHelpRequested);
    package_ = new QLabel(this);
    package_->setObjectName(u"packagePath"_s);
    package_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    package_->setTextFormat(Qt::PlainText);
    openFolder_ = new QPushButton(u"打开所在文件夹"_s, this);
    openFolder_->setObjectName(u"openPackageFolder"_s);
    openFolder_->setAutoDefault(false);
    // Reads folder_ at the click, so this single connection follows each later showSummary.
    connect(openFolder_, &QPushButton::clicked, this, [this] {
        if (!folder_.isEmpty()) {
            emit openFolderRequested(folder_);
        }
    });
    ok_ = new QPushButton(u"确定"_s, this);
    ok_->setObjectName(u"summaryOk"_s);
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    // QDialog makes its push buttons auto-default, and a focused one then takes Enter. With that
    // off here and on openFolder_, Enter stays with ok_.
    why_->setAutoDefault(false);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(total_);
    layout->addWidget(success_);
    layout->addWidget(failure_);
    layout->addWidget(unprocessed_);
    layout->addWidget(missing_);
    layout->addWidget(pace_);
    layout->addWidget(hosts_);
    layout->addWidget(problem_);
    layout->addWidget(why_);
    layout->addSpacing(6);
    layout->addWidget(package_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(openFolder_);
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    layout->addLayout(buttons);
    // Must stay last: it uses the widgets created above and sizes the window to the finished
    // layout.
    showSummary({});
}

void SummaryWindow::showSummary(const RunSummary& summary)
{
    const SummaryTexts texts = summaryTexts(summary);
    total_->setText(fromGbk(texts.total));
    success_->setText(fromGbk(texts.successes));
    failure_->setText(fromGbk(texts.failures));
    unprocessed_->setText(fromGbk(texts.unprocessed));
    unprocessed_->setVisible(texts.showsUnprocessed);
    missing_->setText(fromGbk(texts.missingPictures));
    missing_->setVisible(texts.showsMissingPictures);
    const FigureTexts figures = figureTexts(summary);
    pace_->setText(fromGbk(figures.pace));
    pace_->setVisible(!figures.pace.empty());
    QStringList hosts;
    for (const std::string& host : figures.hosts) {
        hosts << fromGbk(host);
    }
    hosts_->setText(hosts.join(u'\n'));
    hosts_->setVisible(!hosts.isEmpty());
    const QString problem = fromGbk(texts.problem);
    problem_->setText(problem);
    problem_->setVisible(!problem.isEmpty());
    why_->setVisible(summary.failureCount != 0);
    // Cleared first, so that a run without a package does not keep the folder of the run before.
    // An empty folder_ then hides both the path and the button; for a package at D:/out/a.zip it
    // becomes D:/out.
    folder_.clear();
    if (summary.written && !summary.packagePath.empty()) {
        const QFileInfo file(fromPath(fsPath(summary.packagePath)));
        folder_ = file.absolutePath();
        package_->setText(u"数据包： "_s + file.absoluteFilePath());
    }
    package_->setVisible(!folder_.isEmpty());
    openFolder_->setVisible(!folder_.isEmpty());
    // The window is reused, so the focus goes back to ok_ and the size is fitted to the lines now
    // visible.
    ok_->setFocus();
    adjustSize();
}

}  // namespace kestrelo::gui
