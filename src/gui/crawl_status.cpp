#include "gui/crawl_status.h"

#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "gui/gbk_text.h"
#include "intake/link_intake.h"
#include "log/run_log.h"
#include "shell/session.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

CrawlStatus::CrawlStatus(Session& session, QStatusBar& statusBar, QObject* parent) : QObject(parent), session_(session)
{
    label_ = new QLabel(&statusBar);
    label_->setObjectName(u"crawlProgress"_s);
    cancel_ = new QPushButton(u"取消采集"_s, &statusBar);
    cancel_->setObjectName(u"cancelCrawl"_s);
    cancel_->setAccessibleName(u"取消采集"_s);
    cancel_->setToolTip(u"停止读取店铺页面；已找到的宝贝留在列表中"_s);
    statusBar.addWidget(label_);
    statusBar.addWidget(cancel_);
    label_->hide();
    cancel_->hide();
    connect(cancel_, &QPushButton::clicked, this, &CrawlStatus::cancel);
    resumeAt_ = QDeadlineTimer(0);
    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    connect(tick_, &QTimer::timeout, this, &CrawlStatus::showFigures);
}

void CrawlStatus::setShown(bool shown)
{
    if (shown_ == shown) {
        return;
    }
    shown_ = shown;
    label_->setVisible(shown);
    cancel_->setVisible(shown);
}

void CrawlStatus::progress(int pagesDone, int totalPages, int itemsFound)
{
    itemsFound_ = itemsFound;
    pagesDone_ = pagesDone;
    totalPages_ = totalPages;
    showFigures();
    setShown(true);
}

void CrawlStatus::showFigures()
{
    const QString figures = u"已读 %1 / %2 页，找到 %3 个宝贝"_s.arg(pagesDone_).arg(totalPages_).arg(itemsFound_);
    QString text;
    if (resumeAt_.hasExpired()) {
        tick_->stop();
        text = u"正在读取店铺页面："_s + figures;
    } else {
        // Pages under way when the pause began may still come in: the pause
        // stays in front of their figures until it is over.
        text = pauseText(resumeAt_.remainingTime(), false) + u"："_s + figures;
    }
    label_->setText(text);
    label_->setAccessibleName(text);
}

void CrawlStatus::ended()
{
    resumeAt_ = QDeadlineTimer(0);
    tick_->stop();
    setShown(false);
}

QString CrawlStatus::pauseText(qint64 waitMs, bool ended)
{
    if (ended) {
        return u"访问一直被限制，采集已结束，已找到的宝贝留在列表中"_s;
    }
    const qint64 seconds = (waitMs + 999) / 1000;
    return u"访问被限制，采集已暂停，%1 秒后继续"_s.arg(seconds);
}

void CrawlStatus::pausedItself(qint64 waitMs, bool ended)
{
    if (ended) {
        return;  // the crawl's end hides the status; the log says why
    }
    resumeAt_ = QDeadlineTimer(waitMs);
    tick_->start();
    showFigures();
    setShown(true);
}

void CrawlStatus::cancel()
{
    if (!shown_) {
        return;
    }
    session_.intake().cancel();
    // The crawl has ended: its own count, not the last figure shown, which
    // may lag behind a page read just before the cancel.
    itemsFound_ = session_.intake().crawler().progress().itemsFound;
    session_.log().append(toGbk(u"  已取消采集，已找到的 %1 个宝贝留在列表中"_s.arg(itemsFound_)));
    ended();
}

}  // namespace kestrelo::gui
