// The window on a real X server: closing with and without a notification
// area, and what the pages look like (never blank, Chinese captions drawn
// as glyphs, not as boxes).
#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRawFont>
#include <QScreen>
#include <QSet>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>

#include <memory>

#include "gui/gui_resources.h"
#include "gui/main_window.h"
#include "gui/splash_window.h"
#include "gui/startup.h"
#include "gui/title_area.h"
#include "gui/tray.h"
#include "gui_fixture.h"
#include "shell/session.h"

using namespace Qt::StringLiterals;
using namespace kestrelo;
using namespace kestrelo::gui;
using kestrelo::test::ScriptedDialogs;
using kestrelo::test::TempHome;

namespace {

// A glyph as the window's font draws it, cropped to its ink.
QImage glyphImage(const QFont& font, char32_t c)
{
    QImage image(64, 64, QImage::Format_Grayscale8);
    // A new QImage holds undefined pixels. Without the white fill, hasInk and the comparison with
    // the missing glyph would read leftovers.
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont f = font;
    // A fixed pixel size keeps drawings comparable and well inside the 64 pixel square, whatever
    // size the window's font has.
    f.setPixelSize(32);
    painter.setFont(f);
    painter.setPen(Qt::black);
    painter.drawText(QRect(0, 0, 64, 64), Qt::AlignCenter, QString::fromUcs4(&c, 1));
    return image;
}

// Stops at the first pixel darker than mid grey, so faint smoothing at an edge does not count as
// ink. A blank image gives false.
bool hasInk(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) < 128) {
                return true;
            }
        }
    }
    return false;
}

// Looks at every third pixel in both directions, about a ninth of the image, so the result is a
// lower bound. A page of one flat colour gives 1 and a null image gives 0.
int colourCount(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) {
            colours.insert(image.pixel(x, y));
        }
    }
    return static_cast<int>(colours.size());
}

}  // namespace

// Qt Test runs the slots in the order they are declared, and they share one window, one dialog
// script and one tray process. Each test therefore starts from the window and tray state the one
// before it left.
class WindowXvfbTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        initGuiResources();
        installTitleAreaAccessibility();
        home_ = std::make_unique<TempHome>("xvfb");
        // Written before the Session is opened on the same folder, so the file is already there
        // for the start-up.
        home_->writeCredentials("key01 secret01\n");
        session_ = std::make_unique<Session>(home_->path());
        StartupOptions options;
        options.splashHoldMs = 0;
        started_ = startUp(*session_, dialogs_, splash_, options);
        QVERIFY(started_.window);
        QVERIFY(QTest::qWaitForWindowExposed(started_.window.get()));
    }

    void cleanupTestCase()
    {
        // The window goes first, while the session and dialogs it was started with still exist.
        started_ = {};
        stopTray();
    }

    void closeHidesWhileATrayExists()
    {
        startTray();
        MainWindow& window = *started_.window;
        // The tray process needs time to claim its place on the X server, so this keeps the event
        // loop turning for up to 10 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(started_.tray->available(), 10000);
        window.close();
        QVERIFY(!window.isVisible());
        QCOMPARE(dialogs_.exitQuestions, 0);
        // A double click on the icon brings the window back at normal size.
        window.showMinimized();
        // Hidden while minimised, so merely showing the window again would not be enough: the
        // double click must also clear the minimised state.
        window.hide();
        emit started_.tray->icon()->activated(QSystemTrayIcon::DoubleClick);
        QTRY_VERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());
    }

    // The question counter is never reset. The 1 expected here relies on the test before having
    // asked nothing, and it must still be 1 after the second close, which hides without asking.
    void closeAsksOnceTheTrayIsGoneAndHidesWhenItReturns()
    {
        MainWindow& window = *started_.window;
        stopTray();
        QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        // One scripted refusal: the close is turned down and the window stays visible.
        dialogs_.exitAnswers = {false};
        window.close();
        QCOMPARE(dialogs_.exitQuestions, 1);
        QVERIFY(window.isVisible());

        startTray();
        QTRY_VERIFY_WITH_TIMEOUT(started_.tray->available(), 10000);
        window.close();
        QCOMPARE(dialogs_.exitQuestions, 1);
        QVERIFY(!window.isVisible());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    void everyPageIsDrawnWithChineseGlyphs()
    {
        MainWindow& window = *started_.window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QByteArray folder = qgetenv("KESTRELO_SCREENSHOT_DIR");
        // The title commands that open the four pages, each with its banner.
        const int commands[] = {1, 4, 5, 6};
        for (int page = 0; page < window.pages()->count(); ++page) {
            // The table is indexed by page, so page 2 is opened by command 5. A new page needs its
            // own entry here.
            window.selectTitleCommand(commands[page]);
            QCOMPARE(window.pages()->currentIndex(), page);
            QTest::qWait(150);
            // Read back from the screen, not rendered from the widget, so it shows what really
            // arrived there. The wait above gives the painting time to finish.
            const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
            QVERIFY(!shot.isNull());
            QVERIFY2(colourCount(shot) > 20, qPrintable(window.pages()->tabText(page)));
            if (!folder.isEmpty()) {
                shot.save(QString::fromLocal8Bit(folder) + u"/page"_s + QString::number(page) + u".png"_s);
            }
        }

        // Every caption character has a font that holds it, and it is drawn
        // as its own glyph, unlike a character no font holds.
        const QFont font = window.font();
        const QImage missing = glyphImage(font, U'\U0010FFFD');
        QString captions;
        for (int i = 0; i < window.titleArea()->buttonCount(); ++i) {
            captions += window.titleArea()->caption(i);
        }
        for (int i = 0; i < window.pages()->count(); ++i) {
            captions += window.pages()->tabText(i);
        }
        const QRawFont chinese = QRawFont::fromFont(font, QFontDatabase::SimplifiedChinese);
        QVERIFY2(chinese.isValid(), "no font for Simplified Chinese");
        // Split into whole code points, so a character outside the basic plane is not tested as
        // two surrogate halves. A space in a caption would fail the ink check.
        for (const char32_t c : captions.toUcs4()) {
            QVERIFY2(chinese.supportsCharacter(c), qPrintable(QString::fromUcs4(&c, 1)));
            const QImage glyph = glyphImage(font, c);
            QVERIFY2(hasInk(glyph), qPrintable(QString::fromUcs4(&c, 1)));
            QVERIFY2(glyph != missing, qPrintable(QString::fromUcs4(&c, 1)));
        }
    }

private:
    void startTray()
    {
        tray_ = std::make_unique<QProcess>();
        tray_->start(u"trayer"_s, {u"--edge"_s, u"top"_s, u"--align"_s, u"right"_s, u"--widthtype"_s, u"pixel"_s,
                                   u"--width"_s, u"120"_s, u"--height"_s, u"24"_s});
        // Proves only that the process runs, so callers still wait for the tray itself. A failure
        // here leaves this helper, not the calling test.
        QVERIFY2(tray_->waitForStarted(), "trayer (Debian package trayer) is needed");
    }
    // Does nothing when no tray was started. Waiting after the kill means the process has ended
    // before its QProcess is destroyed.
    void stopTray()
    {
        if (tray_) {
            tray_->kill();
            tray_->waitForFinished();
            tray_.reset();
        }
    }

    // Members are destroyed in reverse order, so the window in started_ goes before the session,
    // the dialogs and the home folder declared above it.
    std::unique_ptr<TempHome> home_;
    ScriptedDialogs dialogs_;
    std::unique_ptr<Session> session_;
    SplashWindow splash_;
    StartedWindow started_;
    std::unique_ptr<QProcess> tray_;
};

// Creates the QApplication before the test object, whose splash_ member is built along with it.
QTEST_MAIN(WindowXvfbTest)
#include "window_xvfb_test.moc"
