// Page "帮助": the bundled help pages in a browser box under an empty
// tool bar.
#pragma once

#include <QUrl>
#include <QWidget>

class QTextBrowser;

namespace kestrelo::gui {

class Dialogs;

class HelpPage : public QWidget {
    Q_OBJECT
public:
    explicit HelpPage(Dialogs& dialogs, QWidget* parent = nullptr);

    static QUrl indexPage();
    // Why items fail; the summary window opens it.
    static QUrl failuresPage();

    void showPage(const QUrl& page);
    QTextBrowser* browser() const { return browser_; }

private:
    QTextBrowser* browser_;
};

}  // namespace kestrelo::gui
