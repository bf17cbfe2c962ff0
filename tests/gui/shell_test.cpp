// The main window's shell under the offscreen platform: start-up, title
// commands, the address row, the save path, the configuration page, close
// and exit.
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <chrono>
#include <memory>
#include <thread>

#include "common/test_files.h"
#include "gui/collection_page.h"
#include "gui/configuration_page.h"
#include "gui/core_bridge.h"
#include "gui/exit_confirmation.h"
#include "gui/gbk_text.h"
#include "gui/gui_resources.h"
#include "gui/log_view.h"
#include "gui/main_window.h"
#include "gui/mode_banner.h"
#include "gui/splash_window.h"
#include "gui/startup.h"
#include "gui/title_area.h"
#include "gui/tray.h"
#include "gui_fixture.h"
#include "intake/link_intake.h"
#include "shell/session.h"
#include "support/gbk.h"

using namespace Qt::StringLiterals;
using namespace kestrelo;
using namespace kestrelo::gui;
using kestrelo::test::ScriptedDialogs;
using kestrelo::test::TempHome;

namespace {

// A started window over a home with one good credential.
struct Started {
    // Start-up is complete when the constructor returns. Messages shown during it are already in
    // "dialogs", and answers set by a test afterwards reach only later questions. The credential
    // is good, so window() can normally be used at once.
    explicit Started(const std::string& name, const std::string& settings = {}) : home(name)
    {
        home.writeCredentials("key01 secret01\n");
        if (!settings.empty()) {
            home.writeSettings(settings);
        }
        session = std::make_unique<Session>(home.path());
        StartupOptions options;
        options.splashHoldMs = 0;
        started = startUp(*session, dialogs, splash, options);
    }
    MainWindow& window() { return *started.window; }

    // Destroyed from the bottom up: the window goes before the session and the dialogs it was
    // started over, and the home folder goes last.
    TempHome home;
    ScriptedDialogs dialogs;
    std::unique_ptr<Session> session;
    SplashWindow splash;
    StartedWindow started;
};

}  // namespace

class ShellTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the tests. The title buttons are painted and are not widgets, so their
    // accessible interface has to be installed before a test asks for the band's children.
    void initTestCase()
    {
        initGuiResources();
        installTitleAreaAccessibility();
    }

    void startUpWithAGoodRing()
    {
        Started s("good");
        QVERIFY(s.started.window);
        QVERIFY(s.window().isVisible());
        // The splash has run to its end and has left the screen once the main window is up.
        QVERIFY(!s.splash.isVisible());
        QCOMPARE(s.splash.progress(), 100);
        QCOMPARE(s.window().windowTitle(), u"Kestrelo V3.26"_s);
        QCOMPARE(s.window().height(), 625);
        QTabWidget* pages = s.window().pages();
        QCOMPARE(pages->count(), 4);
        const QStringList tabs = {u"开始"_s, u"采集"_s, u"配置"_s, u"帮助"_s};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(pages->tabText(i), tabs[i]);
        }
        QCOMPARE(pages->currentIndex(), MainWindow::kPageStart);
        const QString path = s.window().collectionPage()->savePathBox()->text();
        const QString prefix = QString::fromStdString(s.home.path().string()) + u"/csv"_s;
        QVERIFY2(path.startsWith(prefix) && path.endsWith(u".csv"_s), qPrintable(path));
        // The default name is "csv", ten digits and ".csv" in the home folder. The prefix already
        // includes "/csv", and the 4 is the length of ".csv": a path of 34 characters with a
        // prefix of 20 leaves 34 - 20 - 4 = 10.
        const QString digits = path.mid(prefix.size(), path.size() - prefix.size() - 4);
        QCOMPARE(digits.size(), 10);
        bool number = false;
        // Ten digits can exceed the range of an int, so the check reads a long long.
        digits.toLongLong(&number);
        QVERIFY(number);
        QVERIFY(s.dialogs.messages.empty());
    }

    void startUpWithARefusedRing_data()
    {
        QTest::addColumn<QString>("credentials");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("reason");
        // The mode is not used in this row, because no file is written, nor in the last one,
        // because a folder is made instead.
        QTest::newRow("missing") << QString() << 0 << u"不存在"_s;
        QTest::newRow("too open") << u"key01 secret01\n"_s << 0644 << u"权限"_s;
        // The mode is right and the lines are allowed, so the reason can only be that there is no
        // credential among them.
        QTest::newRow("no entries") << u"# nothing here\n\n"_s << 0600 << u"没有"_s;
        QTest::newRow("a directory") << u"<dir>"_s << 0700 << u"不是普通文件"_s;
    }
    void startUpWithARefusedRing()
    {
        QFETCH(QString, credentials);
        QFETCH(int, mode);
        QFETCH(QString, reason);
        TempHome home("refused");
        if (credentials == u"<dir>"_s) {
            std::filesystem::create_directories(home.path() / "options" / "credentials");
        } else if (!credentials.isEmpty()) {
            home.writeCredentials(credentials.toStdString(), static_cast<unsigned>(mode));
        }
        // Built by hand and not with Started, whose constructor always writes a good credential.
        // No setup answer is scripted here.
        ScriptedDialogs dialogs;
        Session session(home.path());
        SplashWindow splash;
        StartupOptions options;
        options.splashHoldMs = 0;
        const StartedWindow started = startUp(session, dialogs, splash, options);
        QVERIFY(!started.window);
        // The splash still shows the failure after start-up has given up, with the same words as
        // the box.
        QCOMPARE(splash.status(), u"预定信息 加载失败，请重新启动--"_s);
        QCOMPARE(dialogs.questions.size(), std::size_t(1));
        QCOMPARE(dialogs.questions[0].title, u"提示"_s);
        QCOMPARE(dialogs.questions[0].text, u"预定信息 加载失败，请重新启动--"_s);
        QVERIFY2(dialogs.questions[0].details.contains(reason), qPrintable(dialogs.questions[0].details));
        QVERIFY(dialogs.questions[0].details.contains(u"options/credentials"_s));
        // The details name the file but not its content. The "too open" row is the one that has
        // this secret in its file.
        QVERIFY(!dialogs.questions[0].details.contains(u"secret01"_s));
        // "退出" was the answer: no dialog, and nothing was written.
        QCOMPARE(dialogs.credentialDialogs, 0);
        QVERIFY(dialogs.messages.empty());
    }

    void titleCommands_data()
    {
        // "number" counts the title commands from 1 and "page" the tabs from 0. Commands 2 to 4
        // share the collection tab and differ in address kind, banner and label. Command 7 asks to
        // exit and has no row here.
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("banner");
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("label");
        QTest::newRow("1") << 1 << QString() << 0 << int(AddressKind::None) << u"商品地址："_s;
        QTest::newRow("2") << 2 << u"【单个模式】 就是指定采集一个点宝贝 输入该宝贝地址即可进行采集 可以添加多个"_s << 1
                           << int(AddressKind::SingleItem) << u"宝贝地址："_s;
        QTest::newRow("3") << 3 << u"【列表模式】 就是仅仅采集某个店铺的一个分类 输入分类的网页地址即可进行采集"_s << 1
                           << int(AddressKind::Category) << u"列表地址："_s;
        QTest::newRow("4") << 4 << u"【店铺模式】 就是采集整个店铺的所有宝贝 只需输入店铺的首页地址即可进行采集"_s << 1
                           << int(AddressKind::Shop) << u"店铺地址："_s;
        QTest::newRow("5") << 5 << u"可以对采集的一些信息进行设置"_s << 2 << int(AddressKind::None) << u"商品地址："_s;
        QTest::newRow("6") << 6 << QString() << 3 << int(AddressKind::None) << u"商品地址："_s;
    }
    void titleCommands()
    {
        QFETCH(int, number);
        QFETCH(QString, banner);
        QFETCH(int, page);
        QFETCH(int, kind);
        QFETCH(QString, label);
        Started s("title");
        // A click in the middle of the painted button.
        TitleArea* area = s.window().titleArea();
        // The click goes to the band itself, at a point inside the painted rectangle. Rectangles
        // count from 0, so command 4 is clicked at buttonRect(3).
        QTest::mouseClick(area, Qt::LeftButton, {}, area->buttonRect(number - 1).center());
        QCOMPARE(s.window().banner()->text(), banner);
        QCOMPARE(s.window().pages()->currentIndex(), page);
        QCOMPARE(int(s.session->intake().addressKind()), kind);
        QCOMPARE(s.window().collectionPage()->addressLabel()->text(), label);
        QCOMPARE(s.dialogs.exitQuestions, 0);
    }

    void titleButtonsByKeyboardAndAccessibility()
    {
        Started s("keys");
        TitleArea* area = s.window().titleArea();
        area->setFocus(Qt::TabFocusReason);
        // The focus arrives only once the window is active, which may need a few turns of the
        // event loop.
        QTRY_VERIFY(area->hasFocus());
        QCOMPARE(area->focusedButton(), 0);
        QTest::keyClick(area, Qt::Key_Tab);  // Tab walks the painted buttons first
        QVERIFY(area->hasFocus());
        QCOMPARE(area->focusedButton(), 1);
        QTest::keyClick(area, Qt::Key_Backtab);
        QCOMPARE(area->focusedButton(), 0);
        // From button 0 three steps to the right lead to button 3. Moving alone runs no command;
        // Space presses the button.
        QTest::keyClick(area, Qt::Key_Right);
        QTest::keyClick(area, Qt::Key_Right);
        QTest::keyClick(area, Qt::Key_Right);  // "店铺采集"
        QTest::keyClick(area, Qt::Key_Space);
        QCOMPARE(s.session->intake().addressKind(), AddressKind::Shop);
        // One step back from 3 is button 2, and Return presses it just as Space does.
        QTest::keyClick(area, Qt::Key_Left);  // "列表采集"
        QTest::keyClick(area, Qt::Key_Return);
        QCOMPARE(s.session->intake().addressKind(), AddressKind::Category);
        QCOMPARE(s.window().pages()->currentIndex(), 1);
        // End goes to the last button, so the next Tab has none left to walk to.
        QTest::keyClick(area, Qt::Key_End);
        QTest::keyClick(area, Qt::Key_Tab);  // past the last button the focus leaves the band
        QVERIFY(!area->hasFocus());

        QAccessibleInterface* band = QAccessible::queryAccessibleInterface(area);
        QVERIFY(band);
        QCOMPARE(band->childCount(), 7);
        const QStringList captions = {u"开始页面"_s, u"单个采集"_s, u"列表采集"_s, u"店铺采集"_s,
                                      u"下载配置"_s, u"使用帮助"_s, u"退出系统"_s};
        for (int i = 0; i < 7; ++i) {
            QAccessibleInterface* button = band->child(i);
            QCOMPARE(button->role(), QAccessible::Button);
            QCOMPARE(button->text(QAccessible::Name), captions[i]);
            // The way back from a child to its index has to agree with child(), as assistive tools
            // use both directions.
            QCOMPARE(band->indexOfChild(button), i);
        }
        // Child 4 is command 5, the configuration. Pressing it through the accessible action has
        // to do the same as a click.
        QAccessibleActionInterface* press = band->child(4)->actionInterface();
        QVERIFY(press);
        press->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(s.window().pages()->currentIndex(), 2);
        // Button 7 asks before anything ends.
        band->child(6)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        // The question was asked once and the unscripted answer was not to exit, so the window
        // stays.
        QCOMPARE(s.dialogs.exitQuestions, 1);
        QVERIFY(s.window().isVisible());
    }

    void addressHint()
    {
        Started s("hint");
        CollectionPage* page = s.window().collectionPage();
        s.window().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&s.window()));
        s.window().selectTitleCommand(4);
        // The intake works in GBK while the widgets hold Unicode, so its text is converted before
        // it is compared.
        const QString hint = fromGbk(LinkIntake::hintText(AddressKind::Shop));
        QCOMPARE(page->addressBox()->text(), hint);
        // The hint is real text in the box, so a click has to remove it before the user types;
        // otherwise the address would be joined to it.
        QTest::mouseClick(page->addressBox(), Qt::LeftButton);
        QCOMPARE(page->addressBox()->text(), QString());
        QTest::keyClicks(page->addressBox(), u"http://shop1.taobao.com/"_s);
        // Each key reaches the intake while typing, with no need to leave the box or press a
        // button.
        QCOMPARE(fromGbk(s.session->intake().addressText()), u"http://shop1.taobao.com/"_s);
        QTRY_VERIFY(page->addressBox()->hasFocus());
        page->addressBox()->selectAll();
        QTest::keyClick(page->addressBox(), Qt::Key_Delete);
        // Emptying the box empties the intake's address too. The hint does not come back yet,
        // because the box still has the focus.
        QCOMPARE(s.session->intake().addressText(), std::string());
        page->savePathBox()->setFocus();  // the address box loses the focus while empty
        QTRY_COMPARE(page->addressBox()->text(), hint);
    }

    void savePathRules_data()
    {
        // In "box" an empty string means that the path is cleared, and "<unchanged>" that the old
        // path stays.
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("box");
        QTest::addColumn<bool>("refused");
        QTest::newRow("no dot") << u"/out/pack"_s << u"/out/pack.csv"_s << false;
        // Only the file name decides whether ".csv" is added.
        QTest::newRow("dot only in a folder") << u"/out/a.b/pack"_s << u"/out/a.b/pack.csv"_s << false;
        // The name does contain a dot, so no ".csv" is added, but nothing stands before the dot.
        // The path is refused and the box is emptied.
        QTest::newRow("name starting with a dot") << u"/out/.csv"_s << QString() << true;
        // A cancelled file dialog answers with an empty string.
        QTest::newRow("cancelled") << QString() << u"<unchanged>"_s << false;
    }
    void savePathRules()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, box);
        QFETCH(bool, refused);
        Started s("savepath");
        CollectionPage* page = s.window().collectionPage();
        // The default path carries a number of its own, so it has to be read here and cannot be
        // written into the table.
        const QString before = page->savePathBox()->text();
        s.dialogs.fileAnswers.push_back(chosen);
        QTest::mouseClick(page->changeButton(), Qt::LeftButton);
        QCOMPARE(s.dialogs.fileFilters.back(), u"逗号分隔符文件(*.csv)|csv"_s);
        QCOMPARE(page->savePathBox()->text(), box == u"<unchanged>"_s ? before : box);
        if (refused) {
            QCOMPARE(s.dialogs.messages.front().title, u"提示"_s);
            QCOMPARE(s.dialogs.messages.front().text, u"请检查文件名是否正确！"_s);
        } else if (!chosen.isEmpty()) {
            // "/out" does not exist here: the user hears of it.
            QVERIFY(s.dialogs.messages.back().text.contains(u"不存在"_s));
        } else {
            QVERIFY(s.dialogs.messages.empty());
        }
    }

    void configurationRoundTrip()
    {
        // The keys of the second and third replacement are crossed: "2" goes with "to3" and "3"
        // with "to2". So the second target box shows "b" and the third "d", and saving has to keep
        // the same crossing, or existing files would change their meaning.
        const std::string settings = utf8ToGbk(
            "[DL_PIC]\r\ndownload=假\r\ntaobao_only=真\r\nfall=1\r\n[PR_INFO]\r\np_type=真\r\nprice=120\r\n"
            "[REPLACE]\r\n1=甲\r\nto1=乙\r\n2=a\r\nto3=b\r\n3=c\r\nto2=d\r\n[SAVE]\r\ntype=4\r\n"
            "[STORE]\r\npicture_cache=假\r\n");
        Started s("config", settings);
        ConfigurationPageView* page = s.window().configurationPage();
        QVERIFY(!page->downloadBox()->isChecked());
        // The tick is kept although the box is disabled, so turning the download on again brings
        // the old choice back.
        QVERIFY(page->taobaoOnlyBox()->isChecked());
        QVERIFY(!page->taobaoOnlyBox()->isEnabled());
        // The file counts the choices from 1 and the box from 0: "fall=1" is index 0, and index 1
        // is saved as "fall=2" below.
        QCOMPARE(page->failureBox()->currentIndex(), 0);
        QCOMPARE(page->percentBox()->text(), u"120"_s);
        QCOMPARE(page->sourceBox(0)->text(), u"甲"_s);
        QCOMPARE(page->targetBox(1)->text(), u"b"_s);
        QCOMPARE(page->targetBox(2)->text(), u"d"_s);
        QVERIFY(page->fourXButton()->isChecked());
        QVERIFY(!page->pictureCacheBox()->isChecked());
        QVERIFY(!s.session->runSetup().pictureCache);

        // Edits reach the live settings at once; "只下载淘宝空间图片" follows
        // "下载描述图片".
        QTest::mouseClick(page->downloadBox(), Qt::LeftButton);
        QVERIFY(page->taobaoOnlyBox()->isEnabled());
        page->percentBox()->setText(u"90"_s);
        QCOMPARE(s.session->settings().pricePercent(), std::string("90"));
        page->targetBox(1)->setText(u"二"_s);
        page->targetBox(2)->setText(u"三"_s);
        page->fiveXButton()->setChecked(true);
        page->failureBox()->setCurrentIndex(1);
        QTest::mouseClick(page->pictureCacheBox(), Qt::LeftButton);
        QVERIFY(s.session->runSetup().pictureCache);
        // The button's state is live at once, but layout() still gives the saved format. The two
        // differ until the save, after which layout() is 5X.
        QVERIFY(!s.session->settings().fourXChecked());
        QCOMPARE(s.session->settings().layout(), PackageFormat::Layout4X);  // until saved

        QTest::mouseClick(page->saveButton(), Qt::LeftButton);
        QCOMPARE(s.dialogs.messages.back().title, u"提示"_s);
        QCOMPARE(s.dialogs.messages.back().text, u"已经保存！"_s);
        QCOMPARE(s.session->settings().layout(), PackageFormat::Layout5X);
        const std::string file = gbkToUtf8(test::readFile(s.session->settingsFile()));
        // Both targets were edited, so "to3=二" and "to2=三" show that the crossed keys are written
        // as they were read. The searched text is also the message if one is not found.
        for (const char* line :
             {"download=真", "fall=2", "price=90", "to3=二", "to2=三", "type=5", "picture_cache=真"}) {
            QVERIFY2(file.find(line) != std::string::npos, line);
        }
    }

    void settingsWithJunkABomAndALongValue()
    {
        // 20 x 1024 = 20480 characters are written, and the page gets the first 10239 of them.
        const std::string longValue(20 * 1024, '7');
        // Begins with a UTF-8 byte order mark and has control characters, a line outside any
        // section, a line without a key and a section with odd brackets. None of these may stop
        // start-up.
        const std::string settings = "\xEF\xBB\xBF" + std::string("\x01\x02 junk without a section\r\n") +
                                     "[REPLACE]\r\n1=" + longValue + "\r\n=no key\r\n[[odd]]\r\n" +
                                     "[MINE]\r\nkept=yes\r\n";
        Started s("junk", settings);
        QVERIFY(s.started.window);
        // The value is read through the settings buffer, and the user hears
        // which one did not fit before anything is saved.
        QCOMPARE(s.dialogs.messages.size(), std::size_t(1));
        QVERIFY(s.dialogs.messages[0].details.contains(u"REPLACE/1"_s));
        ConfigurationPageView* page = s.window().configurationPage();
        QCOMPARE(page->sourceBox(0)->text().size(), qsizetype(10239));
        page->save();
        QCOMPARE(s.dialogs.messages.back().text, u"已经保存！"_s);
        const std::string file = test::readFile(s.session->settingsFile());
        QVERIFY(file.find("kept=yes") != std::string::npos);  // what the page does not own stays
    }

    void ignoredServiceSettingsAreNamed()
    {
        // The value has a path and a query behind the host and port. It is not used in part: the
        // session keeps the default host, and the message names the key.
        Started s("ignored", "[SERVICE]\r\nitem_host=127.0.0.1:9/path?q=1\r\n");
        QVERIFY(s.started.window);
        QCOMPARE(s.dialogs.messages.size(), std::size_t(1));
        QCOMPARE(s.dialogs.messages[0].icon, QMessageBox::Warning);
        QVERIFY2(s.dialogs.messages[0].details.contains(u"item_host"_s), qPrintable(s.dialogs.messages[0].details));
        QCOMPARE(s.session->service().itemHost, std::string("item.taobao.com"));
    }

    void unknownFailureChoiceStopsTheSave()
    {
        Started s("fall7", "[DL_PIC]\r\nfall=7\r\n[PR_INFO]\r\nprice=5\r\n");
        ConfigurationPageView* page = s.window().configurationPage();
        // -1 is a combo box with nothing chosen. The page does not pick a default for the unknown
        // 7.
        QCOMPARE(page->failureBox()->currentIndex(), -1);
        // An edit that would otherwise be saved. That "price=5" is still in the file shows that
        // the whole save stopped, not just the one key.
        page->percentBox()->setText(u"77"_s);
        page->save();
        QCOMPARE(s.dialogs.messages.back().title, u"信息："_s);
        QCOMPARE(s.dialogs.messages.back().text, u"请设置图片下载失败处理方式"_s);
        const std::string file = test::readFile(s.session->settingsFile());
        QVERIFY(file.find("price=5") != std::string::npos);
        QVERIFY(file.find("fall=7") != std::string::npos);
    }

    void settingsThatCannotBeWrittenSaySo()
    {
        Started s("readonly");
        // A folder cannot be opened as a file by any user. A file without write permission would
        // not do for this test, because root can write it all the same.
        std::filesystem::remove_all(s.home.path() / "options" / "options.ini");
        std::filesystem::create_directories(s.home.path() / "options" / "options.ini");  // a folder in its place
        s.window().configurationPage()->save();
        QCOMPARE(s.dialogs.messages.back().icon, QMessageBox::Warning);
        QVERIFY(s.dialogs.messages.back().text != u"已经保存！"_s);
        QVERIFY(s.dialogs.messages.back().details.contains(u"options.ini"_s));
    }

    void closeWithoutATrayAsksToExit()
    {
        Started s("close");
        // The test holds only where there is no tray; with one, closing need not mean leaving the
        // program.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());  // offscreen has none
        // The spy has to be in place before close(), since the signal may be sent inside that
        // call.
        QSignalSpy ending(&s.window(), &MainWindow::programEnding);
        // Answers are used in order: the first close is declined, the second confirmed.
        s.dialogs.exitAnswers = {false, true};
        s.window().close();
        QCOMPARE(s.dialogs.exitQuestions, 1);
        QVERIFY(s.window().isVisible());  // "取 消": nothing changed
        QCOMPARE(ending.count(), 0);
        s.window().close();
        QCOMPARE(s.dialogs.exitQuestions, 2);
        // The end is announced once, for the confirmed close only.
        QCOMPARE(ending.count(), 1);
    }

    void exitThroughTheTrayMenu()
    {
        Started s("traymenu");
        QSignalSpy ending(&s.window(), &MainWindow::programEnding);
        s.dialogs.exitAnswers = {true};
        // The menu entry goes through the same question as closing the window. The tray object and
        // its menu exist even where no system tray can show them.
        s.started.tray->exitAction()->trigger();
        QCOMPARE(s.dialogs.exitQuestions, 1);
        QCOMPARE(ending.count(), 1);
        QCOMPARE(s.started.tray->menu()->title(), u"系统菜单"_s);
        QCOMPARE(s.started.tray->icon()->toolTip(), u"Kestrelo V3.26"_s);
    }

    void logPaneFollowsTheEndAndSaves()
    {
        Started s("log");
        s.window().selectTitleCommand(2);
        LogView* log = s.window().collectionPage()->logView();
        QStringList lines;
        for (int i = 0; i < 300; ++i) {
            s.session->log().append(utf8ToGbk("第 " + std::to_string(i) + " 行"));
        }
        // Lines reach the pane through the event loop, so the count is waited for. 300 blocks for
        // 300 lines also means that no empty line is left at the end.
        QTRY_COMPARE(log->blockCount(), 300);
        QScrollBar* bar = log->verticalScrollBar();
        // The view was at the end all along, so it has followed every new line.
        QCOMPARE(bar->value(), bar->maximum());
        bar->setValue(10);  // the user scrolled up: new lines do not move the view
        s.session->log().append("x");
        QTRY_COMPARE(log->blockCount(), 301);
        QCOMPARE(bar->value(), 10);
        bar->setValue(bar->maximum());
        s.session->log().append("y");
        // Back at the end, the view follows again; no other action is needed to resume.
        QTRY_COMPARE(log->blockCount(), 302);
        QCOMPARE(bar->value(), bar->maximum());

        const QString gbkFile = QString::fromStdString((s.home.path() / "log-gbk.txt").string());
        const QString utf8File = QString::fromStdString((s.home.path() / "log-utf8.txt").string());
        // The flag chooses the encoding: false writes GBK, the log's own bytes, and true writes
        // UTF-8.
        QVERIFY(log->saveLog(gbkFile, false));
        QVERIFY(log->saveLog(utf8File, true));
        const std::string gbk = test::readFile(gbkFile.toStdString());
        QCOMPARE(gbk, s.session->log().text());
        QVERIFY(gbk.find(utf8ToGbk("第 299 行") + "\r\n") != std::string::npos);
        // Converting the GBK file has to give the other one exactly, so the two saves differ in
        // encoding and in nothing else.
        QCOMPARE(test::readFile(utf8File.toStdString()), gbkToUtf8(gbk));
        // The folder does not exist, so the save fails: it returns false and also shows a warning.
        QVERIFY(!log->saveLog(QString::fromStdString((s.home.path() / "missing" / "x.txt").string()), false));
        QCOMPARE(s.dialogs.messages.back().icon, QMessageBox::Warning);
    }

    // A long log: the pane shows the latest lines the log keeps, a reader
    // scrolled up keeps the line read in view while older lines leave the
    // top, and the save gives every line of the log.
    void logPaneShowsTheLatestLinesAndSavesThemAll()
    {
        Started s("longlog");
        s.window().selectTitleCommand(2);
        LogView* log = s.window().collectionPage()->logView();
        const int kept = static_cast<int>(Session::kKeptLogLines);
        const int total = kept + 700;
        for (int i = 0; i < total; ++i) {
            s.session->log().append(utf8ToGbk("第 " + std::to_string(i) + " 行"));
        }
        QTRY_VERIFY(log->toPlainText().endsWith(QString::number(total - 1) + u" 行"_s));
        QCOMPARE(log->blockCount(), kept);
        // Only the end of the line is compared, so whatever the log may put in front of the text
        // does not matter.
        QVERIFY(log->document()->firstBlock().text().endsWith(u"第 700 行"_s));

        QScrollBar* bar = log->verticalScrollBar();
        bar->setValue(100);
        // Remembers the text and not the position, because the position is about to change.
        const QString read = log->document()->findBlockByNumber(100).text();
        for (int i = 0; i < 30; ++i) {
            s.session->log().append("more");
        }
        QTRY_VERIFY(log->toPlainText().endsWith(u"more"_s));
        QCOMPARE(log->blockCount(), kept);
        // The pane is full, so 30 new lines push 30 old ones out, and the line read moves from
        // block 100 to block 70. The bar has to move with it. Its value serves as a block number
        // because each of these short lines takes one row.
        QCOMPARE(log->document()->findBlockByNumber(bar->value()).text(), read);

        const QString file = QString::fromStdString((s.home.path() / "whole-log.txt").string());
        QVERIFY(log->saveLog(file, false));
        const std::string saved = test::readFile(file.toStdString());
        // One line end for each line ever appended, including those that the pane has dropped.
        QCOMPARE(test::count(saved, "\r\n"), static_cast<std::size_t>(s.session->log().lastSequence()));
        QVERIFY(saved.find(utf8ToGbk("第 0 行") + "\r\n") != std::string::npos);
        // text() holds the lines still kept, and the file has to end with them: nothing is missing
        // or doubled where the older lines join them.
        QVERIFY(saved.ends_with(s.session->log().text()));
    }

    void exitConfirmationButtons()
    {
        ExitConfirmation confirmation;
        QCOMPARE(confirmation.windowTitle(), u"退出程序？"_s);
        QVERIFY(confirmation.isModal());
        QVERIFY(confirmation.findChild<QLabel*>(u"exitText"_s)->text() == u"你是否确定退出程序！"_s);
        QCOMPARE(confirmation.confirmButton()->text(), u"确 定"_s);
        QCOMPARE(confirmation.cancelButton()->text(), u"取 消"_s);
        // open() shows the box and returns at once. exec() would wait in a loop of its own, and
        // the test could not click.
        confirmation.open();
        QTest::mouseClick(confirmation.confirmButton(), Qt::LeftButton);
        QCOMPARE(confirmation.result(), int(QDialog::Accepted));
        // The same box is opened a second time, so the result must come from this click and not
        // from the one before.
        confirmation.open();
        QTest::mouseClick(confirmation.cancelButton(), Qt::LeftButton);
        QCOMPARE(confirmation.result(), int(QDialog::Rejected));
        // With no note given, the label stays hidden even after the box has been opened.
        QVERIFY(confirmation.runNoteLabel()->isHidden());

        // During a run the note comes first; Enter answers "取 消".
        ExitConfirmation during(nullptr, u"正在生成数据包。"_s);
        during.open();
        QVERIFY(during.runNoteLabel()->isVisible());
        QCOMPARE(during.runNoteLabel()->text(), u"正在生成数据包。"_s);
        // Leaving during a run would cut it short, so the default button is the one that changes
        // nothing.
        QVERIFY(during.cancelButton()->isDefault());
        QTest::keyClick(&during, Qt::Key_Return);
        QCOMPARE(during.result(), int(QDialog::Rejected));
    }

    // A receiver that opens a modal box runs a nested event loop while the
    // core goes on: every event is handed on once, in order, and none is
    // lost to the drain the nested loop runs.
    void aNestedEventLoopHandsEachEventOnOnce()
    {
        TempHome home("bridge-nested");
        Session session(home.path());
        // The bridge is used alone, without a window, so what arrives here is exactly what it
        // hands on.
        CoreBridge bridge(session);
        QStringList appended;
        connect(&bridge, &CoreBridge::listChanged, this, [&](const std::vector<ListChange>& changes) {
            for (const ListChange& change : changes) {
                if (change.kind == ListChange::Append) {
                    // Column 3 holds the number that tells the rows apart: "11" and "12" from the
                    // file, "13" and "14" from appendRow().
                    appended << change.row[3];
                }
            }
        });
        int imports = 0;
        connect(&bridge, &CoreBridge::importEnded, this, [&](const Session::ListImport&) {
            // If the event came twice, the second call must not add "13" again or open another
            // loop. It is still counted, and the count is checked at the end.
            if (++imports > 1) {
                return;
            }
            // What a box's own loop sees: the core adds a row meanwhile.
            session.list().appendRow("c", "1.00", "http://127.0.0.1:9/c", "13");
            // The inner loop runs for 200 ms in the middle of handing on one event, and the bridge
            // may be called again from it.
            QEventLoop box;
            QTimer::singleShot(200, &box, &QEventLoop::quit);
            box.exec();
        });
        const std::filesystem::path file = home.path() / "rows.txt";
        QVERIFY(test::writeFile(file, "a||11||1.00||http://127.0.0.1:9/a\r\nb||12||2.00||http://127.0.0.1:9/b\r\n"));
        QVERIFY(session.importList(file));
        // The import's end is queued before the next row, with no drain
        // run in between.
        while (session.importRunning()) {
            // Sleeping keeps the event loop still. QTest::qWait() would run it and hand on the
            // import's events before "14" is added.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Now waiting in order: rows 11 and 12, the import's end, row 14. The receiver adds 13
        // while the import's end is being handled, so 13 comes after 14 and the expected order is
        // 11, 12, 14, 13.
        session.list().appendRow("d", "1.00", "http://127.0.0.1:9/d", "14");
        QTRY_COMPARE(appended.size(), 4);
        // Four rows may be there before the inner loop has ended. Waiting longer than its 200 ms
        // gives an event handed on twice the time to show up.
        QTest::qWait(300);
        QCOMPARE(imports, 1);
        QCOMPARE(appended, (QStringList{u"11"_s, u"12"_s, u"14"_s, u"13"_s}));
    }
};

QTEST_MAIN(ShellTest)
#include "shell_test.moc"
