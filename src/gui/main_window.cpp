/*
 * Builds the window and joins its parts to the session. What the core reports comes in through the
 * bridge and is passed on by signal to the list, its file keeper, the log, the run controls and
 * the crawl status. Title commands go the other way: they set the banner, the address kind and the
 * page. A confirmed exit shuts the session down before the list is synced for the last time, and
 * only then emits programEnding; closing alone just hides the window or asks.
 */
#include "gui/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/collection_page.h"
#include "gui/configuration_page.h"
#include "gui/core_bridge.h"
#include "gui/crawl_status.h"
#include "gui/dialogs.h"
#include "gui/enter_presses_buttons.h"
#include "gui/gbk_text.h"
#include "gui/help_page.h"
#include "gui/list_file_keeper.h"
#include "gui/list_panel.h"
#include "gui/log_view.h"
#include "gui/mode_banner.h"
#include "gui/run_controls.h"
#include "gui/start_page.h"
#include "gui/title_area.h"
#include "gui/tray.h"
#include "intake/link_intake.h"
#include "kestrelo_version.h"
#include "shell/session.h"
#include "shell/title_commands.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

MainWindow::MainWindow(Session& session, Dialogs& dialogs, QWidget* parent)
    : QMainWindow(parent), session_(session), dialogs_(dialogs)
{
    setObjectName(u"mainWindow"_s);
    setWindowTitle(caption(false));
    setWindowIcon(QIcon(u":/icons/app.svg"_s));
    resize(703, 668);

    titleArea_ = new TitleArea;
    banner_ = new ModeBanner;
    pages_ = new QTabWidget;
    pages_->setObjectName(u"pages"_s);
    pages_->setAccessibleName(u"页面"_s);
    startPage_ = new StartPage(dialogs_, session_.sampleAddresses());
    collectionPage_ = new CollectionPage(session_, dialogs_);
    configurationPage_ = new ConfigurationPageView(session_, dialogs_);
    helpPage_ = new HelpPage(dialogs_);
    // In the order of the page indices (kStartPage to kHelpPage).
    pages_->addTab(startPage_, u"开始"_s);
    pages_->addTab(collectionPage_, u"采集"_s);
    pages_->addTab(configurationPage_, u"配置"_s);
    pages_->addTab(helpPage_, u"帮助"_s);

    // Title area, banner and pages were made without a parent. The layout hands them to central,
    // and setCentralWidget hands central to the window, so Qt deletes them all with it.
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(titleArea_);
    layout->addWidget(banner_);
    layout->addWidget(pages_, 1);
    setCentralWidget(central);
    statusBar()->setSizeGripEnabled(true);

    connect(titleArea_, &TitleArea::commandSelected, this, &MainWindow::selectTitleCommand);
    setTabOrder(titleArea_, pages_);
    // Enter on a focused button presses it.
    QCoreApplication::instance()->installEventFilter(new EnterPressesButtons(this));

    // The log pane shows the latest lines; the whole log is kept for its
    // "保存全部记录".
    session_.keepWholeLog();
    // The core reports to the window through the bridge only.
    bridge_ = new CoreBridge(session_, this);
    // Needs the collection page finished, because it takes the page's list panel and buttons and
    // makes itself a child of that page.
    runControls_ = new RunControls(session_, dialogs_, *collectionPage_, *statusBar(), *this);
    ListPanel* list = collectionPage_->listPanel();
    connect(bridge_, &CoreBridge::listChanged, list, &ListPanel::apply);
    // HOME/list.txt is the list: loaded now, kept up to date from here on.
    listKeeper_ = new ListFileKeeper(session_, this);
    // Qt calls slots in the order they were connected, so the panel hears of a list change before
    // the keeper does.
    connect(bridge_, &CoreBridge::listChanged, listKeeper_, &ListFileKeeper::listChanged);
    // The first function is asked before a run starts and fills why when it refuses. The second is
    // called only when the start itself then fails; a run that did start is followed through
    // runStateChanged below.
    runControls_->setRunGate([this](QString& why) { return listKeeper_->takeRunLock(why); },
                             [this] { listKeeper_->releaseRunLock(); });
    connect(bridge_, &CoreBridge::runStateChanged, listKeeper_,
            [this](RunState state, const RunCommands&) { listKeeper_->runStateChanged(state); });
    connect(bridge_, &CoreBridge::logLinesSkipped, collectionPage_->logView(), &LogView::clear);
    connect(bridge_, &CoreBridge::logLines, collectionPage_->logView(), &LogView::appendLines);
    connect(bridge_, &CoreBridge::runProgress, runControls_, &RunControls::progressChanged);
    connect(bridge_, &CoreBridge::importEnded, list, &ListPanel::importEnded);
    collectionPage_->setIntakeCompletion(bridge_->intakeCompletion());
    connect(bridge_, &CoreBridge::intakeEnded, collectionPage_, &CollectionPage::intakeEnded);
    connect(bridge_, &CoreBridge::runStateChanged, runControls_, &RunControls::stateChanged);
    connect(bridge_, &CoreBridge::runSummaryReady, runControls_, &RunControls::summaryReady);
    // tray_ is looked up when the signal arrives, not now: setTray comes after construction, and
    // there may be no tray at all.
    connect(bridge_, &CoreBridge::runPausedItself, this, [this](const QString& why, qint64 backoffMs) {
        if (tray_) {
            tray_->runPausedItself();
        }
        runControls_->pausedItself(why, backoffMs);
    });
    crawlStatus_ = new CrawlStatus(session_, *statusBar(), this);
    connect(bridge_, &CoreBridge::crawlProgress, crawlStatus_, &CrawlStatus::progress);
    connect(bridge_, &CoreBridge::crawlEnded, crawlStatus_, &CrawlStatus::ended);
    connect(bridge_, &CoreBridge::crawlPausedItself, this, [this](const QString&, qint64 waitMs, bool ended) {
        crawlStatus_->pausedItself(waitMs, ended);
        if (tray_) {
            tray_->crawlPausedItself(CrawlStatus::pauseText(waitMs, ended));
        }
    });
    // The help page is turned to the right text before the title command brings it to the front.
    // The window is restored last because it may be hidden in the tray while the summary window,
    // where the request comes from, is still open.
    connect(runControls_, &RunControls::failureHelpRequested, this, [this] {
        helpPage_->showPage(HelpPage::failuresPage());
        selectTitleCommand(kHelpCommand);
        restoreMainWindow();
    });
}

// This body runs before Qt deletes the child widgets, so they still exist while the core stops.
// After a normal exit shutdown has already been called by exitProgram, so it has to bear repeated
// calls.
MainWindow::~MainWindow()
{
    // Threads of the core may still report to this window's widgets.
    session_.shutdown();
}

QString MainWindow::caption(bool demo)
{
    const QString name = u"Kestrelo V"_s + QLatin1StringView(KESTRELO_CAPTION_VERSION);
    return demo ? name + u" — 演示（本机模拟市场）"_s : name;
}

// Call this before a run starts: RunControls remembers the title it finds then and puts that one
// back when the run ends.
void MainWindow::setDemo(bool demo) { setWindowTitle(caption(demo)); }

// The pointer is kept, so the tray has to outlive its use here. Call this once per tray, as each
// call adds its connections again. Null means that closing asks for the exit instead of hiding.
void MainWindow::setTray(Tray* tray)
{
    tray_ = tray;
    if (tray_) {
        connect(tray_, &Tray::restoreRequested, this, &MainWindow::restoreMainWindow);
        connect(tray_, &Tray::exitRequested, this, &MainWindow::requestExit);
    }
}

void MainWindow::selectTitleCommand(int number)
{
    // Numbers count from 1 and the table from 0, so button 7 reads entry 6. A number outside the
    // range does nothing.
    if (number < 1 || number > kTitleBarCommandCount) {
        return;
    }
    const TitleBarCommand& command = titleBarCommands()[static_cast<std::size_t>(number - 1)];
    // The exit command leaves before banner and page are touched, so the window looks the same if
    // the user cancels.
    if (command.opensExitConfirmation) {
        requestExit();
        return;
    }
    banner_->show(command.picture, fromGbk(command.bannerText));
    // The intake gets the new kind first, and the address row is refreshed from it afterwards.
    if (command.setsAddressKind) {
        session_.intake().setAddressKind(command.addressKind);
        collectionPage_->refreshAddressRow();
    }
    if (command.page != kPageUnchanged) {
        pages_->setCurrentIndex(command.page);
    }
}

void MainWindow::requestExit()
{
    if (ending_) {
        return;
    }
    if (dialogs_.confirmExit(this, runControls_->exitNote())) {
        exitProgram();
    }
}

// The order matters. ending_ comes first, so a second call returns and closeEvent no longer asks.
// The session stops before the last sync, so the core does not go on changing the list behind it.
// The signal comes last, when nothing is left to save.
void MainWindow::exitProgram()
{
    if (ending_) {
        return;
    }
    ending_ = true;
    session_.shutdown();
    listKeeper_->syncNow();
    if (tray_) {
        tray_->icon()->hide();
    }
    emit programEnding();
}

void MainWindow::restoreMainWindow()
{
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (ending_) {
        event->accept();
        return;
    }
    // Ignoring the event keeps Qt from closing the window by itself; from here on it is either
    // hidden or the exit question decides.
    event->ignore();
    if (tray_ && tray_->available()) {
        hide();
        tray_->windowHidden();
    } else {
        // Without a notification area a hidden window could not come back.
        requestExit();
    }
}

void MainWindow::changeEvent(QEvent* event)
{
    // Both gaining and losing activation repaint the title area. The base class still gets every
    // event.
    if (event->type() == QEvent::ActivationChange) {
        titleArea_->update();
    }
    QMainWindow::changeEvent(event);
}

}  // namespace kestrelo::gui
