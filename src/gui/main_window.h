// The main window: title area, mode banner, the four pages and an empty
// status bar. Closing hides it while a notification area exists; the
// program ends only through the exit confirmation.
#pragma once

#include <QMainWindow>

#include <functional>

#include "shell/title_commands.h"

class QTabWidget;

namespace kestrelo {
class Session;
}

namespace kestrelo::gui {

class CollectionPage;
class CoreBridge;
class CrawlStatus;
class RunControls;
class ConfigurationPageView;
class Dialogs;
class HelpPage;
class ListFileKeeper;
class ModeBanner;
class StartPage;
class TitleArea;
class Tray;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kPageStart = kStartPage;
    static constexpr int kPageCollection = kCollectionPage;
    static constexpr int kPageConfiguration = kConfigurationPage;
    static constexpr int kPageHelp = kHelpPage;

    MainWindow(Session& session, Dialogs& dialogs, QWidget* parent = nullptr);
    ~MainWindow() override;

    static QString caption(bool demo);
    void setDemo(bool demo);
    // The tray decides whether closing hides the window.
    void setTray(Tray* tray);

    // A title-area button, 1 to 7.
    void selectTitleCommand(int number);
    // "退出程序" and button 7: asks, then ends the program on "确 定".
    void requestExit();
    // Ends every request, crawl and run, then the program.
    void exitProgram();
    // Shows the window at its normal size (tray double click).
    void restoreMainWindow();

    TitleArea* titleArea() const { return titleArea_; }
    ModeBanner* banner() const { return banner_; }
    QTabWidget* pages() const { return pages_; }
    StartPage* startPage() const { return startPage_; }
    CollectionPage* collectionPage() const { return collectionPage_; }
    ConfigurationPageView* configurationPage() const { return configurationPage_; }
    HelpPage* helpPage() const { return helpPage_; }
    CoreBridge* bridge() const { return bridge_; }
    RunControls* runControls() const { return runControls_; }
    ListFileKeeper* listKeeper() const { return listKeeper_; }
    CrawlStatus* crawlStatus() const { return crawlStatus_; }

signals:
    // The program is to end now (the application quits on it).
    void programEnding();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    Session& session_;
    Dialogs& dialogs_;
    Tray* tray_ = nullptr;
    bool ending_ = false;
    TitleArea* titleArea_;
    ModeBanner* banner_;
    QTabWidget* pages_;
    StartPage* startPage_;
    CollectionPage* collectionPage_;
    ConfigurationPageView* configurationPage_;
    HelpPage* helpPage_;
    CoreBridge* bridge_;
    RunControls* runControls_;
    ListFileKeeper* listKeeper_;
    CrawlStatus* crawlStatus_;
};

}  // namespace kestrelo::gui
