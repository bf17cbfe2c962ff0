// A shop or category crawl in the status bar: pages read of all pages,
// items found, and "取消采集". A cancelled crawl keeps the rows it found.
#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

class QLabel;
class QPushButton;
class QStatusBar;
class QTimer;

namespace kestrelo {
class Session;
}

namespace kestrelo::gui {

class CrawlStatus : public QObject {
    Q_OBJECT
public:
    CrawlStatus(Session& session, QStatusBar& statusBar, QObject* parent = nullptr);

    // From the core (through the bridge), on the UI thread.
    void progress(int pagesDone, int totalPages, int itemsFound);
    void ended();
    // The crawl paused itself for `waitMs` because a host kept refusing it
    // (the status counts the seconds down, then shows the progress alone
    // again), or gave up (`ended`).
    void pausedItself(qint64 waitMs, bool ended);
    static QString pauseText(qint64 waitMs, bool ended);
    // "取消采集": stops the crawl at once; the rows found stay in the list.
    void cancel();

    QLabel* label() const { return label_; }
    QPushButton* cancelButton() const { return cancel_; }
    bool shown() const { return shown_; }

private:
    void setShown(bool shown);
    void showFigures();

    Session& session_;
    QLabel* label_;
    QPushButton* cancel_;
    bool shown_ = false;
    int itemsFound_ = 0;
    int pagesDone_ = 0;
    int totalPages_ = 0;
    QDeadlineTimer resumeAt_;  // the end of a pause (expired: none)
    QTimer* tick_;             // a second's tick while paused
};

}  // namespace kestrelo::gui
