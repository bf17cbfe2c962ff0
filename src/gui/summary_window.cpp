#include "gui/summary_window.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/gbk_text.h"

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
    missing_ = new QLabel(this);
    missing_->setObjectName(u"missingPictures"_s);
    problem_ = new QLabel(this);
    problem_->setObjectName(u"writeProblem"_s);
    problem_->setWordWrap(true);
    problem_->setStyleSheet(u"color: #b3261e;"_s);
    why_ = new QPushButton(u"点击查看为什么会失败！"_s, this);
    why_->setObjectName(u"whyFailed"_s);
    connect(why_, &QPushButton::clicked, this, &SummaryWindow::failureHelpRequested);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(total_);
    layout->addWidget(success_);
    layout->addWidget(failure_);
    layout->addWidget(missing_);
    layout->addWidget(problem_);
    layout->addWidget(why_);
    showSummary({});
}

void SummaryWindow::showSummary(const RunSummary& summary)
{
    total_->setText(u"下载总数： "_s + QString::number(summary.total));
    success_->setText(u"成功下载： "_s + QString::number(summary.successCount));
    failure_->setText(u"下载失败： "_s + QString::number(summary.failureCount));
    QString problem;
    if (summary.abandoned) {
        problem = u"运行已中止，没有生成数据包。"_s;
    } else if (!summary.written && summary.total > 0 && summary.successCount == 0) {
        problem = u"没有一个宝贝获取成功，没有写数据包；列表中的宝贝都保留着。"_s;
    } else if (!summary.written && summary.total > 0) {
        problem = u"数据包文件没有写成功"_s;
        if (!summary.writeProblem.empty()) {
            problem += u"："_s + fromGbk(summary.writeProblem);
        }
        problem += u"。列表中的宝贝都保留着，可以修改保存路径后再生成。"_s;
    }
    if (summary.itemsWithMissingPictures > 0) {
        missing_->setText(u"缺少图片的宝贝： "_s + QString::number(summary.itemsWithMissingPictures));
    }
    missing_->setVisible(summary.itemsWithMissingPictures > 0);
    problem_->setText(problem);
    problem_->setVisible(!problem.isEmpty());
    why_->setVisible(summary.failureCount != 0);
    adjustSize();
}

}  // namespace kestrelo::gui
