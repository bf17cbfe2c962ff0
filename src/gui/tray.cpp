/*
 * Turns clicks on the icon, on its messages and in its menu into restoreRequested and
 * exitRequested, and leaves acting on them to the receivers. The message methods record their text
 * in lastMessage_ before they show it.
 */
#include "gui/tray.h"

#include <QMenu>

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

Tray::Tray(const QIcon& icon, const QString& caption, QObject* parent)
    : QObject(parent), icon_(new QSystemTrayIcon(icon, this)), menu_(new QMenu(u"系统菜单"_s))
{
    // Windows holds at most 127 characters of tool tip, so a longer caption is cut.
    icon_->setToolTip(caption.left(127));
    menu_->setObjectName(u"systemMenu"_s);
    menu_->setAccessibleName(u"系统菜单"_s);
    show_ = menu_->addAction(u"显示主窗口"_s);
    connect(show_, &QAction::triggered, this, &Tray::restoreRequested);
    menu_->addSeparator();
    exit_ = menu_->addAction(u"退出程序"_s);
    connect(exit_, &QAction::triggered, this, &Tray::exitRequested);
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A right click is left to the context menu. A double click can report Trigger first, so
        // receivers must bear two restoreRequested in a row.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            emit restoreRequested();
        }
    });
    connect(icon_, &QSystemTrayIcon::messageClicked, this, &Tray::restoreRequested);
    icon_->show();
}

Tray::~Tray()
{
    icon_->hide();
    // The menu has no parent widget to delete it, as Tray is not a QWidget; icon_ is a child and
    // goes with this object.
    delete menu_;
}

QString Tray::stillRunningMessage()
{
    return u"Kestrelo 仍在运行，采集和生成不会中断。单击这里的图标可打开主窗口；要结束程序，请在图标的菜单中选“退出程序”。"_s;
}

void Tray::windowHidden()
{
    if (stillRunningShown_) {
        return;
    }
    stillRunningShown_ = true;
    lastMessage_ = stillRunningMessage();
    icon_->showMessage(u"Kestrelo"_s, lastMessage_, QSystemTrayIcon::Information, 8000);
}

QString Tray::selfPauseMessage() { return u"访问被限制，生成已暂停，可稍后继续"_s; }

void Tray::runPausedItself()
{
    lastMessage_ = selfPauseMessage();
    icon_->showMessage(u"Kestrelo"_s, lastMessage_, QSystemTrayIcon::Warning, 15000);
}

void Tray::crawlPausedItself(const QString& message)
{
    lastMessage_ = message;
    icon_->showMessage(u"Kestrelo"_s, lastMessage_, QSystemTrayIcon::Warning, 15000);
}

bool Tray::available() const { return QSystemTrayIcon::isSystemTrayAvailable() && icon_->isVisible(); }

}  // namespace kestrelo::gui
