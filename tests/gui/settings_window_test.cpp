// The window's settings and start-up under the offscreen platform: the
// number boxes of "配置", "设置预定信息" at start-up, the tray menu, the
// focus after "添加到列表", crawl progress and cancel, the version and the
// demo's temporary home.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "common/test_files.h"
#include "gui/collection_page.h"
#include "gui/configuration_page.h"
#include "gui/crawl_status.h"
#include "gui/credentials_dialog.h"
#include "gui/gbk_text.h"
#include "gui/gui_resources.h"
#include "gui/item_list_model.h"
#include "gui/list_panel.h"
#include "gui/log_view.h"
#include "gui/main_window.h"
#include "gui/splash_window.h"
#include "gui/startup.h"
#include "gui/tray.h"
#include "gui_fixture.h"
#include "intake/link_intake.h"
#include "kestrelo_version.h"
#include "sandbox/demo_home.h"
#include "sandbox/sandbox.h"
#include "shell/session.h"
#include "support/gbk.h"

using namespace Qt::StringLiterals;
using namespace kestrelo;
using namespace kestrelo::gui;
using kestrelo::test::ScriptedDialogs;
using kestrelo::test::TempHome;
namespace fs = std::filesystem;

namespace {

// Start-up over a home folder; the credentials are written first when given.
struct Window {
    // Only writes the files; start() reads them later, so a test can still change a file's mode or
    // script the dialog answers in between. An empty string writes no file at all, which is how a
    // test gets a home without credentials.
    explicit Window(const std::string& name, const std::string& credentials = "key01 secret01\n",
                    const std::string& settings = {})
        : home(name)
    {
        if (!credentials.empty()) {
            home.writeCredentials(credentials);
        }
        if (!settings.empty()) {
            home.writeSettings(settings);
        }
    }
    // Builds a new Session over the home and runs start-up. False means that start-up gave no
    // window; window() and page() dereference that pointer, so a test calls them only after true.
    bool start()
    {
        session = std::make_unique<Session>(home.path());
        StartupOptions options;
        options.splashHoldMs = 0;
        started = startUp(*session, dialogs, splash, options);
        return started.window != nullptr;
    }
    MainWindow& window() { return *started.window; }
    ConfigurationPageView& page() { return *window().configurationPage(); }
    fs::path credentialsFile() const { return home.path() / "options" / "credentials"; }

    // Members are destroyed in reverse order: the started window first, then the splash, the
    // session, the dialogs and the home folder last. The window is started over the session and
    // the dialogs, so it has to stay below them.
    TempHome home;
    ScriptedDialogs dialogs;
    std::unique_ptr<Session> session;
    SplashWindow splash;
    StartedWindow started;
};

// Gives the permission bits of a file. The mask drops the file type, so a regular file with
// st_mode 0100600 gives 0600 and compares directly. A file that cannot be examined gives 0, which
// no check here expects.
unsigned modeOf(const fs::path& file)
{
    // The word "struct" is needed: the function stat() hides the type of the same name.
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

}  // namespace

// Qt Test runs the private slots as tests in the order declared, and a slot with a "_data" partner
// once for each row. The class has no data members, so a test gets its state from its own locals
// and can be run alone.
class SettingsWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { initGuiResources(); }

    // Every row: the boxes as typed, and whether "保存配置" may write them.
    void numberBoxes_data()
    {
        // QFETCH finds a column by its name and type, so a change here has to be made in
        // numberBoxes() too.
        QTest::addColumn<bool>("priceAdjust");
        QTest::addColumn<QString>("percent");
        QTest::addColumn<QString>("decimals");
        QTest::addColumn<bool>("uniformStock");
        QTest::addColumn<QString>("stock");
        QTest::addColumn<QString>("refusedBox");  // accessible name of the box named, empty: saved
        // A stock of "0" is valid, while the "zero percent" row shows that a percentage of "0" is
        // not.
        QTest::newRow("all valid") << true << u"95.5"_s << u"2"_s << true << u"0"_s << QString();
        QTest::newRow("empty and not ticked") << false << QString() << QString() << false << QString() << QString();
        QTest::newRow("ticked, empty percentage")
            << true << QString() << u"0"_s << false << QString() << u"价格调整百分比"_s;
        QTest::newRow("zero percent") << true << u"0"_s << u"0"_s << false << QString() << u"价格调整百分比"_s;
        QTest::newRow("point without digits") << true << u"5."_s << u"0"_s << false << QString() << u"价格调整百分比"_s;
        // The percentage is valid in this row, so the decimals are the only box left to refuse.
        QTest::newRow("five decimals") << true << u"120"_s << u"5"_s << false << QString() << u"保留小数位"_s;
        QTest::newRow("ticked, empty decimals: no rounding")
            << true << u"120"_s << QString() << false << QString() << QString();
        // The stock rows leave the price unticked, so its empty boxes cannot be the ones refused.
        QTest::newRow("ticked, empty stock")
            << false << QString() << QString() << true << QString() << u"统一库存数量"_s;
        QTest::newRow("stock too large") << false << QString() << QString() << true << u"1000000000"_s
                                         << u"统一库存数量"_s;
    }
    void numberBoxes()
    {
        QFETCH(bool, priceAdjust);
        QFETCH(QString, percent);
        QFETCH(QString, decimals);
        QFETCH(bool, uniformStock);
        QFETCH(QString, stock);
        QFETCH(QString, refusedBox);
        // The stored 110 is the valid percentage that the session must keep when a row's
        // percentage is refused. "fall" has to be a choice the page knows, because save() stops
        // with another message when it is not.
        Window w("numbers", "key01 secret01\n", "[DL_PIC]\r\nfall=3\r\n[PR_INFO]\r\nprice=110\r\n");
        QVERIFY(w.start());
        ConfigurationPageView& page = w.page();
        // setText() does not run a line edit's validator, so texts such as "5." or an empty string
        // get in whatever the keyboard would allow.
        page.priceAdjustBox()->setChecked(priceAdjust);
        page.percentBox()->setText(percent);
        page.decimalsBox()->setText(decimals);
        page.stockBox()->setChecked(uniformStock);
        page.stockValueBox()->setText(stock);
        // The label follows the edits, before any save. isHidden() is used because start-up shows
        // another page: isVisible() would be false here even for a label that is not hidden.
        QCOMPARE(page.numberProblemLabel()->isHidden(), refusedBox.isEmpty());
        const std::string before = test::readFile(w.session->settingsFile());
        page.save();
        // Exactly one message: start-up had nothing to say about these settings, and save()
        // answers once whether it writes or refuses.
        QCOMPARE(w.dialogs.messages.size(), std::size_t(1));
        const test::ShownMessage& shown = w.dialogs.messages.back();
        if (refusedBox.isEmpty()) {
            QCOMPARE(shown.text, u"已经保存！"_s);
            const std::string file = gbkToUtf8(test::readFile(w.session->settingsFile()));
            // The line end is part of the search so that the whole value is compared. With an
            // empty percentage it looks for "price=\r\n", which the old "price=110" does not
            // match.
            QVERIFY(file.find("price=" + percent.toStdString() + "\r\n") != std::string::npos);
            QVERIFY(file.find("num=" + stock.toStdString() + "\r\n") != std::string::npos);
        } else {
            QCOMPARE(shown.icon, QMessageBox::Warning);
            QVERIFY2(shown.text.contains(u"配置没有保存"_s), qPrintable(shown.text));
            QCOMPARE(test::readFile(w.session->settingsFile()), before);  // not a byte written
            // Without an active window there is no focus widget, and that is accepted. If there is
            // one, it must be the refused box.
            QVERIFY(QApplication::focusWidget() == nullptr ||
                    QApplication::focusWidget()->accessibleName() == refusedBox);
            QWidget* named = refusedBox == u"价格调整百分比"_s ? static_cast<QWidget*>(page.percentBox())
                             : refusedBox == u"保留小数位"_s   ? page.decimalsBox()
                                                               : page.stockValueBox();
            // A property that was never set reads as false, so a misspelt name here would fail the
            // test and not slip through.
            QVERIFY(named->property("invalid").toBool());
            // The run goes on with the last valid value meanwhile.
            const GenerationSettings& live = w.session->settings();
            if (named == page.percentBox()) {
                // 110 comes from the settings file; neither "", "0" nor "5." may replace it.
                QCOMPARE(live.pricePercent(), std::string("110"));
            } else if (named == page.decimalsBox()) {
                // Passes when rounding to the refused "5" cannot happen: either the adjustment is
                // not live, or the session holds other decimals.
                QVERIFY(!live.priceAdjust() || live.priceDecimals() != decimals.toStdString());
            } else {
                // The same rule for the stock: the tick may be live, but not together with the
                // refused text.
                QVERIFY(!live.uniformStock() || live.stockValue() != stock.toStdString());
            }
        }
    }

    // Letters, signs and exponents cannot be typed into the number boxes.
    void numberBoxesTakeDigitsOnly()
    {
        Window w("digits");
        QVERIFY(w.start());
        ConfigurationPageView& page = w.page();
        for (QLineEdit* box : {page.percentBox(), page.decimalsBox(), page.stockValueBox()}) {
            box->clear();
            // Of these characters only 1 and 9 remain. The decimals box takes "19" as well,
            // although numberBoxes() shows "5" refused there: typing filters characters, and the
            // range is judged separately.
            QTest::keyClicks(box, u"-1e9abc+ %"_s);
            QCOMPARE(box->text(), u"19"_s);
            QVERIFY(!box->accessibleName().isEmpty());
        }
        page.percentBox()->clear();
        // The second point is dropped but the digit after it is kept, so "12.5.6" becomes "12.56".
        QTest::keyClicks(page.percentBox(), u"12.5.6"_s);
        QCOMPARE(page.percentBox()->text(), u"12.56"_s);
    }

    void taobaoOnlyFollowsDownloadPictures()
    {
        Window w("taobaoonly", "key01 secret01\n", "[DL_PIC]\r\ndownload=假\r\ntaobao_only=真\r\n");
        QVERIFY(w.start());
        ConfigurationPageView& page = w.page();
        // The first check covers the state set while the settings are loaded; the ones below cover
        // the change in both directions while the page is open.
        QVERIFY(!page.taobaoOnlyBox()->isEnabled());
        page.downloadBox()->setChecked(true);
        QVERIFY(page.taobaoOnlyBox()->isEnabled());
        page.downloadBox()->setChecked(false);
        QVERIFY(!page.taobaoOnlyBox()->isEnabled());
    }

    // The box says the Part's text first and the reason as its main text;
    // "设置预定信息…" writes the file (0600) through the dialog and start-up
    // goes on; cancelling the dialog asks again; "退出" ends start-up.
    void credentialsAtStartUp_data()
    {
        QTest::addColumn<QString>("existing");  // "<none>": no file
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << u"<none>"_s << 0 << u"不存在"_s;
        QTest::newRow("too widely readable") << u"key9 old\n"_s << 0644 << u"权限过宽"_s;
        // The mode is right in this row, so the permissions cannot be the reason given.
        QTest::newRow("key without secret") << u"lonely\n"_s << 0600 << u"格式错误"_s;
    }
    void credentialsAtStartUp()
    {
        QFETCH(QString, existing);
        QFETCH(int, mode);
        QFETCH(QString, reason);
        Window w("credentials", existing == u"<none>"_s ? std::string() : existing.toStdString());
        // chmod() sets the exact bits whatever the umask is. It has to run after the constructor
        // has written the file and before start() reads it.
        if (existing != u"<none>"_s) {
            ::chmod(w.credentialsFile().c_str(), static_cast<mode_t>(mode));
        }
        // First "设置预定信息…" and a cancelled dialog, then again and a
        // dialog filled in by typing one credential and pasting two.
        w.dialogs.setupAnswers = {true, true};
        int dialogs = 0;
        // Stands in for running the dialog: it presses the buttons from code, with no event loop,
        // and returns whether the dialog was accepted. Start-up takes false as "ask again" and
        // true as "go on".
        w.dialogs.credentialsSetup = [&](QWidget* parent, const fs::path& file) {
            CredentialsDialog dialog(file, parent);
            if (++dialogs == 1) {
                dialog.cancelButton()->click();
                return dialog.result() == QDialog::Accepted;
            }
            // QCOMPARE and QVERIFY leave with a plain "return;", which does not compile in a
            // lambda that returns bool, so each check sits in a small lambda of its own. A failed
            // check is recorded, but the handler runs on.
            [&] { QCOMPARE(dialog.secretBox()->echoMode(), QLineEdit::Password); }();
            dialog.showSecretBox()->setChecked(true);
            [&] { QCOMPARE(dialog.secretBox()->echoMode(), QLineEdit::Normal); }();
            dialog.showSecretBox()->setChecked(false);
            dialog.keyBox()->setText(u"21000001"_s);
            dialog.secretBox()->setText(u"0123456789abcdef"_s);
            dialog.addButton()->click();
            // The comment and the blank line are skipped, and several spaces or a tab separate the
            // fields. Two credentials come from the paste, which makes three with the typed one.
            [&] { QVERIFY(dialog.addLines(u"# pasted\r\n30000099   proxy-secret\r\n\r\n40000088\tthird\r\n"_s)); }();
            [&] { QCOMPARE(dialog.list()->count(), 3); }();
            // The list shows keys, never secrets.
            for (int i = 0; i < dialog.list()->count(); ++i) {
                [&] { QVERIFY(!dialog.list()->item(i)->text().contains(u"secret"_s)); }();
            }
            dialog.saveButton()->click();
            return dialog.result() == QDialog::Accepted;
        };
        QVERIFY(w.start());
        // Each "true" answer opened one dialog: the first was cancelled and led to the second
        // question, the second was saved and ended the asking.
        QCOMPARE(dialogs, 2);
        QCOMPARE(w.dialogs.questions.size(), std::size_t(2));
        const test::ShownMessage& box = w.dialogs.questions.front();
        QCOMPARE(box.title, u"提示"_s);
        QCOMPARE(box.text, u"预定信息 加载失败，请重新启动--"_s);
        QVERIFY2(box.details.contains(reason), qPrintable(box.details));
        QVERIFY(box.details.contains(u"options/credentials"_s));
        QCOMPARE(modeOf(w.credentialsFile()), 0600u);
        const std::string file = test::readFile(w.credentialsFile());
        // What was pasted is written in one form: "30000099   proxy-secret\r\n" comes out with a
        // single space and a bare "\n".
        QVERIFY(file.find("21000001 0123456789abcdef\n") != std::string::npos);
        QVERIFY(file.find("30000099 proxy-secret\n") != std::string::npos);
        QVERIFY(file.find("40000088 third\n") != std::string::npos);
        // Three, not four: "key9 old" of the second row does not survive the save.
        QCOMPARE(w.session->ring().size(), 3);
        // Nothing is left beside it.
        int entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(w.home.path() / "options")) {
            ++entries;
        }
        // The one entry is the credentials file. A temporary file left by the save, or a settings
        // file written by start-up, would make it two.
        QCOMPARE(entries, 1);
    }

    void quitAtTheCredentialsBoxEndsStartUp()
    {
        Window w("quit", std::string());
        w.dialogs.setupAnswers = {false};
        QVERIFY(!w.start());
        // The single "false" is the quit answer, so the dialog is never reached and no file
        // appears.
        QCOMPARE(w.dialogs.credentialDialogs, 0);
        QVERIFY(!fs::exists(w.credentialsFile()));
    }

    // What the dialog refuses, and that a refused paste adds nothing.
    void credentialsDialogRefuses_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("problem");
        QTest::newRow("nothing at all") << QString() << QString() << QString() << u"至少"_s;
        QTest::newRow("key only") << u"k1"_s << QString() << QString() << u"请填写密钥"_s;
        // "#" begins a comment line, so a key starting with it could not be read back.
        QTest::newRow("key starts with #") << u"#k"_s << u"s"_s << QString() << u"#"_s;
        // A space separates the fields; "k1 a b" would be a line of three fields, as in the last
        // row.
        QTest::newRow("space in secret") << u"k1"_s << u"a b"_s << QString() << u"空格"_s;
        QTest::newRow("pasted line without secret") << QString() << QString() << u"k1 s1\nk2\n"_s << u"第 2 行"_s;
        QTest::newRow("pasted line with three fields") << QString() << QString() << u"k1 s1 x\n"_s << u"第 1 行"_s;
    }
    void credentialsDialogRefuses()
    {
        QFETCH(QString, key);
        QFETCH(QString, secret);
        QFETCH(QString, pasted);
        QFETCH(QString, problem);
        TempHome home("dialog");
        const fs::path file = home.path() / "options" / "credentials";
        CredentialsDialog dialog(file);
        if (!pasted.isEmpty()) {
            QVERIFY(!dialog.addLines(pasted));
            QCOMPARE(dialog.list()->count(), 0);
        } else {
            dialog.keyBox()->setText(key);
            dialog.secretBox()->setText(secret);
            QVERIFY(!dialog.saveCredentials());
        }
        // The dialog is never shown, so isVisible() would be false in any case; isHidden() tells
        // whether the label itself is hidden.
        QVERIFY(!dialog.problemLabel()->isHidden());
        QVERIFY2(dialog.problemLabel()->text().contains(problem), qPrintable(dialog.problemLabel()->text()));
        QVERIFY(!fs::exists(file));
        QVERIFY(dialog.result() != QDialog::Accepted);
    }

    // An old file of another mode is replaced whole and ends up 0600.
    void credentialsReplaceAnOldFile()
    {
        TempHome home("replace");
        const fs::path file = home.path() / "options" / "credentials";
        test::writeFile(file, "old secret-old\n");
        ::chmod(file.c_str(), 0644);
        CredentialsDialog dialog(file);
        dialog.keyBox()->setText(u"k1"_s);
        dialog.secretBox()->setText(u"s1"_s);
        // "添加" was not pressed: saving takes the credential still standing in the boxes.
        QVERIFY(dialog.saveCredentials());
        QCOMPARE(modeOf(file), 0600u);
        // The comparison covers the whole file: the heading line, the new credential and nothing
        // of the old one.
        QCOMPARE(test::readFile(file), std::string("# key secret\nk1 s1\n"));
    }

    void trayMenuAndClicks()
    {
        Window w("tray");
        QVERIFY(w.start());
        Tray& tray = *w.started.tray;
        QStringList texts;
        for (QAction* action : tray.menu()->actions()) {
            texts << (action->isSeparator() ? u"-"_s : action->text());
        }
        QCOMPARE(texts, (QStringList{u"显示主窗口"_s, u"-"_s, u"退出程序"_s}));
        w.window().hide();
        tray.showAction()->trigger();
        QVERIFY(w.window().isVisible());
        for (const auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick}) {
            w.window().hide();
            // There is no tray to click under the offscreen platform, so the icon's own signal is
            // emitted by hand.
            emit tray.icon()->activated(reason);
            QVERIFY(w.window().isVisible());
        }
        w.window().hide();
        // A context click belongs to the menu and must leave the window hidden.
        emit tray.icon()->activated(QSystemTrayIcon::Context);
        QVERIFY(!w.window().isVisible());
        // The hide() calls above have not set this flag; windowHidden() does.
        QVERIFY(!tray.stillRunningShown());
        tray.windowHidden();
        QVERIFY(tray.stillRunningShown());
    }

    void addToListKeepsTheFocusInTheAddressBox()
    {
        Window w("focus");
        QVERIFY(w.start());
        w.window().selectTitleCommand(2);
        CollectionPage& page = *w.window().collectionPage();
        // A focus widget exists only in an active window, so the test waits for that before it
        // looks at the focus.
        w.window().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w.window()));
        page.addressBox()->setFocus();
        QTest::keyClicks(page.addressBox(), u"not an address"_s);
        // The click can move the focus to the button. There is no wait before the next check, so
        // the page has to return it by the time the click is done.
        QTest::mouseClick(page.addButton(), Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(page.addressBox()));
        // A line edit that gets the focus by Tab order selects its text. No selection shows that
        // the focus did not pass through the save path box.
        QVERIFY(page.savePathBox()->selectedText().isEmpty());
        // A disabled button ignores input, so the second round has to wait until the first is
        // over.
        QTRY_VERIFY(page.addButton()->isEnabled());
        // By keyboard: Space on the button.
        page.addButton()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(page.addButton(), Qt::Key_Space);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(page.addressBox()));
        QTRY_VERIFY(page.addButton()->isEnabled());
    }

    // A shop crawl shows its progress in the status bar; "取消采集" stops
    // it and keeps the rows found.
    void crawlProgressAndCancel()
    {
        sandbox::Sandbox server;
        sandbox::SandboxOptions options;
        options.itemsPerShop = 240;  // 20 pages
        // With this delay 20 pages take about 3 s when read one after another, long enough to
        // catch the crawl in the middle.
        options.latencyMs = 150;
        QVERIFY(server.start(options));
        const sandbox::DemoHome demo = sandbox::prepareDemoHome(server);
        QVERIFY(demo.ok);
        ScriptedDialogs dialogs;
        Session session(demo.home);
        SplashWindow splash;
        StartupOptions startup;
        startup.splashHoldMs = 0;
        {
            // The inner block destroys the window before the session is shut down, the server
            // stopped and the folder removed.
            StartedWindow started = startUp(session, dialogs, splash, startup);
            QVERIFY(started.window);
            MainWindow& window = *started.window;
            CrawlStatus& status = *window.crawlStatus();
            QVERIFY(!status.shown());
            window.selectTitleCommand(4);
            session.intake().setAddressText(server.shops()[0].address());
            window.collectionPage()->addToList();
            // Two page counts are accepted because the label is polled and may move on between two
            // looks.
            QTRY_VERIFY_WITH_TIMEOUT(status.label()->text().contains(u"已读 5 / 20 页"_s) ||
                                         status.label()->text().contains(u"已读 6 / 20 页"_s),
                                     20000);
            QVERIFY(status.shown());
            QVERIFY(status.cancelButton()->isVisible() || !window.isVisible());
            QCOMPARE(status.cancelButton()->accessibleName(), u"取消采集"_s);
            status.cancelButton()->click();
            // Checked right after the click with no wait: the cancel takes effect within the call.
            QVERIFY(!session.intake().crawler().running());
            QVERIFY(!status.shown());
            const int found = session.intake().crawler().progress().itemsFound;
            // 240 items on 20 pages are 12 a page. Five pages read give at least 5 x 12 = 60, and
            // fewer than 240 shows that the crawl did not reach its end.
            QVERIFY(found >= 60 && found < 240);
            QTRY_COMPARE(window.collectionPage()->listPanel()->model()->rowCount(), found);
            QTRY_VERIFY(window.collectionPage()->logView()->toPlainText().contains(
                u"已取消采集，已找到的 %1 个宝贝留在列表中"_s.arg(found)));
            // Longer than two server delays of 150 ms, so a page still on its way would have
            // arrived by now.
            QTest::qWait(400);  // nothing more arrives
            QCOMPARE(window.collectionPage()->listPanel()->model()->rowCount(), found);
            QVERIFY(!status.shown());
        }
        session.shutdown();
        server.stop();
        // With an error code remove_all() does not throw; a folder that cannot be removed does not
        // fail the test.
        std::error_code ec;
        fs::remove_all(demo.home, ec);
    }

    // One version: --version prints the project's version, the caption
    // shows its first two parts; a demo's temporary home is gone at exit.
    void versionAndDemoHome()
    {
        QCOMPARE(MainWindow::caption(false), u"Kestrelo V"_s + QLatin1StringView(KESTRELO_CAPTION_VERSION));
        // The added point makes the caption end at a whole part: "3.26" must be followed by ".",
        // so a version "3.260" would not pass.
        QVERIFY(QStringLiteral(KESTRELO_VERSION).startsWith(QLatin1StringView(KESTRELO_CAPTION_VERSION) + u'.'));
        QProcess version;
        version.start(QStringLiteral(KESTRELO_GUI_BINARY), {u"--version"_s});
        QVERIFY(version.waitForFinished(20000));
        QCOMPARE(QString::fromUtf8(version.readAllStandardOutput()),
                 u"kestrelo "_s + QStringLiteral(KESTRELO_VERSION) + u"\n"_s);

        QProcess demo;
        // setProcessEnvironment() replaces the whole environment, so the system's one is copied
        // first and the two variables are added to it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        environment.insert(u"KESTRELO_STARTUP_PROBE"_s, u"1"_s);
        demo.setProcessEnvironment(environment);
        demo.start(QStringLiteral(KESTRELO_GUI_BINARY), {u"--demo"_s});
        QVERIFY(demo.waitForFinished(60000));
        QCOMPARE(demo.exitCode(), 0);
        const QString out = QString::fromUtf8(demo.readAllStandardOutput());
        const qsizetype at = out.indexOf(u", home "_s);
        QVERIFY2(at > 0, qPrintable(out));
        // ", home " is 7 characters long, so the path starts at "at" + 7 and runs to the line end.
        // For "x, home /tmp/a\n", "at" is 1 and the line end 14: 14 - 1 - 7 = 6 characters,
        // "/tmp/a".
        const QString home = out.mid(at + 7, out.indexOf(u'\n', at) - at - 7);
        // Guards the next check: a wrongly cut path would not exist either, and the test would
        // pass for nothing.
        QVERIFY2(home.contains(u"kestrelo-demo-"_s), qPrintable(home));
        QVERIFY2(!fs::exists(home.toStdString()), qPrintable(home));
    }
};

QTEST_MAIN(SettingsWindowTest)
#include "settings_window_test.moc"
