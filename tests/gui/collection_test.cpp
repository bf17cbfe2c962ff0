// The collection page at work against the in-process sandbox: intake, the
// list and its commands, list files, and generation runs with pause, stop
// and exit.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>

#include "common/test_files.h"
#include "gui/collection_page.h"
#include "gui/core_bridge.h"
#include "gui/crawl_status.h"
#include "gui/gbk_text.h"
#include "gui/gui_resources.h"
#include "gui/item_list_model.h"
#include "gui/list_panel.h"
#include "gui/log_view.h"
#include "gui/main_window.h"
#include "gui/run_controls.h"
#include "gui/splash_window.h"
#include "gui/startup.h"
#include "gui/summary_window.h"
#include "gui/title_area.h"
#include "gui/tray.h"
#include "gui_fixture.h"
#include "intake/link_intake.h"
#include "list/list_files.h"
#include "list/list_lock.h"
#include "package/generation_run.h"
#include "sandbox/demo_home.h"
#include "sandbox/sandbox.h"
#include "shell/session.h"
#include "store/catalogue.h"
#include "store/run_journal.h"
#include "store/store.h"
#include "support/gbk.h"

using namespace Qt::StringLiterals;
using namespace kestrelo;
using namespace kestrelo::gui;
using kestrelo::test::ScriptedDialogs;
namespace fs = std::filesystem;

namespace {

// The window over a fresh demo home wired to a running sandbox; items
// without pictures when `pictures` is false; `serviceLines` go into the
// settings' [SERVICE] section.
struct Desk {
    explicit Desk(int latencyMs = 0, bool pictures = true, const std::string& serviceLines = {})
    {
        sandbox::SandboxOptions options;
        options.latencyMs = latencyMs;
        options.descPictures = pictures ? 2 : 0;
        options.mainPictures = pictures ? 1 : 0;
        options.propPictures = pictures ? 1 : 0;
        server.start(options);
        demo = sandbox::prepareDemoHome(server);
        if (!serviceLines.empty()) {
            // The demo's settings end with their [SERVICE] section.
            std::ofstream(demo.home / "options" / "options.ini", std::ios::app) << serviceLines;
        }
        session = std::make_unique<Session>(demo.home);
        StartupOptions startup;
        startup.splashHoldMs = 0;
        started = startUp(*session, dialogs, splash, startup);
    }
    ~Desk()
    {
        started = {};
        session.reset();
        server.stop();
        std::error_code ec;
        fs::remove_all(demo.home, ec);
    }
    MainWindow& window() { return *started.window; }
    CollectionPage& page() { return *window().collectionPage(); }
    ListPanel& list() { return *page().listPanel(); }
    int shownRows() { return list().model()->rowCount(); }
    // Adds the first `count` sandbox items to the list, as a collection would.
    void listItems(int count)
    {
        for (int i = 0; i < count; ++i) {
            const sandbox::ItemInfo& item = server.items()[static_cast<std::size_t>(i)];
            session->list().appendRow(item.title, item.price, server.itemAddress(item.id), item.id);
        }
        session->list().refreshCount();
    }
    QString packagePath() const { return QString::fromStdString((demo.home / "out" / "pack.csv").string()); }
    // Points the save path at home/out/pack.csv through "更改".
    void choosePackage()
    {
        fs::create_directories(demo.home / "out");
        dialogs.fileAnswers.push_back(packagePath());
        page().changeSavePath();
    }
    bool idle() { return session->run().state() == RunState::Idle && list().generateButton()->isEnabled(); }
    // The sandbox answers `targets` with verification pages after `requests`
    // requests to a host, until the host has been left alone a while.
    void blockAfter(int requests, unsigned targets)
    {
        sandbox::Knobs knobs = server.knobs();
        knobs.blockAfter = requests;
        knobs.blockPauseMs = 300;  // shorter than the host's back-off
        knobs.blockTargets = targets;
        server.setKnobs(knobs);
    }

    sandbox::Sandbox server;
    sandbox::DemoHome demo;
    ScriptedDialogs dialogs;
    std::unique_ptr<Session> session;
    SplashWindow splash;
    StartedWindow started;
};

QStringList actionTexts(QMenu& menu)
{
    QStringList texts;
    for (QAction* action : menu.actions()) {
        texts << (action->isSeparator() ? u"-"_s : action->text());
    }
    return texts;
}

}  // namespace

class CollectionTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { initGuiResources(); }

    void singleItemAndShopCrawl()
    {
        Desk desk;
        QVERIFY(desk.started.window);
        const sandbox::ItemInfo& item = desk.server.items()[3];
        desk.window().selectTitleCommand(2);
        desk.page().addressBox()->setText(QString::fromStdString(desk.server.itemAddress(item.id)));
        desk.session->intake().setAddressText(desk.server.itemAddress(item.id));
        QTest::mouseClick(desk.page().addButton(), Qt::LeftButton);
        QVERIFY(!desk.page().addButton()->isEnabled());  // one request at a time
        QTest::mouseClick(desk.page().addButton(), Qt::LeftButton);
        QTRY_VERIFY(desk.page().addButton()->isEnabled());
        QTRY_COMPARE(desk.shownRows(), 1);
        const QAbstractItemModel* model = desk.list().model();
        QCOMPARE(model->data(model->index(0, 0)).toString(), fromGbk(item.title));
        QCOMPARE(model->data(model->index(0, 3)).toString(), QString::fromStdString(item.id));

        const sandbox::ShopInfo& shop = desk.server.shops()[1];
        desk.window().selectTitleCommand(4);
        desk.session->intake().setAddressText(shop.address());
        desk.page().addToList();
        const int expected = 1 + static_cast<int>(shop.itemIds.size());
        QTRY_COMPARE_WITH_TIMEOUT(desk.shownRows(), expected, 20000);
        QTRY_COMPARE(desk.list().countLabel()->text(), QString::number(expected));
        QTRY_VERIFY(desk.page().logView()->toPlainText().contains(u"宝贝下载完成"_s));
    }

    // A shop crawl whose pages a host keeps refusing pauses itself: the
    // status bar and the notification area say so, and the crawl goes on
    // by itself and collects every item of the shop.
    void aCrawlThatPausesItself()
    {
        Desk desk(0, true, "pause_after_blocks=1\n");
        desk.blockAfter(1, sandbox::ShopPages);
        desk.session->intake().crawler().setPausePolicy(std::chrono::milliseconds(100), 3);
        const sandbox::ShopInfo& shop = desk.server.shops()[1];
        QVERIFY(shop.pageCount >= 2);
        desk.window().selectTitleCommand(4);
        desk.session->intake().setAddressText(shop.address());
        desk.page().addToList();
        CrawlStatus* status = desk.window().crawlStatus();
        QTRY_VERIFY_WITH_TIMEOUT(status->label()->text().startsWith(u"访问被限制，采集已暂停，"_s), 20000);
        QVERIFY2(status->label()->text().contains(u" 秒后继续：已读 "_s), qPrintable(status->label()->text()));
        QCOMPARE(status->label()->accessibleName(), status->label()->text());
        QVERIFY(status->label()->isVisible());
        QVERIFY(status->cancelButton()->isVisible());
        QVERIFY2(desk.started.tray->lastMessage().startsWith(u"访问被限制，采集已暂停，"_s),
                 qPrintable(desk.started.tray->lastMessage()));
        QVERIFY(desk.started.tray->lastMessage().endsWith(u" 秒后继续"_s));
        QTRY_COMPARE_WITH_TIMEOUT(desk.shownRows(), static_cast<int>(shop.itemIds.size()), 30000);
        QTRY_VERIFY(!status->shown());
        const QString log = desk.page().logView()->toPlainText();
        QVERIFY(log.contains(u"访问被限制，采集已暂停，"_s));
        QVERIFY(!log.contains(u"采集已结束"_s));
    }

    // "只采集新宝贝" beside the address box: reached with Tab from the box and
    // set with the space bar; a shop crawl then skips the items packaged
    // before and the one already in the list, and the log says how many.
    void onlyNewItemsBox()
    {
        Desk desk;
        QVERIFY(desk.started.window);
        QVERIFY(desk.session->store());
        QCheckBox* box = desk.page().onlyNewBox();
        QCOMPARE(box->text(), u"只采集新宝贝"_s);
        QCOMPARE(box->accessibleName(), u"只采集新宝贝"_s);
        QVERIFY(!box->isChecked());
        desk.window().selectTitleCommand(2);  // one item: nothing to skip
        QVERIFY(!box->isEnabled());
        desk.window().selectTitleCommand(4);
        QVERIFY(box->isEnabled());

        desk.window().activateWindow();
        desk.page().addressBox()->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(desk.page().addressBox()->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTRY_COMPARE(QApplication::focusWidget(), box);
        QTest::keyClick(box, Qt::Key_Space);
        QVERIFY(box->isChecked());
        QVERIFY(desk.session->onlyNewItems());

        const sandbox::ShopInfo& shop = desk.server.shops()[1];
        QVERIFY(shop.itemIds.size() >= 4);
        std::vector<PackagedItem> before;
        for (std::size_t i = 0; i < 2; ++i) {
            PackagedItem packaged;
            packaged.itemId = shop.itemIds[i];
            packaged.packagedAt = 1700000000;
            before.push_back(packaged);
        }
        QVERIFY(Catalogue(*desk.session->store()).record(before));
        const sandbox::ItemInfo& listed = *desk.server.findItem(shop.itemIds[2]);
        desk.session->list().appendRow(listed.title, listed.price, desk.server.itemAddress(listed.id), listed.id);
        desk.session->list().refreshCount();
        QTRY_COMPARE(desk.shownRows(), 1);

        desk.session->intake().setAddressText(shop.address());
        QTest::mouseClick(desk.page().addButton(), Qt::LeftButton);
        const int expected = static_cast<int>(shop.itemIds.size()) - 2;
        QTRY_VERIFY_WITH_TIMEOUT(
            desk.page().logView()->toPlainText().contains(u"跳过已打包过或已在列表中的宝贝 3 个"_s), 20000);
        QTRY_COMPARE(desk.shownRows(), expected);
        QSet<QString> ids;
        const QAbstractItemModel* model = desk.list().model();
        for (int row = 0; row < model->rowCount(); ++row) {
            ids.insert(model->data(model->index(row, 3)).toString());
        }
        QCOMPARE(ids.size(), expected);
        QVERIFY(!ids.contains(QString::fromStdString(shop.itemIds[0])));
        QVERIFY(!ids.contains(QString::fromStdString(shop.itemIds[1])));

        // Unchecked, the next crawl adds the shop whole and says nothing.
        QTest::keyClick(box, Qt::Key_Space);
        QVERIFY(!desk.session->onlyNewItems());
        QTRY_VERIFY(desk.page().addButton()->isEnabled());
        desk.page().addToList();
        QTRY_COMPARE_WITH_TIMEOUT(desk.shownRows(), expected + static_cast<int>(shop.itemIds.size()), 20000);
        QCOMPARE(desk.page().logView()->toPlainText().count(u"跳过已打包过"_s), 1);
    }

    void hostileAddressBox()
    {
        Desk desk;
        desk.window().selectTitleCommand(2);
        const QString junk = QString(100000, u'x') + u"\nhttp://a\r\n"_s;
        desk.session->intake().setAddressText(toGbk(junk));
        desk.page().addToList();
        QTRY_VERIFY(desk.page().addButton()->isEnabled());
        QCOMPARE(desk.shownRows(), 0);
    }

    void listCommands()
    {
        Desk desk;
        ItemList& list = desk.session->list();
        list.appendRow("A", "1", "http://127.0.0.1:9/a", "1");
        list.appendRow("A", "2", "file:///etc/passwd", "2");
        list.appendRow("B", "3", "http://127.0.0.1:9/b", "3");
        list.appendRow("C", "4", "javascript:alert(1)", "4");
        list.appendRow("D", "5", "https://127.0.0.1:9/d", "5");
        list.appendRow("E", "6", "http://127.0.0.1:9/e", "6");
        list.refreshCount();
        QTRY_COMPARE(desk.shownRows(), 6);
        QCOMPARE(desk.list().countLabel()->text(), u"6"_s);
        QTableView* view = desk.list().view();

        // Copy with rows 2 and 5 selected takes row 2.
        view->selectionModel()->select(view->model()->index(5, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        view->selectionModel()->select(view->model()->index(2, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(list.selectedRows(), (std::vector<int>{2, 5}));
        desk.list().copyName();
        QCOMPARE(QApplication::clipboard()->text(), u"B"_s);
        desk.list().copyAddress();
        QCOMPARE(QApplication::clipboard()->text(), u"http://127.0.0.1:9/b"_s);

        // Only web addresses go to the browser.
        const int rowsToOpen[] = {0, 1, 3, 4};
        for (int row : rowsToOpen) {
            view->clearSelection();
            view->selectRow(row);
            desk.list().openItem();
        }
        QCOMPARE(desk.dialogs.opened.size(), std::size_t(2));
        QCOMPARE(desk.dialogs.opened[0].toString(), u"http://127.0.0.1:9/a"_s);
        QCOMPARE(desk.dialogs.opened[1].toString(), u"https://127.0.0.1:9/d"_s);

        // Delete takes the selected row itself, not the first of its name.
        view->clearSelection();
        view->selectRow(1);
        QTest::mouseClick(desk.list().deleteButton(), Qt::LeftButton);
        QTRY_COMPARE(desk.shownRows(), 5);
        QCOMPARE(desk.list().model()->data(desk.list().model()->index(0, 1)).toString(), u"1"_s);
        QCOMPARE(desk.list().model()->data(desk.list().model()->index(1, 0)).toString(), u"B"_s);
        QTRY_COMPARE(desk.list().countLabel()->text(), u"5"_s);

        // Nothing selected: copying leaves the clipboard as it was.
        view->clearSelection();
        QApplication::clipboard()->setText(u"kept"_s);
        desk.list().copyName();
        desk.list().copyAddress();
        QCOMPARE(QApplication::clipboard()->text(), u"kept"_s);

        std::unique_ptr<QMenu> menu = desk.list().buildMenu();
        QCOMPARE(menu->title(), u"列表菜单"_s);
        QCOMPARE(actionTexts(*menu),
                 (QStringList{u"导出宝贝列表"_s, u"用浏览器打开宝贝链接"_s, u"用表格程序打开宝贝列表"_s, u"-"_s,
                              u"复制宝贝地址"_s, u"复制宝贝名称"_s, u"删除选中宝贝"_s, u"-"_s, u"删除重复宝贝"_s}));

        list.appendRow("B again", "", "http://x/", "3");
        list.appendRow("E again", "", "http://x/", "6");
        QTRY_COMPARE(desk.shownRows(), 7);
        desk.list().deleteDuplicates();
        QTRY_COMPARE(desk.shownRows(), 5);
        QTRY_COMPARE(desk.list().countLabel()->text(), u"5"_s);
        QTRY_VERIFY(desk.page().logView()->toPlainText().contains(u"删除重复宝贝：2 个"_s));

        desk.dialogs.questionAnswers.push_back(QMessageBox::Yes);
        QTest::mouseClick(desk.list().clearButton(), Qt::LeftButton);
        QTRY_COMPARE(desk.shownRows(), 0);
        QTRY_COMPARE(desk.list().countLabel()->text(), u"0"_s);
    }

    void exportImportRoundTripAndAFailedImport()
    {
        Desk desk;
        desk.listItems(3);
        desk.session->list().appendRow("no price", "", "http://127.0.0.1:9/x", "77");
        QTRY_COMPARE(desk.shownRows(), 4);
        const QString file = QString::fromStdString((desk.demo.home / "export.txt").string());
        desk.dialogs.fileAnswers.push_back(file);
        QTest::mouseClick(desk.list().exportButton(), Qt::LeftButton);
        QCOMPARE(desk.dialogs.fileFilters.back(), u"宝贝列表文件(*.txt)|txt"_s);
        QCOMPARE(desk.dialogs.messages.back().title, u"信息："_s);
        const std::vector<ItemRow> before = desk.session->list().rows();

        desk.dialogs.questionAnswers.push_back(QMessageBox::Yes);
        desk.list().clearList();
        QTRY_COMPARE(desk.shownRows(), 0);
        desk.dialogs.fileAnswers.push_back(file);
        QTest::mouseClick(desk.list().importButton(), Qt::LeftButton);
        QTRY_VERIFY(!desk.list().importRunning());
        QTRY_COMPARE(desk.shownRows(), 4);
        QVERIFY(desk.session->list().rows() == before);
        QCOMPARE(desk.dialogs.messages.back().text, u"已经成功导入宝贝列表！"_s);
        QTRY_COMPARE(desk.list().countLabel()->text(), u"4"_s);

        // A folder in place of the file: the list stays, the user is told.
        desk.list().importFrom(QString::fromStdString(desk.demo.home.string()));
        QTRY_VERIFY(!desk.list().importRunning());
        QCOMPARE(desk.dialogs.messages.back().icon, QMessageBox::Warning);
        QCOMPARE(desk.session->list().rowCount(), 4);
    }

    void importOfBinaryJunkAndALongFile()
    {
        Desk desk;
        std::string junk;
        for (unsigned i = 0; i < 300000; ++i) {
            junk += static_cast<char>((i * 7919u) & 0xFFu);
        }
        const fs::path junkFile = desk.demo.home / "junk.txt";
        test::writeFile(junkFile, junk);
        desk.list().importFrom(QString::fromStdString(junkFile.string()));
        QTRY_VERIFY(!desk.list().importRunning());
        QCOMPARE(desk.shownRows(), desk.session->list().rowCount());

        std::string lines;
        for (int i = 0; i < 100000; ++i) {
            lines += "name" + std::to_string(i) + "||" + std::to_string(i) + "||1.00||http://127.0.0.1:9/\r\n";
        }
        const fs::path longFile = desk.demo.home / "long.txt";
        test::writeFile(longFile, lines);
        desk.list().importFrom(QString::fromStdString(longFile.string()));
        QTRY_VERIFY_WITH_TIMEOUT(!desk.list().importRunning(), 20000);
        QTRY_COMPARE(desk.shownRows(), 100000);
        QTRY_COMPARE(desk.list().countLabel()->text(), u"100000"_s);
    }

    void generationRunToAPackage()
    {
        Desk desk;
        desk.choosePackage();
        desk.listItems(6);
        desk.session->list().appendRow("not an item", "", "http://127.0.0.1:9/", "999999999");
        QTRY_COMPARE(desk.shownRows(), 7);
        QTest::mouseClick(desk.list().generateButton(), Qt::LeftButton);
        QVERIFY(!desk.list().generateButton()->isEnabled());
        QVERIFY(!desk.list().view()->isEnabled());
        QVERIFY(!desk.page().addButton()->isEnabled());
        QVERIFY(!desk.page().changeButton()->isEnabled());
        QVERIFY(!desk.list().importButton()->isEnabled());
        QVERIFY(desk.list().stopButton()->isEnabled());
        QTest::mouseClick(desk.list().generateButton(), Qt::LeftButton);  // twice: still one run
        QTRY_VERIFY_WITH_TIMEOUT(desk.idle(), 30000);
        SummaryWindow* summary = desk.window().runControls()->summaryWindow();
        QTRY_VERIFY(summary->isVisible());
        QCOMPARE(summary->windowTitle(), u"复制完成！"_s);
        QCOMPARE(summary->totalLabel()->text(), u"下载总数： 7"_s);
        QCOMPARE(summary->successLabel()->text(), u"成功下载： 6"_s);
        QCOMPARE(summary->failureLabel()->text(), u"下载失败： 1"_s);
        QVERIFY(summary->whyButton()->isVisible());
        QVERIFY(!summary->problemLabel()->isVisible());
        // Only the failed item's row stays, in the window and in HOME/list.txt.
        QCOMPARE(desk.shownRows(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(
            ListFiles::parseListText(test::readFile(desk.demo.home / "list.txt")) == desk.session->list().rows(),
            10000);
        QCOMPARE(desk.list().countLabel()->text(), u"1"_s);
        QVERIFY(fs::exists(desk.packagePath().toStdString()));
        QVERIFY(desk.list().view()->isEnabled());
        QVERIFY(desk.page().addButton()->isEnabled());
        QVERIFY(!desk.list().pauseButton()->isEnabled());
        QVERIFY(desk.window().windowTitle() == MainWindow::caption(false));
        QVERIFY(desk.page().logView()->toPlainText().contains(u"文件写成功！"_s));
        // The window's run records the packaged items in the catalogue
        // (the failed one is not among them).
        int recorded = 0;
        QVERIFY(Catalogue(*desk.session->store()).forEach({}, [&](const PackagedItem& item) {
            ++recorded;
            QVERIFY(item.itemId != "999999999");
            QCOMPARE(QString::fromStdString(item.packagePath), desk.packagePath());
        }));
        QCOMPARE(recorded, 6);

        // Where the package is, and its folder opened through the desktop.
        QVERIFY(!summary->unprocessedLabel()->isVisible());  // the run was not stopped
        QVERIFY(summary->packageLabel()->isVisible());
        QCOMPARE(summary->packageLabel()->text(), u"数据包： "_s + desk.packagePath());
        QVERIFY(summary->openFolderButton()->isVisible());
        QTest::mouseClick(summary->openFolderButton(), Qt::LeftButton);
        QCOMPARE(desk.dialogs.opened.back(),
                 QUrl::fromLocalFile(QString::fromStdString((desk.demo.home / "out").string())));
        // A path the user chose stays chosen; the question guards it next time.
        QCOMPARE(desk.page().savePathBox()->text(), desk.packagePath());

        // The failure button leads to the help page on failures.
        QTest::mouseClick(summary->whyButton(), Qt::LeftButton);
        QCOMPARE(desk.window().pages()->currentIndex(), MainWindow::kPageHelp);

        // "确定" is the default button: Enter closes the summary.
        summary->activateWindow();
        summary->okButton()->setFocus();
        QVERIFY(summary->okButton()->isDefault());
        QTest::keyClick(summary->okButton(), Qt::Key_Return);
        QVERIFY(!summary->isVisible());
    }

    // A package or an exported list is not put in place of an existing
    // file without "是"; "否" leaves the file as it was and nothing starts.
    void replacingAFileAsksFirst_data()
    {
        QTest::addColumn<bool>("package");
        QTest::addColumn<bool>("replace");
        QTest::newRow("package, 否") << true << false;
        QTest::newRow("package, 是") << true << true;
        QTest::newRow("exported list, 否") << false << false;
        QTest::newRow("exported list, 是") << false << true;
    }
    void replacingAFileAsksFirst()
    {
        QFETCH(bool, package);
        QFETCH(bool, replace);
        Desk desk;
        desk.choosePackage();
        desk.listItems(2);
        QTRY_COMPARE(desk.shownRows(), 2);
        const QString file =
            package ? desk.packagePath() : QString::fromStdString((desk.demo.home / "exported.txt").string());
        test::writeFile(file.toStdString(), "older bytes");
        desk.dialogs.questionAnswers.push_back(replace ? QMessageBox::Yes : QMessageBox::No);
        if (package) {
            QTest::mouseClick(desk.list().generateButton(), Qt::LeftButton);
            QCOMPARE(desk.session->run().state() != RunState::Idle, replace);
            QTRY_VERIFY_WITH_TIMEOUT(desk.idle(), 30000);
        } else {
            desk.dialogs.fileAnswers.push_back(file);
            QTest::mouseClick(desk.list().exportButton(), Qt::LeftButton);
        }
        QCOMPARE(desk.dialogs.questions.size(), std::size_t(1));
        QCOMPARE(desk.dialogs.questions.back().title, replaceQuestionTitle());
        QCOMPARE(desk.dialogs.questions.back().text, replaceQuestion(file));
        QVERIFY(desk.dialogs.questions.back().text.startsWith(u"文件已存在，是否覆盖？"_s));
        QCOMPARE(test::readFile(file.toStdString()) == "older bytes", !replace);
        QCOMPARE(desk.session->list().rowCount(), package && replace ? 0 : 2);
    }

    // The default save path moves on after a package: a second run at
    // the default writes a package of its own, asking nothing.
    void theDefaultSavePathIsFreshAfterAPackage()
    {
        Desk desk;
        const QString first = desk.page().savePathBox()->text();
        QVERIFY(first.startsWith(QString::fromStdString(desk.demo.home.string()) + u"/csv"_s));
        QVERIFY(!QFileInfo::exists(first));
        desk.listItems(2);
        QTRY_COMPARE(desk.shownRows(), 2);
        desk.window().runControls()->generate();
        QTRY_VERIFY_WITH_TIMEOUT(desk.idle(), 30000);
        QVERIFY(QFileInfo::exists(first));
        const QString second = desk.page().savePathBox()->text();
        QVERIFY(second != first);
        QCOMPARE(fromGbk(desk.session->packagePath().packagePath()), second);
        QVERIFY(!QFileInfo::exists(second));
        QVERIFY(!QFileInfo::exists(second.chopped(4)));  // nor its picture folder
        const std::string firstBytes = test::readFile(first.toStdString());

        desk.listItems(1);
        QTRY_COMPARE(desk.shownRows(), 1);
        desk.window().runControls()->generate();
        QTRY_VERIFY_WITH_TIMEOUT(desk.idle(), 30000);
        QVERIFY(desk.dialogs.questions.empty());
        QCOMPARE(test::readFile(first.toStdString()), firstBytes);
        QVERIFY(QFileInfo::exists(second));
        QVERIFY(desk.page().savePathBox()->text() != second);
    }

    // The status bar's figures come with the run's progress events, not
    // with its log lines: shown when the event arrives, and standing while
    // the run is quiet (here: its second item's reply held back).
    void progressFollowsTheRunsEvents()
    {
        Desk desk;
        desk.choosePackage();
        desk.listItems(2);
        QTRY_COMPARE(desk.shownRows(), 2);
        const std::string heldId = desk.server.items()[1].id;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // However the test ends, the held reply comes, so that the run can end.
        struct Releaser {
            std::promise<void>& promise;
            ~Releaser()
            {
                try {
                    promise.set_value();
                } catch (const std::future_error&) {
                }
            }
        } releaser{release};
        RunNetwork network;
        network.fetchReply = [heldId, released](const std::string& itemId, const ApiCredential&) {
            if (itemId == heldId) {
                released.wait();
            }
            return DetailReply{};  // no reply: the item fails, no picture is asked for
        };
        desk.session->run().setNetwork(network);

        RunControls* controls = desk.window().runControls();
        QStringList shownAtEvent;
        connect(desk.window().bridge(), &CoreBridge::runProgress, this, [&](const RunProgress& progress) {
            if (progress.done > 0) {
                shownAtEvent << controls->progressLabel()->text();
            }
        });
        controls->generate();
        QTRY_COMPARE(shownAtEvent.size(), 1);
        QVERIFY2(shownAtEvent[0].startsWith(u"已处理 1/2  成功 0  失败 1  用时 "_s), qPrintable(shownAtEvent[0]));
        QCOMPARE(desk.window().windowTitle().right(4), u" 50%"_s);
        // The run is quiet now (the held item has said it starts): the
        // figures stand.
        QTRY_VERIFY(desk.page().logView()->toPlainText().contains(u"开始下载 第：2/2"_s));
        QCOMPARE(desk.session->run().progress().done, 1);
        QVERIFY(controls->progressLabel()->text().startsWith(u"已处理 1/2  "_s));

        release.set_value();
        QTRY_VERIFY_WITH_TIMEOUT(desk.idle(), 30000);
        QCOMPARE(shownAtEvent.size(), 2);
        QVERIFY2(shownAtEvent[1].startsWith(u"已处理 2/2  成功 0  失败 2  用时 "_s), qPrintable(shownAtEvent[1]));
        QVERIFY(controls->progressLabel()->text().isEmpty());
    }

    void pauseThenContinue()
    {
        Desk desk(150);
        desk.choosePackage();
        desk.listItems(10);
        QTRY_COMPARE(desk.shownRows(), 10);
        desk.window().runControls()->generate();
        QTest::mouseClick(desk.list().pauseButton(), Qt::LeftButton);
        QTRY_COMPARE(desk.list().pauseButton()->text(), u"继续"_s);
        QCOMPARE(desk.session->run().state(), RunState::Paused);
        RunControls* controls = desk.window().runControls();
        QTRY_VERIFY(controls->progressLabel()->text().contains(u"已暂停"_s));
        // The clock and the estimate stand while paused (the figures are
        // shown again, as any log line would).
        QTest::qWait(300);  // transfers under way end; their lines arrive
        controls->refreshProgress();
        const QString paused = controls->progressLabel()->text();
        QTest::qWait(1200);
        controls->refreshProgress();
        QCOMPARE(controls->progressLabel()->text(), paused);
        QTest::mouseClick(desk.list().pauseButton(), Qt::LeftButton);
        QTRY_COMPARE(desk.list().pauseButton()->text(), u"暂停"_s);
        QTRY_VERIFY_WITH_TIMEOUT(desk.idle(), 30000);
        QCOMPARE(desk.session->run().summary().successCount, 10);
        // One line each for the pause and the continue.
        const QString log = desk.page().logView()->toPlainText();
        QCOMPARE(log.count(u"已暂停：已处理 "_s), 1);
        QCOMPARE(log.count(u"继续处理：已处理 "_s), 1);
        QCOMPARE(log.count(u"已停止"_s), 0);
    }

    void stopAnswers()
    {
        Desk desk(400);
        desk.choosePackage();
        desk.listItems(20);
        QTRY_COMPARE(desk.shownRows(), 20);
        desk.window().runControls()->generate();

        desk.dialogs.questionAnswers.push_back(QMessageBox::Cancel);
        QTest::mouseClick(desk.list().stopButton(), Qt::LeftButton);
        QCOMPARE(desk.dialogs.questions.back().title, RunControls::stopTitle());
        QCOMPARE(desk.dialogs.questions.back().text, RunControls::stopQuestion());
        QVERIFY(desk.session->run().state() != RunState::Idle);

        // "否" once some rows were packaged: nothing of the run stays, the
        // rows it had selected are free again, and the log says so.
        QTRY_VERIFY_WITH_TIMEOUT(desk.session->run().progress().successes >= 1, 20000);
        QTRY_VERIFY(!desk.list().view()->selectionModel()->selectedRows().isEmpty());
        desk.dialogs.questionAnswers.push_back(QMessageBox::No);
        QTest::mouseClick(desk.list().stopButton(), Qt::LeftButton);
        QTRY_VERIFY(desk.idle());
        QVERIFY(!fs::exists(desk.packagePath().toStdString()));
        QVERIFY(!fs::exists(desk.demo.home / "out" / "pack"));  // no pictures
        QVERIFY(fs::is_empty(desk.demo.home / "out"));
        QCOMPARE(desk.shownRows(), 20);
        QVERIFY(desk.session->list().selectedRows().empty());
        QTRY_VERIFY(desk.list().view()->selectionModel()->selectedRows().isEmpty());
        QTRY_VERIFY(desk.page().logView()->toPlainText().contains(u"已停止，没有写数据包："_s));
        QVERIFY(!desk.window().runControls()->summaryWindow()->isVisible());

        // "是": the items not reached are counted apart, not as failures.
        desk.window().runControls()->generate();
        QTRY_VERIFY_WITH_TIMEOUT(desk.session->run().progress().successes >= 1, 20000);
        desk.dialogs.questionAnswers.push_back(QMessageBox::Yes);
        QTest::mouseClick(desk.list().stopButton(), Qt::LeftButton);
        QTRY_VERIFY(desk.idle());
        QVERIFY(fs::exists(desk.packagePath().toStdString()));
        const RunSummary summary = desk.session->run().summary();
        SummaryWindow* window = desk.window().runControls()->summaryWindow();
        QTRY_VERIFY(window->isVisible());
        QCOMPARE(desk.shownRows(), 20 - summary.successCount);
        QCOMPARE(summary.failureCount, 0);  // the sandbox fails no item
        QVERIFY(summary.unprocessedCount > 0);
        QCOMPARE(summary.successCount + summary.unprocessedCount, 20);
        QCOMPARE(window->failureLabel()->text(), u"下载失败： 0"_s);
        QVERIFY(window->unprocessedLabel()->isVisible());
        QCOMPARE(window->unprocessedLabel()->text(), u"未处理： "_s + QString::number(summary.unprocessedCount));
        QVERIFY(!window->whyButton()->isVisible());
        QCOMPARE(window->packageLabel()->text(), u"数据包： "_s + desk.packagePath());
        QCOMPARE(desk.page().logView()->toPlainText().count(u"已停止："_s), 1);
    }

    // A run left unfinished is offered at the next "生成数据包" with the
    // number of rows that can be taken over: "取消" starts nothing, "是"
    // continues with the other items only, "否" starts afresh; a run that
    // was finished is not offered. (Items without pictures: a stop with
    // "否" removes a run's pictures, and rows that lost theirs are made
    // again, so a run stopped so is only offered for such rows.)
    void unfinishedRunIsOfferedAgain()
    {
        constexpr int kItems = 40;
        Desk desk(200, false);
        QVERIFY(desk.session->store() != nullptr);
        desk.choosePackage();
        const std::string listPath = desk.session->listFile().string();
        const std::string packagePath = desk.packagePath().toStdString();
        // Leaves a run of the list unfinished after some of its items;
        // `continuable` gets the rows the store can give back (-1: none).
        const auto leaveUnfinished = [&](int& continuable) {
            continuable = -1;
            desk.listItems(kItems);
            QTRY_COMPARE(desk.shownRows(), kItems);
            QTest::mouseClick(desk.list().generateButton(), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(desk.session->run().progress().successes >= 3, 20000);
            desk.dialogs.questionAnswers.push_back(QMessageBox::No);
            QTest::mouseClick(desk.list().stopButton(), Qt::LeftButton);
            QTRY_VERIFY(desk.idle());
            auto found = RunJournal(*desk.session->store()).findUnfinished(listPath, packagePath);
            continuable = found && found.value ? found.value->continuableCount() : -1;
        };
        // The items whose details were asked for, each once however often:
        // a request the stopped run had sent may reach the server only
        // after the count was cleared.
        const auto itemRequests = [&] {
            std::set<std::string> ids;
            for (const sandbox::RecordedRequest& request : desk.server.requests()) {
                for (const std::string* text : {&request.body, &request.target}) {
                    for (const std::string key : {"_id=", "num_iid="}) {
                        const std::size_t at = text->find(key);
                        if (at == std::string::npos || (at > 0 && (*text)[at - 1] != '&' && (*text)[at - 1] != '?')) {
                            continue;
                        }
                        const std::size_t from = at + key.size();
                        ids.insert(text->substr(from, text->find('&', from) - from));
                    }
                }
            }
            return ids.size();
        };

        int done = -1;
        leaveUnfinished(done);
        QVERIFY2(done >= 3 && done < kItems, qPrintable(QString::number(done)));
        const QString question = RunControls::resumeQuestion(done, kItems);
        QVERIFY(question.contains(u"上次的生成没有完成（已完成 "_s + QString::number(done) +
                                  u" / 40 个宝贝），是否继续？"_s));

        const std::size_t questionsBefore = desk.dialogs.questions.size();
        desk.dialogs.questionAnswers.push_back(QMessageBox::Cancel);
        QTest::mouseClick(desk.list().generateButton(), Qt::LeftButton);
        QCOMPARE(desk.dialogs.questions.size(), questionsBefore + 1);
        QCOMPARE(desk.dialogs.questions.back().title, RunControls::resumeTitle());
        QCOMPARE(desk.dialogs.questions.back().text, question);
        QVERIFY(desk.idle());

        desk.server.clearRequests();
        desk.dialogs.questionAnswers.push_back(QMessageBox::Yes);
        QTest::mouseClick(desk.list().generateButton(), Qt::LeftButton);
        QCOMPARE(desk.dialogs.questions.back().text, question);
        QTRY_VERIFY_WITH_TIMEOUT(desk.idle(), 30000);
        QTRY_VERIFY(desk.page().logView()->toPlainText().contains(u"继续上次没有完成的生成：已完成 "_s +
                                                                  QString::number(done) + u" / 40 个宝贝"_s));
        QCOMPARE(desk.session->run().summary().successCount, kItems);
        QCOMPARE(itemRequests(), static_cast<std::size_t>(kItems - done));
        QCOMPARE(desk.shownRows(), 0);
        // Every item once, in the list's order.
        const std::string package = test::readFile(packagePath);
        std::size_t previous = 0;
        for (int i = 0; i < kItems; ++i) {
            const std::size_t at = package.find("," + desk.server.items()[static_cast<std::size_t>(i)].id + ",");
            QVERIFY(at != std::string::npos && at > previous);
            previous = at;
        }

        // "否": every item is fetched again.
        fs::remove(packagePath);
        int againDone = -1;
        leaveUnfinished(againDone);
        QVERIFY(againDone >= 3);
        desk.server.clearRequests();
        desk.dialogs.questionAnswers.push_back(QMessageBox::No);
        QTest::mouseClick(desk.list().generateButton(), Qt::LeftButton);
        QCOMPARE(desk.dialogs.questions.back().text, RunControls::resumeQuestion(againDone, kItems));
        QTRY_VERIFY_WITH_TIMEOUT(desk.idle(), 30000);
        QCOMPARE(itemRequests(), static_cast<std::size_t>(kItems));
        QCOMPARE(desk.shownRows(), 0);

        // Finished: nothing is offered for the next run.
        const std::size_t questionsAfter = desk.dialogs.questions.size();
        fs::remove(packagePath);
        desk.listItems(2);
        QTRY_COMPARE(desk.shownRows(), 2);
        QTest::mouseClick(desk.list().generateButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(desk.idle(), 30000);
        QCOMPARE(desk.dialogs.questions.size(), questionsAfter);
    }

    void aPackageFolderThatCannotBeWrittenKeepsTheRows()
    {
        Desk desk;
        desk.listItems(3);
        const fs::path blocker = desk.demo.home / "blocker";
        test::writeFile(blocker, "a file, not a folder");
        desk.dialogs.fileAnswers.push_back(QString::fromStdString((blocker / "pack.csv").string()));
        desk.page().changeSavePath();
        desk.window().runControls()->generate();
        QCOMPARE(desk.session->run().state(), RunState::Idle);
        QVERIFY(desk.dialogs.messages.back().text.contains(u"不是文件夹"_s));
        QTRY_COMPARE(desk.shownRows(), 3);
    }

    // A typed save path is taken from the home folder, gains ".csv" when
    // its file name has none, and its picture folder follows it; a name
    // GBK lacks stays as typed on disk.
    void typedSavePathsFollowTheHomeFolder()
    {
        struct Case {
            QString typed;
            std::string package;  // relative to the home
            std::string pictures;
        };
        const Case cases[] = {
            {u"abc"_s, "abc.csv", "abc"},
            {u"sub.d/pack"_s, "sub.d/pack.csv", "sub.d/pack"},
            {u"Bestellung_März.csv"_s, "Bestellung_M\xC3\xA4rz.csv", "Bestellung_M\xC3\xA4rz"},
        };
        for (const Case& c : cases) {
            Desk desk;
            ConfigurationValues page = desk.session->settings().page();
            page.downloadDescPictures = false;  // no GBK reference to the folder
            desk.session->settings().setPage(page);
            desk.session->saveSettings();  // the run takes the mode from the saved settings
            fs::create_directories(desk.demo.home / "sub.d");
            desk.listItems(2);
            QTRY_COMPARE(desk.shownRows(), 2);
            desk.page().savePathBox()->clear();
            // Typed key by key, characters beyond Latin-1 keys included.
            for (const QChar ch : c.typed) {
                QTest::sendKeyEvent(QTest::Click, desk.page().savePathBox(), Qt::Key_unknown, QString(ch),
                                    Qt::NoModifier);
            }
            QCOMPARE(desk.page().savePathBox()->text(), c.typed);
            desk.window().runControls()->generate();
            QTRY_VERIFY_WITH_TIMEOUT(desk.idle(), 30000);
            QVERIFY2(fs::is_regular_file(desk.demo.home / c.package), c.package.c_str());
            QVERIFY2(!fs::is_empty(desk.demo.home / c.pictures), c.pictures.c_str());
            QCOMPARE(desk.shownRows(), 0);
        }
    }

    // The package's folder is checked before the run starts: nothing is
    // downloaded for a package that could not be written.
    void aMissingPackageFolderIsFoundBeforeTheRun()
    {
        Desk desk;
        desk.listItems(2);
        QTRY_COMPARE(desk.shownRows(), 2);
        desk.page().savePathBox()->clear();
        QTest::keyClicks(desk.page().savePathBox(), u"missing/pack.csv"_s);
        desk.window().runControls()->generate();
        QCOMPARE(desk.session->run().state(), RunState::Idle);
        QVERIFY(desk.dialogs.messages.back().text.contains(u"保存文件夹不存在"_s));
        QVERIFY(!fs::exists(desk.demo.home / "missing"));
        QCOMPARE(desk.shownRows(), 2);
    }

    // The window's list is HOME/list.txt: a run there and a command-line run
    // on the same file exclude each other.
    void aRunOnTheListExcludesAnotherRun()
    {
        Desk desk(20);
        desk.listItems(3);
        desk.choosePackage();
        QTRY_COMPARE(desk.shownRows(), 3);
        const fs::path listFile = desk.demo.home / "list.txt";
        {
            ListFileLock other(listFile);
            long holder = 0;
            QVERIFY(other.tryLockRun(holder));
            desk.window().runControls()->generate();
            QCOMPARE(desk.session->run().state(), RunState::Idle);
            QVERIFY(!desk.dialogs.messages.empty());
            QVERIFY(desk.dialogs.messages.back().text.contains(u"另一个生成任务"_s));
            QVERIFY(!fs::exists(desk.demo.home / "out" / "pack.csv"));
        }
        desk.window().runControls()->generate();
        QVERIFY(desk.session->run().state() != RunState::Idle);
        {
            ListFileLock other(listFile);
            long holder = 0;
            QVERIFY(!other.tryLockRun(holder));
        }
        QTRY_VERIFY_WITH_TIMEOUT(desk.idle(), 30000);
        QVERIFY(fs::exists(desk.demo.home / "out" / "pack.csv"));
        ListFileLock after(listFile);
        long holder = 0;
        QVERIFY(after.tryLockRun(holder));
    }

    void summaryButtonBeforeAnyRun()
    {
        Desk desk;
        QTest::mouseClick(desk.list().summaryButton(), Qt::LeftButton);
        SummaryWindow* summary = desk.window().runControls()->summaryWindow();
        QVERIFY(summary->isVisible());
        QVERIFY(!summary->isModal());
        QCOMPARE(summary->totalLabel()->text(), u"下载总数： 0"_s);
        QCOMPARE(summary->successLabel()->text(), u"成功下载： 0"_s);
        QCOMPARE(summary->failureLabel()->text(), u"下载失败： 0"_s);
        QVERIFY(!summary->whyButton()->isVisible());
        QVERIFY(!summary->unprocessedLabel()->isVisible());
        QVERIFY(!summary->packageLabel()->isVisible());
        QVERIFY(!summary->openFolderButton()->isVisible());
        QVERIFY(summary->okButton()->isVisible());

        QVERIFY(!summary->missingLabel()->isVisible());
        QVERIFY(!summary->paceLabel()->isVisible());  // no run, no figures
        QVERIFY(!summary->hostsLabel()->isVisible());

        RunSummary unwritten;
        unwritten.total = 2;
        unwritten.successCount = 2;
        unwritten.itemsWithMissingPictures = 1;
        unwritten.writeProblem = "No space left on device";
        summary->showSummary(unwritten);
        QVERIFY(summary->problemLabel()->isVisible());
        QVERIFY(summary->problemLabel()->text().contains(u"No space left on device"_s));
        QVERIFY(summary->missingLabel()->isVisible());
        QCOMPARE(summary->missingLabel()->text(), u"缺少图片的宝贝： 1"_s);
        QVERIFY(summary->paceLabel()->isVisible());
        QVERIFY(!summary->hostsLabel()->isVisible());  // it asked no host

        QVERIFY(!summary->packageLabel()->isVisible());  // nothing was written
        QVERIFY(!summary->openFolderButton()->isVisible());

        RunSummary nothing;
        nothing.total = 3;
        nothing.failureCount = 3;
        summary->showSummary(nothing);
        QVERIFY(summary->problemLabel()->text().contains(u"没有一个宝贝获取成功"_s));
        QVERIFY(summary->whyButton()->isVisible());

        QTest::mouseClick(summary->okButton(), Qt::LeftButton);
        QVERIFY(!summary->isVisible());
    }

    // A service that answers verification pages after two items: the run
    // pauses itself at the first block; the window says so with a box and a
    // tray message. "保持暂停" (Escape) leaves it paused until the list's
    // "继续"; the box's "继续" goes on at once. Every item is packaged, none
    // failed, and the summary shows what the run asked of the host.
    void aRunThatPausesItself()
    {
        Desk desk(0, true, "pause_after_blocks=1\n");
        desk.blockAfter(2, sandbox::Service);
        desk.choosePackage();
        desk.listItems(6);
        QTRY_COMPARE(desk.shownRows(), 6);
        RunControls* controls = desk.window().runControls();
        controls->generate();
        int pauses = 0;
        const auto boxShown = [&] { return controls->selfPauseBox() && controls->selfPauseBox()->isVisible(); };
        while (true) {
            QTRY_VERIFY_WITH_TIMEOUT(boxShown() || desk.idle(), 30000);
            if (!boxShown()) {
                break;
            }
            ++pauses;
            QMessageBox* box = controls->selfPauseBox();
            QCOMPARE(desk.session->run().state(), RunState::Paused);
            QCOMPARE(box->windowTitle(), u"访问被限制"_s);
            QCOMPARE(box->text(), u"访问被限制，生成已暂停，可稍后继续。"_s);
            QVERIFY2(box->informativeText().startsWith(u"原因：被限制访问："_s), qPrintable(box->informativeText()));
            QVERIFY(!box->isModal());
            QCOMPARE(desk.started.tray->lastMessage(), u"访问被限制，生成已暂停，可稍后继续"_s);
            QCOMPARE(desk.list().pauseButton()->text(), u"继续"_s);
            QVERIFY(desk.list().pauseButton()->isEnabled());
            QVERIFY(controls->selfPauseContinueButton()->isVisible());
            QCOMPARE(controls->selfPauseContinueButton()->accessibleName(), u"继续"_s);
            if (pauses == 1) {
                QTest::keyClick(box, Qt::Key_Escape);
                QVERIFY(!box->isVisible());
                QTest::qWait(200);
                QCOMPARE(desk.session->run().state(), RunState::Paused);
                QTest::mouseClick(desk.list().pauseButton(), Qt::LeftButton);
            } else {
                QTest::mouseClick(controls->selfPauseContinueButton(), Qt::LeftButton);
                QVERIFY(!box->isVisible());
            }
            QCOMPARE(desk.session->run().state(), RunState::Running);
        }
        QVERIFY2(pauses >= 2, qPrintable(QString::number(pauses)));
        QTRY_VERIFY(desk.idle());
        const RunSummary summary = desk.session->run().summary();
        QCOMPARE(summary.successCount, 6);
        QCOMPARE(summary.failureCount, 0);
        QCOMPARE(desk.shownRows(), 0);
        QVERIFY(desk.page().logView()->toPlainText().contains(u"访问被限制，生成已暂停，可稍后继续：已处理 "_s));
        // The summary window shows the run's figures for the one host.
        SummaryWindow* window = controls->summaryWindow();
        QTRY_VERIFY(window->isVisible());
        QCOMPARE(summary.hosts.size(), std::size_t(1));
        QVERIFY(summary.hosts[0].blocks >= 2);
        QVERIFY(summary.hosts[0].backoffs >= 2);
        const FigureTexts figures = figureTexts(summary);
        QVERIFY(window->hostsLabel()->isVisible());
        QCOMPARE(window->hostsLabel()->text(), fromGbk(figures.hosts[0]));
        QVERIFY(window->hostsLabel()->text().startsWith(u"主机 "_s + QString::fromStdString(desk.server.host())));
        QVERIFY(window->paceLabel()->isVisible());
        QVERIFY(window->paceLabel()->text().startsWith(u"速度：每分钟 "_s));
        QVERIFY(window->paceLabel()->text().contains(u"本次处理 6 个"_s));
    }

    void exitDuringARunEndsPromptly()
    {
        Desk desk;
        desk.choosePackage();
        desk.listItems(15);
        QTRY_COMPARE(desk.shownRows(), 15);
        // Without a run the question is the ordinary one.
        desk.dialogs.exitAnswers.push_back(false);
        desk.window().requestExit();
        QCOMPARE(desk.dialogs.exitNotes.back(), QString());
        // Shop pages, the service and pictures never answer.
        sandbox::Knobs knobs;
        knobs.hang = sandbox::ShopPages | sandbox::Service | sandbox::Pictures;
        desk.server.setKnobs(knobs);
        desk.window().runControls()->generate();
        desk.window().selectTitleCommand(4);
        desk.session->intake().setAddressText(desk.server.shops()[0].address());
        desk.page().addToList();
        QTest::qWait(300);
        // The window still answers while everything hangs.
        QTest::mouseClick(desk.window().titleArea(), Qt::LeftButton, {},
                          desk.window().titleArea()->buttonRect(4).center());
        QCOMPARE(desk.window().pages()->currentIndex(), MainWindow::kPageConfiguration);
        QSignalSpy ending(&desk.window(), &MainWindow::programEnding);
        desk.dialogs.exitAnswers.push_back(true);
        QElapsedTimer clock;
        clock.start();
        desk.window().requestExit();
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        // The question said that a run is under way and what ending loses.
        QCOMPARE(desk.dialogs.exitQuestions, 2);
        QVERIFY(desk.dialogs.exitNotes.back().startsWith(u"正在生成数据包（已处理 0/15 个宝贝"_s));
        QVERIFY(desk.dialogs.exitNotes.back().contains(u"不写数据包"_s));
        QCOMPARE(ending.count(), 1);
        QCOMPARE(desk.session->run().state(), RunState::Idle);
        QVERIFY(!desk.session->intake().crawler().running());
        QVERIFY(!fs::exists(desk.packagePath().toStdString()));
    }
};

QTEST_MAIN(CollectionTest)
#include "collection_test.moc"
