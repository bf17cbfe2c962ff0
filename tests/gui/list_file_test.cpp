// The item list as a user keeps it: HOME/list.txt is the window's list
// (loaded, saved, shared with kestrelo-cli), imports that find nothing,
// the question before "清空", the keyboard, the screen reader and the
// columns.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>

#include "common/test_files.h"
#include "gui/collection_page.h"
#include "gui/gbk_text.h"
#include "gui/gui_resources.h"
#include "gui/item_list_model.h"
#include "gui/list_file_keeper.h"
#include "gui/list_panel.h"
#include "gui/main_window.h"
#include "gui/splash_window.h"
#include "gui/startup.h"
#include "gui/tray.h"
#include "gui_fixture.h"
#include "intake/link_intake.h"
#include "list/list_files.h"
#include "sandbox/demo_home.h"
#include "sandbox/sandbox.h"
#include "shell/session.h"
#include "support/gbk.h"

using namespace Qt::StringLiterals;
using namespace kestrelo;
using namespace kestrelo::gui;
using kestrelo::test::ScriptedDialogs;
using kestrelo::test::ShownMessage;
using kestrelo::test::TempHome;
namespace fs = std::filesystem;

namespace {

// The members run name, price, address, id, while a line of the list file runs name, id, price,
// address. Port 9 on the loopback address keeps these links off real sites.
ItemRow row(const std::string& id) { return {"name " + id, "1.00", "http://127.0.0.1:9/item.htm?id=" + id, id}; }

// The list file's form of row(id), ended by CR LF. For id 2 it gives name 2||2||1.00|| followed by
// the address.
std::string line(const std::string& id)
{
    return "name " + id + "||" + id + "||1.00||http://127.0.0.1:9/item.htm?id=" + id + "\r\n";
}

// Reduces rows to their ids in list order, so one comparison checks content, order and duplicates
// together.
std::vector<std::string> ids(const std::vector<ItemRow>& rows)
{
    std::vector<std::string> out;
    for (const ItemRow& r : rows) {
        out.push_back(r.itemId);
    }
    return out;
}

// A started window over a home with one credential and, when given, a list
// file.
struct Desk {
    explicit Desk(const std::string& name, const std::string& listFile = {}) : home(name)
    {
        // Credentials and list file are written before the Session is made and startUp runs, so
        // that start-up already finds them. An empty listFile argument writes no file at all,
        // which is not the same as writing an empty one.
        home.writeCredentials("key01 secret01\n");
        if (!listFile.empty()) {
            test::writeFile(home.path() / "list.txt", listFile);
        }
        session = std::make_unique<Session>(home.path());
        StartupOptions options;
        // No hold time for the splash window, so that each test does not wait for it.
        options.splashHoldMs = 0;
        started = startUp(*session, dialogs, splash, options);
    }
    ~Desk()
    {
        // The window goes before the session, because startUp was given the session by reference.
        // The home folder is the first member and so is destroyed last, after everything that may
        // still use its files.
        started = {};
        session.reset();
    }
    MainWindow& window() { return *started.window; }
    ListPanel& list() { return *window().collectionPage()->listPanel(); }
    ItemList& rows() { return session->list(); }
    // Counts the rows of the table's model, while rows() is the session's own list. The model can
    // lag behind the list, so the tests wait for this number with QTRY_COMPARE.
    int shownRows() { return list().model()->rowCount(); }
    fs::path listFile() const { return home.path() / "list.txt"; }
    // Reads and parses the file again on each call, so a QTRY macro that repeats the expression
    // sees a save as soon as it is on disk. Lines that are not rows do not appear here.
    std::vector<std::string> fileIds() const { return ids(ListFiles::parseListText(test::readFile(listFile()))); }
    // Replaces the selection with whole rows, counted from 0 as the view shows them. It goes
    // through the selection model and so leaves the current cell where it was. An empty list just
    // clears the selection.
    void select(std::initializer_list<int> indexes)
    {
        QTableView* view = list().view();
        view->clearSelection();
        for (int index : indexes) {
            view->selectionModel()->select(view->model()->index(index, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

    TempHome home;
    ScriptedDialogs dialogs;
    std::unique_ptr<Session> session;
    SplashWindow splash;
    StartedWindow started;
};

// Finds an entry by its exact text and returns nullptr if there is none. The menu keeps ownership,
// so the pointer must not be used after the menu is rebuilt.
QAction* action(QMenu& menu, const QString& text)
{
    for (QAction* a : menu.actions()) {
        if (a->text() == text) {
            return a;
        }
    }
    return nullptr;
}

}  // namespace

// Each test slot builds its own Desk or demo home, so no list carries over from one test to the
// next. A slot with the suffix _data fills the table of cases, and QTest runs the slot of the same
// name once for each case.
class ListFileTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { initGuiResources(); }

    // The cases give the bytes of the imported file, the row count expected afterwards and the
    // message. 27 is the size of the list before the import, so it means the list was left alone;
    // an empty text means only the start and end of the message are checked.
    void importThatFindsNoRowKeepsTheList_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("text");
        // The fixed seed gives the same 20000 bytes on every run, so a failure can be repeated.
        std::mt19937 random(20);
        QByteArray noise;
        for (int i = 0; i < 20000; ++i) {
            noise += static_cast<char>(random() & 0xFF);
        }
        // Four lines of text but only 3 reported as unreadable: the blank line is not counted.
        QTest::newRow("prose") << QByteArray("Dear customer,\r\nthe parcel left today.\r\n\r\nRegards\r\n") << 27
                               << u"没有找到宝贝：3 行无法识别，列表未改变！"_s;
        QTest::newRow("random bytes") << noise << 27 << QString();
        // Lines one and three are rows, the third with an empty price, so 2 are imported. The
        // other two lack the fields of a row and are counted as skipped.
        QTest::newRow("a list with two bad lines")
            << QByteArray("a||1||2||http://x/1\r\nnot a row\r\nb||2||||http://x/2\r\nx||y\r\n") << 2
            << u"已经成功导入宝贝列表！（2 行无法识别，已跳过）"_s;
        QTest::newRow("a clean list") << QByteArray("a||1||2||http://x/1\r\n") << 1 << u"已经成功导入宝贝列表！"_s;
    }

    void importThatFindsNoRowKeepsTheList()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, rows);
        QFETCH(QString, text);
        Desk desk("import");
        for (int i = 0; i < 27; ++i) {
            desk.rows().appendRow(row(std::to_string(i)));
        }
        // The rows were put straight into the list, not through the panel, so the count is
        // refreshed by hand.
        desk.rows().refreshCount();
        QTRY_COMPARE(desk.shownRows(), 27);
        const fs::path file = desk.home.path() / "other.txt";
        // The size is passed along because the random bytes can contain zeros, and a view made
        // from the bare pointer would end at the first one.
        test::writeFile(file, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        // The answer must be queued before the click; otherwise the file dialog returns an empty
        // name, as if it had been cancelled.
        desk.dialogs.fileAnswers.push_back(fromPath(file));
        QTest::mouseClick(desk.list().importButton(), Qt::LeftButton);
        // When nothing is imported the counts are 27 before and after, so the checks below would
        // pass too early without this wait.
        QTRY_VERIFY(!desk.list().importRunning());
        // An import that finds rows replaces the list: two good lines leave 2 rows, not 29.
        QTRY_COMPARE(desk.shownRows(), rows);
        QCOMPARE(desk.rows().rowCount(), rows);
        QTRY_COMPARE(desk.list().countLabel()->text(), QString::number(rows));
        const ShownMessage& shown = desk.dialogs.messages.back();
        if (text.isEmpty()) {
            QVERIFY2(shown.text.startsWith(u"没有找到宝贝："_s), qPrintable(shown.text));
            QVERIFY(shown.text.endsWith(u" 行无法识别，列表未改变！"_s));
        } else {
            QCOMPARE(shown.text, text);
        }
        QCOMPARE(shown.icon, rows == 27 ? QMessageBox::Warning : QMessageBox::Information);
    }

    void theListIsHomeListTxt()
    {
        // Three lines, of which two are rows. The note in the middle is not shown in the window
        // but has to survive each save.
        Desk desk("keeper", "name 1||1||1.00||http://127.0.0.1:9/item.htm?id=1\r\nmy own note\r\n" + line("2"));
        // Loaded at start.
        QTRY_COMPARE(desk.shownRows(), 2);
        QCOMPARE(ids(desk.rows().rows()), (std::vector<std::string>{"1", "2"}));
        QTRY_COMPARE(desk.list().countLabel()->text(), u"2"_s);

        // A change is saved on its own, and the note stays.
        desk.rows().appendRow(row("3"));
        // The save runs on its own some time after the change, so the wait is longer than the
        // macro's default of five seconds.
        QTRY_COMPARE_WITH_TIMEOUT(desk.fileIds(), (std::vector<std::string>{"1", "2", "3"}), 10000);
        QVERIFY(test::readFile(desk.listFile()).find("my own note\r\n") != std::string::npos);

        // kestrelo-cli appends while the window holds a change of its own
        // that is not saved yet: both stay, in the window and in the file.
        desk.select({0});
        desk.list().deleteSelected();
        // The file still lists 1, 2, 3 and now gains 4, while the window holds 2, 3. Merged, that
        // is 2, 3, 4; if either side simply overwrote the other, 4 would be lost or 1 would come
        // back.
        QVERIFY(ListFiles::appendRows({row("4")}, desk.listFile()).ok);
        QTRY_COMPARE_WITH_TIMEOUT(ids(desk.rows().rows()), (std::vector<std::string>{"2", "3", "4"}), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(desk.fileIds(), (std::vector<std::string>{"2", "3", "4"}), 10000);
        QTRY_COMPARE(desk.shownRows(), 3);
        QTRY_COMPARE(desk.list().countLabel()->text(), u"3"_s);

        // A run elsewhere takes a row out of the file: the window follows.
        std::size_t left = 0;
        QVERIFY(ListFiles::removeRows({row("3")}, desk.listFile(), left));
        QTRY_COMPARE_WITH_TIMEOUT(ids(desk.rows().rows()), (std::vector<std::string>{"2", "4"}), 10000);

        // The last change before exit is saved at exit.
        desk.rows().appendRow(row("5"));
        // The comparison after this does not wait, so the save must be finished by the time
        // exitProgram returns.
        desk.window().exitProgram();
        QCOMPARE(desk.fileIds(), (std::vector<std::string>{"2", "4", "5"}));
    }

    void clearAsksFirst_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("questions");
        QTest::addColumn<int>("left");
        // Yes is queued although no question should come, so an unwanted question shows up in the
        // count of questions rather than as a changed list.
        QTest::newRow("empty list: no question") << 0 << int(QMessageBox::Yes) << 0 << 0;
        QTest::newRow("no") << 3 << int(QMessageBox::No) << 1 << 3;
        // Cancel stands for a box closed without a choice and must keep the rows just as No does.
        QTest::newRow("closed") << 3 << int(QMessageBox::Cancel) << 1 << 3;
        QTest::newRow("yes") << 3 << int(QMessageBox::Yes) << 1 << 0;
    }

    void clearAsksFirst()
    {
        QFETCH(int, rows);
        QFETCH(int, answer);
        QFETCH(int, questions);
        QFETCH(int, left);
        Desk desk("clear");
        for (int i = 0; i < rows; ++i) {
            desk.rows().appendRow(row(std::to_string(i)));
        }
        desk.rows().refreshCount();
        QTRY_COMPARE(desk.shownRows(), rows);
        desk.dialogs.questionAnswers.push_back(static_cast<QMessageBox::StandardButton>(answer));
        QTest::mouseClick(desk.list().clearButton(), Qt::LeftButton);
        // Checked without waiting: the question has to be asked while the click is being handled.
        QCOMPARE(static_cast<int>(desk.dialogs.questions.size()), questions);
        if (questions > 0) {
            // The question must name how many rows would go, here 3.
            QVERIFY(desk.dialogs.questions.back().text.contains(QString::number(rows)));
        }
        QTRY_COMPARE(desk.shownRows(), left);
        QCOMPARE(desk.rows().rowCount(), left);
    }

    void keyboardLeavesTheListAndPressesButtons_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("tab") << int(Qt::Key_Tab) << int(Qt::NoModifier);
        // Qt reports Shift+Tab as the key Backtab with the Shift modifier, not as Tab.
        QTest::newRow("shift+tab") << int(Qt::Key_Backtab) << int(Qt::ShiftModifier);
    }

    void keyboardLeavesTheListAndPressesButtons()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        Desk desk("keys");
        for (int i = 0; i < 4; ++i) {
            desk.rows().appendRow(row(std::to_string(i)));
        }
        QTRY_COMPARE(desk.shownRows(), 4);
        // A widget can take the keyboard focus only when its page is showing and its window is
        // active, so both are arranged before setFocus.
        desk.window().pages()->setCurrentIndex(MainWindow::kPageCollection);
        QApplication::setActiveWindow(&desk.window());
        QVERIFY(QTest::qWaitForWindowActive(&desk.window()));
        QTableView* view = desk.list().view();
        view->setFocus();
        // The current cell starts at row 1, column 0. If Tab walked through the cells it would
        // move from there, which the row and column checks below would catch.
        view->setCurrentIndex(view->model()->index(1, 0));
        QTRY_VERIFY(view->hasFocus());

        // One key press leaves the list: no walk from cell to cell.
        QTest::keyClick(view, static_cast<Qt::Key>(key), static_cast<Qt::KeyboardModifiers>(modifiers));
        QTRY_VERIFY(QApplication::focusWidget() != view);
        QCOMPARE(view->currentIndex().row(), 1);
        QCOMPARE(view->currentIndex().column(), 0);

        // Delete in the list removes the selected rows.
        desk.select({0, 2});
        view->setFocus();
        QTest::keyClick(view, Qt::Key_Delete);
        QTRY_COMPARE(ids(desk.rows().rows()), (std::vector<std::string>{"1", "3"}));
        QTRY_COMPARE(desk.shownRows(), 2);

        // Enter, and Enter on the keypad, press the focused button.
        desk.select({0});
        desk.list().deleteButton()->setFocus();
        // Outside a QDialog a plain QPushButton reacts to Space but not to Enter, so this checks
        // behaviour the window adds. Return and the keypad's Enter are separate key codes in Qt
        // and are tried one after the other.
        QTest::keyClick(desk.list().deleteButton(), Qt::Key_Return);
        QTRY_COMPARE(ids(desk.rows().rows()), (std::vector<std::string>{"3"}));
        QTRY_COMPARE(desk.shownRows(), 1);
        desk.select({0});
        desk.list().deleteButton()->setFocus();
        QTest::keyClick(desk.list().deleteButton(), Qt::Key_Enter, Qt::KeypadModifier);
        QTRY_COMPARE(desk.rows().rowCount(), 0);
    }

    void theCountIsReadOut()
    {
        Desk desk("count");
        QLabel* count = desk.list().countLabel();
        // The steps cover an empty list, growth from 0 to 3 and shrinking from 3 to 1, all on the
        // same label, so a spoken name left over from an earlier step is noticed.
        for (int rows : {0, 3, 1}) {
            while (desk.rows().rowCount() < rows) {
                desk.rows().appendRow(row(std::to_string(desk.rows().rowCount())));
            }
            while (desk.rows().rowCount() > rows) {
                desk.rows().deleteRow(0);
            }
            desk.rows().refreshCount();
            QTRY_COMPARE(count->text(), QString::number(rows));
            // Qt owns this interface and keeps it in its cache, so the test must not delete it.
            QAccessibleInterface* readOut = QAccessible::queryAccessibleInterface(count);
            QVERIFY(readOut);
            // The label shows the bare number, such as 3, but a screen reader needs the words as
            // well and gets 宝贝数：3.
            QCOMPARE(readOut->text(QAccessible::Name), u"宝贝数："_s + QString::number(rows));
        }
    }

    void columnsFillTheWindowAndTheMenuFollowsTheSelection()
    {
        Desk desk("columns");
        desk.rows().appendRow(row("1"));
        desk.rows().appendRow(row("2"));
        QTRY_COMPARE(desk.shownRows(), 2);
        desk.window().pages()->setCurrentIndex(MainWindow::kPageCollection);
        QTableView* view = desk.list().view();
        QHeaderView* header = view->horizontalHeader();
        // One narrow and one wide window: the first tests that the columns still fit, the second
        // that the extra width goes to the name.
        for (int width : {703, 1270}) {
            desk.window().resize(width, 625);
            QTRY_COMPARE(desk.window().width(), width);
            // Lets pending layout events run, so that the column widths are read after the resize
            // has reached the table.
            QApplication::processEvents();
            int total = 0;
            for (int column = 0; column < ItemListModel::kColumns; ++column) {
                total += header->sectionSize(column);
            }
            // Every column on screen, the name taking what is left.
            QVERIFY2(total <= view->viewport()->width() + 1,
                     qPrintable(QString::number(total) + u" > "_s + QString::number(view->viewport()->width())));
            // Together with the check above, the sum may differ from the visible width by at most
            // 1 pixel over or 2 under, which leaves room for rounding but not for a gap or a
            // scroll bar.
            QVERIFY(total >= view->viewport()->width() - 2);
            const QFontMetrics metrics = view->fontMetrics();
            // Minimum widths come from the view's own font, so the check holds for whichever font
            // is in use. Column 3 is the id, 2 the address, 1 the price and 0 the name.
            QVERIFY(header->sectionSize(3) >= metrics.horizontalAdvance(u"000000000000"_s));
            QVERIFY(header->sectionSize(2) >= metrics.horizontalAdvance(u"http://127.0.0.1:9/"_s));
            QVERIFY(header->sectionSize(1) >= metrics.horizontalAdvance(u"99999.99"_s));
            QVERIFY(header->sectionSize(0) >= header->sectionSize(1));
            if (width == 1270) {
                QVERIFY(header->sectionSize(0) > 500);
            }
        }

        // These entries act on selected rows and must be disabled without a selection. Those in
        // needRows work on the whole list and need only that it is not empty.
        const QString needSelection[] = {u"用浏览器打开宝贝链接"_s, u"复制宝贝地址"_s, u"复制宝贝名称"_s,
                                         u"删除选中宝贝"_s};
        const QString needRows[] = {u"导出宝贝列表"_s, u"用表格程序打开宝贝列表"_s, u"删除重复宝贝"_s};
        view->clearSelection();
        std::unique_ptr<QMenu> menu = desk.list().buildMenu();
        for (const QString& text : needSelection) {
            // A missing entry gives nullptr, so it is tested first: the test then fails with the
            // entry's text instead of crashing.
            QVERIFY2(action(*menu, text) && !action(*menu, text)->isEnabled(), qPrintable(text));
        }
        for (const QString& text : needRows) {
            QVERIFY2(action(*menu, text) && action(*menu, text)->isEnabled(), qPrintable(text));
        }
        // Copy without a selection keeps the clipboard.
        QApplication::clipboard()->setText(u"mine"_s);
        action(*menu, u"复制宝贝名称"_s)->trigger();
        QCOMPARE(QApplication::clipboard()->text(), u"mine"_s);

        desk.select({1});
        // The menu is built again after each change, so that its entries reflect the present
        // selection and rows.
        menu = desk.list().buildMenu();
        for (const QString& text : needSelection) {
            QVERIFY2(action(*menu, text)->isEnabled(), qPrintable(text));
        }
        action(*menu, u"复制宝贝名称"_s)->trigger();
        QCOMPARE(QApplication::clipboard()->text(), u"name 2"_s);

        // Without a queued Yes the question would be answered with Cancel and the rows would stay.
        desk.dialogs.questionAnswers.push_back(QMessageBox::Yes);
        desk.list().clearList();
        QTRY_COMPARE(desk.shownRows(), 0);
        menu = desk.list().buildMenu();
        for (const QString& text : needRows) {
            QVERIFY2(!action(*menu, text)->isEnabled(), qPrintable(text));
        }
    }

    // kestrelo-cli collects a shop into a home; the window started on that
    // home shows the rows, adds one, and at exit the file holds the window's
    // rows.
    void collectWithTheCommandLineThenWorkInTheWindow()
    {
        sandbox::Sandbox server;
        server.start(sandbox::SandboxOptions{});
        // The demo home is prepared from the running server, so the server has to be started
        // first.
        const sandbox::DemoHome demo = sandbox::prepareDemoHome(server);
        QVERIFY(demo.ok);
        const sandbox::ShopInfo& shop = server.shops().front();
        QProcess cli;
        // Errors of the command line program appear in the test's own output, while its normal
        // output is dropped.
        cli.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        cli.setStandardOutputFile(QProcess::nullDevice());
        cli.start(
            QString::fromUtf8(KESTRELO_BINARY_DIR "/src/kestrelo-cli"),
            {u"--home"_s, fromPath(demo.home), u"collect"_s, u"--shop"_s, QString::fromStdString(shop.address())});
        // The program must have ended before the window opens the same home, so that list.txt is
        // complete when it is loaded.
        QVERIFY(cli.waitForFinished(120000));
        QCOMPARE(cli.exitCode(), 0);
        const std::vector<ItemRow> collected = ListFiles::parseListText(test::readFile(demo.home / "list.txt"));
        QCOMPARE(collected.size(), shop.itemIds.size());

        {
            // The inner block ends the window and the session before the server stops and the home
            // is deleted. Within it, started is declared last and so is destroyed first, ahead of
            // the session and dialogs it was started with.
            ScriptedDialogs dialogs;
            Session session(demo.home);
            SplashWindow splash;
            StartupOptions options;
            options.splashHoldMs = 0;
            StartedWindow started = startUp(session, dialogs, splash, options);
            QVERIFY(started.window);
            ListPanel& panel = *started.window->collectionPage()->listPanel();
            QTRY_COMPARE(panel.model()->rowCount(), static_cast<int>(collected.size()));
            // Column 3 holds the item id, so this checks the order of the rows as well as their
            // number.
            QCOMPARE(panel.model()->data(panel.model()->index(0, 3)).toString(),
                     QString::fromStdString(collected.front().itemId));
            QTRY_COMPARE(panel.countLabel()->text(), QString::number(collected.size()));

            // One more item through the address box.
            const sandbox::ItemInfo* extra = nullptr;
            for (const sandbox::ItemInfo& item : server.items()) {
                if (std::find(shop.itemIds.begin(), shop.itemIds.end(), item.id) == shop.itemIds.end()) {
                    extra = &item;
                    break;
                }
            }
            QVERIFY(extra);
            started.window->selectTitleCommand(2);  // "单品"
            CollectionPage& page = *started.window->collectionPage();
            page.addressBox()->setText(QString::fromStdString(server.itemAddress(extra->id)));
            // QLineEdit::setText does not emit textEdited as typing does, so the test hands the
            // address to the intake itself as well as to the box.
            session.intake().setAddressText(server.itemAddress(extra->id));
            QTest::mouseClick(page.addButton(), Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(panel.model()->rowCount(), static_cast<int>(collected.size()) + 1, 20000);

            // A copy taken before exit, since the saved file is to be compared with what the
            // window held at that moment.
            const std::vector<ItemRow> shown = session.list().rows();
            started.window->exitProgram();
            const std::vector<ItemRow> saved = ListFiles::parseListText(test::readFile(demo.home / "list.txt"));
            // Compares whole rows, not just ids, so a name, price or address changed by writing
            // and reading back would fail here.
            QVERIFY(saved == shown);
            QCOMPARE(saved.back().itemId, extra->id);
            // Only the address was entered, so the title in the file shows that the item's data
            // was looked up before the row was added.
            QCOMPARE(saved.back().name, extra->title);
        }
        server.stop();
        std::error_code ec;
        // With an error code passed, a folder that cannot be removed does not throw and does not
        // fail the test.
        fs::remove_all(demo.home, ec);
    }
};

// Supplies main, with the QApplication that the windows need. The moc file is included below
// because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(ListFileTest)
#include "list_file_test.moc"
