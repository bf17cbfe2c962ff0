// A shop or category crawl in the status bar: pages read of all pages,
// items found, and "取消采集". A cancelled crawl keeps the rows it found.
#pragma once

#include <QObject>
#include <QString>

class QLabel;
class QPushButton;
class QStatusBar;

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
    // (the next page read shows the progress again), or gave up (`ended`).
    void pausedItself(qint64 waitMs, bool ended);
    static QString pauseText(qint64 waitMs, bool ended);
    // "取消采集": stops the crawl at once; the rows found stay in the list.
    void cancel();

    QLabel* label() const { return label_; }
    QPushButton* cancelButton() const { return cancel_; }
    bool shown() const { return shown_; }

private:
    void setShown(bool shown);

    Session& session_;
    QLabel* label_;
    QPushButton* cancel_;
    bool shown_ = false;
    int itemsFound_ = 0;
    int pagesDone_ = 0;
    int totalPages_ = 0;
};

}  // namespace kestrelo::gui
