#include "gui/tray.h"

#include <QMenu>

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

Tray::Tray(const QIcon& icon, const QString& caption, QObject* parent)
    : QObject(parent), icon_(new QSystemTrayIcon(icon, this)), menu_(new QMenu(u"系统菜单"_s))
{
    icon_->setToolTip(caption.left(127));
    menu_->setObjectName(u"systemMenu"_s);
    menu_->setAccessibleName(u"系统菜单"_s);
    exit_ = menu_->addAction(u"退出程序"_s);
    connect(exit_, &QAction::triggered, this, &Tray::exitRequested);
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) {
            emit restoreRequested();
        }
    });
    icon_->show();
}

Tray::~Tray()
{
    icon_->hide();
    delete menu_;
}

bool Tray::available() const { return QSystemTrayIcon::isSystemTrayAvailable() && icon_->isVisible(); }

}  // namespace kestrelo::gui
