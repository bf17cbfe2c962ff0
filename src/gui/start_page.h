// Page "开始": the introduction, the bundled start page and a small
// picture that opens the program's web site.
#pragma once

#include <QUrl>
#include <QWidget>

#include <string>
#include <vector>

class QPlainTextEdit;
class QTextBrowser;
class QToolButton;

namespace kestrelo::gui {

class Dialogs;

class StartPage : public QWidget {
    Q_OBJECT
public:
    // `samples` are addresses a newcomer may paste (the demo's); GBK.
    StartPage(Dialogs& dialogs, const std::vector<std::string>& samples, QWidget* parent = nullptr);

    static QUrl webSite();
    QPlainTextEdit* introduction() const { return introduction_; }
    QTextBrowser* browser() const { return browser_; }
    QToolButton* siteLink() const { return siteLink_; }

private:
    QPlainTextEdit* introduction_;
    QTextBrowser* browser_;
    QToolButton* siteLink_;
};

// Opens http and https links in the system browser; other links stay in
// the browser box. Shared by the start and help pages.
void openLinksOutside(QTextBrowser* browser, Dialogs& dialogs);

}  // namespace kestrelo::gui
