/*
 * Shows the bundled help pages in a text browser with actions for going back and for the contents
 * page. Page changes made here go through the browser's setSource, which keeps the history that
 * going back uses.
 */
#include "gui/help_page.h"

#include <QTextBrowser>
#include <QToolBar>
#include <QVBoxLayout>

#include "gui/start_page.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

QUrl HelpPage::indexPage() { return QUrl(u"qrc:/pages/help/index.html"_s); }

QUrl HelpPage::failuresPage() { return QUrl(u"qrc:/pages/help/failures.html"_s); }

HelpPage::HelpPage(Dialogs& dialogs, QWidget* parent) : QWidget(parent)
{
    setObjectName(u"helpPage"_s);
    auto* toolBar = new QToolBar(this);
    toolBar->setAccessibleName(u"帮助工具栏"_s);
    browser_ = new QTextBrowser(this);
    QAction* back = toolBar->addAction(u"后退"_s, browser_, &QTextBrowser::backward);
    back->setShortcut(QKeySequence::Back);
    // There is no history yet; from here on backwardAvailable switches the action on and off.
    back->setEnabled(false);
    connect(browser_, &QTextBrowser::backwardAvailable, back, &QAction::setEnabled);
    // This loads the index as a new page, so going back from it returns to the page left.
    toolBar->addAction(u"目录"_s, this, [this] { showPage(indexPage()); });
    browser_->setObjectName(u"helpBrowser"_s);
    browser_->setAccessibleName(u"使用帮助"_s);
    openLinksOutside(browser_, dialogs);
    browser_->setSource(indexPage());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolBar);
    layout->addWidget(browser_, 1);
}

void HelpPage::showPage(const QUrl& page) { browser_->setSource(page); }

}  // namespace kestrelo::gui
