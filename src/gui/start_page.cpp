/*
 * Builds the start page from a fixed introduction, a browser box on a bundled page and a button to
 * the web site. Web links and the button both go through Dialogs::openUrl, so the dialogs object
 * must outlive the page.
 */
#include "gui/start_page.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/dialogs.h"
#include "gui/gbk_text.h"
#include "support/web_address.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

QUrl StartPage::webSite() { return QUrl(u"https://kestrelo.example.org/"_s); }

void openLinksOutside(QTextBrowser* browser, Dialogs& dialogs)
{
    // Turns off the browser's own navigation, so a click does nothing but emit anchorClicked and
    // the handler below decides.
    browser->setOpenLinks(false);
    browser->setOpenExternalLinks(false);
    QObject::connect(browser, &QTextBrowser::anchorClicked, browser, [browser, &dialogs](const QUrl& url) {
        if (isWebAddress(url.toString(QUrl::FullyEncoded).toStdString())) {
            // A link that is neither a web address, relative nor qrc falls through both branches,
            // and the click has no effect.
            dialogs.openUrl(url);
        } else if (url.scheme().isEmpty() || url.scheme() == u"qrc"_s) {
            // Relative links are resolved against the current page: from qrc:/pages/start.html,
            // "a.html" becomes qrc:/pages/a.html.
            browser->setSource(browser->source().resolved(url));
        }
    });
}

StartPage::StartPage(Dialogs& dialogs, const std::vector<std::string>& samples, QWidget* parent) : QWidget(parent)
{
    setObjectName(u"startPage"_s);

    introduction_ = new QPlainTextEdit(this);
    introduction_->setObjectName(u"introduction"_s);
    introduction_->setAccessibleName(u"程序介绍"_s);
    introduction_->setReadOnly(true);
    QString text =
        u"1. Kestrelo 帮助网店店主采集淘宝、天猫宝贝：可以采集单个宝贝、店铺的一个分类或整个店铺，"
        u"并把宝贝的详细信息、主图、销售属性图和描述图片生成淘宝助理 4.X 或 5.X 可以导入的数据包。\n\n"
        u"2. 使用方法：在标题栏选择“单个采集”、“列表采集”或“店铺采集”，在“采集”页输入宝贝、分类或店铺的地址，"
        u"点击“添加到列表”；宝贝都进入列表后，点击“生成数据包”。\n\n"
        u"3. 使用条款：请只采集您有权使用的宝贝信息和图片，遵守平台规则和相关法律；"
        u"因使用本工具产生的责任由使用者自行承担。"_s;
    // Without samples the heading is left out as well.
    if (!samples.empty()) {
        text += u"\n\n演示地址（复制到“采集”页的地址框）：\n"_s;
        for (const std::string& sample : samples) {
            text += fromGbk(sample) + u'\n';
        }
    }
    introduction_->setPlainText(text);
    introduction_->setMaximumWidth(260);

    browser_ = new QTextBrowser(this);
    browser_->setObjectName(u"startBrowser"_s);
    browser_->setAccessibleName(u"开始页"_s);
    openLinksOutside(browser_, dialogs);
    browser_->setSource(QUrl(u"qrc:/pages/start.html"_s));

    siteLink_ = new QToolButton(this);
    siteLink_->setObjectName(u"siteLink"_s);
    siteLink_->setIcon(QIcon(u":/icons/link.svg"_s));
    siteLink_->setIconSize(QSize(96, 48));
    siteLink_->setAutoRaise(true);
    siteLink_->setCursor(Qt::PointingHandCursor);
    siteLink_->setToolTip(webSite().toString());
    siteLink_->setAccessibleName(u"访问网站"_s);
    connect(siteLink_, &QToolButton::clicked, this, [&dialogs] { dialogs.openUrl(webSite()); });

    auto* left = new QVBoxLayout;
    left->addWidget(introduction_, 1);
    left->addWidget(siteLink_, 0, Qt::AlignHCenter);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addLayout(left);
    layout->addWidget(browser_, 1);
}

}  // namespace kestrelo::gui
