// The notification-area icon: the window's icon and caption; a click or a
// double click (on the icon or on a message it shows) brings the window
// back, its menu "系统菜单" offers "显示主窗口" and "退出程序".
#pragma once

#include <QObject>
#include <QSystemTrayIcon>

class QMenu;
class QAction;

namespace kestrelo::gui {

class Tray : public QObject {
    Q_OBJECT
public:
    Tray(const QIcon& icon, const QString& caption, QObject* parent = nullptr);
    ~Tray() override;

    // Whether the desktop has a notification area now (it may come and go).
    bool available() const;
    QSystemTrayIcon* icon() const { return icon_; }
    QMenu* menu() const { return menu_; }
    QAction* showAction() const { return show_; }
    QAction* exitAction() const { return exit_; }
    // The window was closed into the notification area: the first time, a
    // message there says that the program is still running.
    void windowHidden();
    bool stillRunningShown() const { return stillRunningShown_; }
    static QString stillRunningMessage();
    // The run paused itself because a host refused it: a message there
    // says so (a click on it brings the window back).
    void runPausedItself();
    static QString selfPauseMessage();
    // The same for a crawl that paused itself or gave up (`message` as
    // CrawlStatus::pauseText gives it).
    void crawlPausedItself(const QString& message);
    // The last message shown there (empty: none yet).
    const QString& lastMessage() const { return lastMessage_; }

signals:
    void restoreRequested();
    void exitRequested();

private:
    QSystemTrayIcon* icon_;
    QMenu* menu_;
    QAction* show_;
    QAction* exit_;
    bool stillRunningShown_ = false;
    QString lastMessage_;
};

}  // namespace kestrelo::gui
