// The window's figures, measured as a user meets them (run on an X server,
// bench/gui/run.sh):
//   startup  process start to the main window shown (splash included), and
//            the idle program's resident memory after its first heap trim
//   save     "保存配置" on the configuration page
//   stalls   the longest event-loop stalls while a shop crawl delivers 2,000
//            rows and 50,000 log lines arrive
//   import   importing a list file of 100,000 lines: completion and stalls
//   run      1,000 items at 20 ms latency from the window against the same
//            run through kestrelo-cli (sandbox in its own process)
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTextBlock>
#include <QTimer>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/collection_page.h"
#include "gui/configuration_page.h"
#include "gui/dialogs.h"
#include "gui/gui_resources.h"
#include "gui/item_list_model.h"
#include "gui/list_panel.h"
#include "gui/log_view.h"
#include "gui/main_window.h"
#include "gui/run_controls.h"
#include "gui/splash_window.h"
#include "gui/startup.h"
#include "gui/tray.h"
#include "intake/link_intake.h"
#include "package/generation_run.h"
#include "sandbox/demo_home.h"
#include "sandbox/sandbox.h"
#include "shell/session.h"
#include "support/gbk.h"

using namespace Qt::StringLiterals;
using namespace kestrelo;
using namespace kestrelo::gui;
namespace fs = std::filesystem;

namespace {

// Answers every box with its default and opens nothing.
class QuietDialogs : public Dialogs {
public:
    // Dropped without a window, since a modal box would wait for a user and halt the benchmark.
    void message(QWidget*, const QString&, const QString&, QMessageBox::Icon, const QString&) override {}
    QMessageBox::StandardButton question(QWidget*, const QString&, const QString&, QMessageBox::StandardButtons,
                                         QMessageBox::StandardButton answer) override
    {
        // The button the caller names as its default, so the code under test goes on as if the
        // user had pressed Enter.
        return answer;
    }
    QString saveFileName(QWidget*, const QString&, const QString&, const QString&, const QString&) override
    {
        // An empty name is what Qt's file dialogs give when the user cancels.
        return {};
    }
    QString openFileName(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
    bool confirmExit(QWidget*, const QString&) override { return false; }
    // Reports success, so the caller does not go on to handle a failed opening.
    bool openUrl(const QUrl&) override { return true; }
    bool offerCredentialsSetup(QWidget*, const QString&, const QString&, const QString&) override { return false; }
    bool setUpCredentials(QWidget*, const std::filesystem::path&) override { return false; }
};

// The process id keeps two benchmarks running at once apart, as in "kestrelo-gui-bench-save-4242".
// Leftovers under the same name are deleted first, so each scenario starts from an empty home that
// has just an options folder.
fs::path freshFolder(const std::string& name)
{
    const fs::path dir = fs::temp_directory_path() / ("kestrelo-gui-bench-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "options");
    return dir;
}

// Files are readable and writable by the owner alone unless told otherwise, which suits the
// credentials written through here. The stream is a temporary, closed before the permissions are
// set.
void writeText(const fs::path& file, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write)
{
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, perms);
}

// Takes the values by copy, so sorting leaves the caller's order alone. The index is p * size
// rounded down: 7 values at 0.5 give index 3, the middle one, and 200 values give index 100. The
// cap keeps p = 1.0 inside the vector, and an empty one gives zero.
template <typename T>
T percentile(std::vector<T> values, double p)
{
    if (values.empty()) {
        return T{};
    }
    std::sort(values.begin(), values.end());
    const std::size_t at =
        std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

// Measures how late a 4 ms timer fires: each lateness is a stall of the
// event loop.
class StallProbe {
public:
    static constexpr int kIntervalMs = 4;
    StallProbe()
    {
        timer_.setInterval(kIntervalMs);
        // Qt's default coarse timer may shift its ticks, and that shift would be counted as a
        // stall.
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            const qint64 now = clock_.nsecsElapsed();
            // The gap since the last tick less the interval, in microseconds: a tick 10 ms after
            // the previous one gives (10,000,000 - 4,000,000) / 1000 = 6000. Ticks that come early
            // count as 0.
            stalls_.push_back(std::max<qint64>(0, now - last_ - kIntervalMs * 1000000LL) / 1000);
            last_ = now;
        });
        clock_.start();
        // Zero is the moment the clock started, so the first tick is measured like the later ones.
        last_ = 0;
        timer_.start();
    }
    // A stall is recorded only by the tick that follows it, so the event loop has to run again
    // before this is called. The values are microseconds, hence the division by 1000 for
    // milliseconds.
    void report(const char* what) const
    {
        const qint64 worst = stalls_.empty() ? 0 : *std::max_element(stalls_.begin(), stalls_.end());
        std::printf("%s: longest stall %.1f ms, 99th percentile %.1f ms over %zu ticks\n", what, worst / 1000.0,
                    percentile(stalls_, 0.99) / 1000.0, stalls_.size());
    }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_;
    std::vector<qint64> stalls_;
};

// Keeps the event loop turning while it waits, so timers, StallProbe included, go on firing. The
// condition is tested before the clock, so one that already holds succeeds whatever the timeout.
// With a condition that is never true it serves as a pause that still handles events.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The window over a home: started as the program starts it (no splash hold).
struct Window {
    explicit Window(const fs::path& home) : session(home)
    {
        StartupOptions options;
        options.splashHoldMs = 0;
        // The session, dialogs and splash are declared ahead of started, so they exist when
        // startUp receives them.
        started = startUp(session, dialogs, splash, options);
    }
    ~Window()
    {
        // The window goes first, while the session it works on is still up; only then is the
        // session shut down.
        started = {};
        session.shutdown();
    }
    QuietDialogs dialogs;
    Session session;
    SplashWindow splash;
    StartedWindow started;
    CollectionPage& page() { return *started.window->collectionPage(); }
};

// Starts the real program seven times and reads two lines from its output: "shown", timed here on
// arrival, and "rss-kb" with a number. The environment variable set below is how the program is
// told to report them.
void benchStartup()
{
    const fs::path home = freshFolder("startup");
    writeText(home / "options" / "credentials", "key01 secret01\n");
    std::vector<qint64> shown;
    std::vector<long> rss;
    for (int i = 0; i < 7; ++i) {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"KESTRELO_STARTUP_PROBE"_s, u"1"_s);
        program.setProcessEnvironment(env);
        QElapsedTimer clock;
        // Started before the process is, so creating and loading it counts as start-up time.
        clock.start();
        program.start(QString::fromUtf8(KESTRELO_GUI_EXE), {u"--home"_s, QString::fromStdString(home.string())});
        qint64 shownAt = -1;
        long kb = -1;
        // The second condition handles lines already buffered when the wait fails, which happens
        // after 15 seconds of silence or when the program ends.
        while (program.waitForReadyRead(15000) || program.canReadLine()) {
            while (program.canReadLine()) {
                const QByteArray line = program.readLine().trimmed();
                if (line == "shown") {
                    shownAt = clock.elapsed();
                } else if (line.startsWith("rss-kb ")) {
                    // Skips the seven characters of "rss-kb ", so "rss-kb 85000" gives 85000.
                    kb = line.mid(7).toLong();
                }
            }
            if (kb >= 0) {
                break;
            }
        }
        program.waitForFinished(10000);
        // A run lacking either figure is left out of both lists, so the two medians cover the same
        // runs.
        if (shownAt < 0 || kb < 0) {
            std::printf("startup: run %d gave no figures\n", i);
            continue;
        }
        shown.push_back(shownAt);
        rss.push_back(kb);
    }
    if (!shown.empty()) {
        std::printf(
            "startup: main window shown after %lld ms (median of %zu, worst %lld ms; splash's 300 ms included)\n",
            static_cast<long long>(percentile(shown, 0.5)), shown.size(),
            static_cast<long long>(*std::max_element(shown.begin(), shown.end())));
        std::printf("startup: idle resident memory %.1f MB (median)\n", percentile(rss, 0.5) / 1024.0);
    }
    fs::remove_all(home);
}

// Calls the page's save directly, with no event loop between calls, so the times hold only work
// done inside save() itself.
void benchSave()
{
    const fs::path home = freshFolder("save");
    Session session(home);
    session.loadSettings();
    QuietDialogs dialogs;
    ConfigurationPageView view(session, dialogs);
    std::vector<qint64> times;
    for (int i = 0; i < 200; ++i) {
        QElapsedTimer clock;
        clock.start();
        view.save();
        // Kept in whole microseconds and printed in milliseconds: 1,850,000 ns becomes 1850, shown
        // as 1.85 ms.
        times.push_back(clock.nsecsElapsed() / 1000);
    }
    std::printf("save: \"保存配置\" median %.2f ms, worst %.2f ms over %zu saves\n", percentile(times, 0.5) / 1000.0,
                *std::max_element(times.begin(), times.end()) / 1000.0, times.size());
    fs::remove_all(home);
}

// Puts two loads on the window at once, a crawl of 2000 / 40 = 50 pages and a log fed from another
// thread, and measures how far they hold up the event loop.
void benchStalls()
{
    sandbox::Sandbox server;
    sandbox::SandboxOptions options;
    options.shopCount = 1;
    options.itemsPerShop = 2000;
    options.itemsPerPage = 40;
    server.start(options);
    const sandbox::DemoHome demo = sandbox::prepareDemoHome(server);
    Window window(demo.home);
    window.started.window->show();
    // Lets the first showing and painting of the window finish, so that their cost is not taken
    // for a stall.
    waitUntil([] { return false; }, 300);

    StallProbe probe;
    QElapsedTimer clock;
    clock.start();
    window.started.window->selectTitleCommand(4);
    // The address has to be in place before addToList, which starts the crawl from it.
    window.session.intake().setAddressText(server.shops().front().address());
    window.page().addToList();
    constexpr int kLines = 50000;
    // A run's log at a pace far above any real run: 500 lines every 10 ms.
    std::thread writer([&] {
        // The pause comes before each block of 500, thus 100 times, so the writing lasts at least
        // a second and overlaps the crawl.
        for (int i = 0; i < kLines; ++i) {
            if (i % 500 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // The conversion to GBK runs on the writer's thread and so does not hold up the event
            // loop.
            window.session.log().append(utf8ToGbk("线程：3  第：" + std::to_string(i) + "/50000 个宝贝 下载完成！"));
        }
    });
    LogView* log = window.page().logView();
    // Must match the writer's wording: the last index is 49999, so the text looked for is
    // "第：49999/50000".
    ItemListModel* model = window.page().listPanel()->model();
    // The pane shows the latest lines the log keeps: done when the last one is there.
    const QString lastLine = QStringLiteral("第：%1/50000").arg(kLines - 1);
    const bool done = waitUntil(
        [&] { return model->rowCount() >= 2000 && log->document()->lastBlock().text().contains(lastLine); }, 120000);
    // Needed after a timeout as well: the thread uses the window by reference, and destroying a
    // thread that is still joinable ends the program.
    writer.join();
    // The block count is what the pane holds at the end, which can be below 50,000 as it shows
    // only the latest lines.
    std::printf("stalls: %d rows and %d log lines shown in %lld ms%s\n", model->rowCount(), log->blockCount(),
                static_cast<long long>(clock.elapsed()), done ? "" : " (timed out)");
    probe.report("stalls");
    // Ends the session's work before its home folder is deleted beneath it.
    window.session.shutdown();
    fs::remove_all(demo.home);
}

void benchImport()
{
    const fs::path home = freshFolder("import");
    writeText(home / "options" / "credentials", "key01 secret01\n");
    std::string lines;
    for (int i = 0; i < 100000; ++i) {
        // Name, id, price and address, parted by "||". The offset gives each line its own
        // nine-digit id: i = 7 gives 100000007.
        lines += "宝贝名称" + std::to_string(i) + "||" + std::to_string(100000000 + i) +
                 "||35.50||http://item.taobao.com/item.htm?id=" + std::to_string(100000000 + i) + "\r\n";
    }
    writeText(home / "list.txt", utf8ToGbk(lines));
    Window window(home);
    window.started.window->show();
    window.started.window->selectTitleCommand(2);
    waitUntil([] { return false; }, 300);

    StallProbe probe;
    QElapsedTimer clock;
    clock.start();
    ListPanel* list = window.page().listPanel();
    list->importFrom(QString::fromStdString((home / "list.txt").string()));
    // Both conditions count: the import has ended and the model holds the full 100,000 rows. An
    // import that ended with fewer would run into the 60-second limit and be marked as timed out.
    const bool done = waitUntil([&] { return !list->importRunning() && list->model()->rowCount() == 100000; }, 60000);
    std::printf("import: 100000 lines in the list after %lld ms%s\n", static_cast<long long>(clock.elapsed()),
                done ? "" : " (timed out)");
    probe.report("import");
    fs::remove_all(home);
}

struct ExternalSandbox {
    QProcess process;
    std::string service;
    std::string credentials;
    // Splits the configuration the sandbox prints: lines before "# Demo credentials" go to
    // service, those after it to credentials, and "# Shops" ends the reading. It returns with the
    // process still running, as the server must outlive this call. Ten seconds of silence, or an
    // early exit, gives false.
    bool start(const QStringList& arguments)
    {
        process.start(QString::fromUtf8(KESTRELO_SANDBOX_EXE), QStringList{u"--print-config"_s} + arguments);
        bool inCredentials = false;
        while (process.waitForReadyRead(10000) || process.canReadLine()) {
            while (process.canReadLine()) {
                const std::string line = process.readLine().toStdString();
                if (line.rfind("# Shops", 0) == 0) {
                    return true;
                }
                if (line.rfind("# Demo credentials", 0) == 0) {
                    inCredentials = true;
                } else if (inCredentials) {
                    // readLine keeps the line ends, so both texts can be written to files just as
                    // they were collected.
                    credentials += line;
                } else {
                    service += line;
                }
            }
        }
        return false;
    }
    ~ExternalSandbox()
    {
        process.kill();
        // Waits for the killed process to be gone, because a QProcess should not be destroyed
        // while its program runs.
        process.waitForFinished();
    }
};

// Times the same 1000 items twice against one server, first through the command line and then
// through the window, with one home folder for both.
void benchRun()
{
    const QStringList arguments = {u"--latency"_s, u"20"_s, u"--shops"_s, u"10"_s, u"--items-per-shop"_s, u"100"_s};
    ExternalSandbox server;
    if (!server.start(arguments)) {
        std::printf("run: the sandbox did not start\n");
        return;
    }
    // The same catalogue (same seed and sizes) gives the items' ids.
    sandbox::Sandbox catalogue;
    // Has to agree with the arguments above, 10 shops of 100 items; otherwise the list would name
    // ids the external server does not have.
    sandbox::SandboxOptions options;
    options.shopCount = 10;
    options.itemsPerShop = 100;
    catalogue.start(options);
    std::vector<ItemRow> rows;
    for (const sandbox::ItemInfo& item : catalogue.items()) {
        rows.push_back({item.title, item.price, catalogue.itemAddress(item.id), item.id});
    }
    // Stopped once the rows are taken, so this second sandbox does no work during the timed runs.
    catalogue.stop();

    const fs::path home = freshFolder("run");
    writeText(home / "options" / "options.ini", server.service, fs::perms::owner_read | fs::perms::owner_write);
    writeText(home / "options" / "credentials", server.credentials);
    std::string listText;
    for (const ItemRow& row : rows) {
        // The file's order differs from that of ItemRow: here the id comes second and the address
        // last.
        listText += row.name + "||" + row.itemId + "||" + row.price + "||" + row.address + "\r\n";
    }
    writeText(home / "list.txt", listText);

    QProcess cli;
    QElapsedTimer clock;
    clock.start();
    cli.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Discarded so that output nobody reads does not pile up in this process; errors still reach
    // the terminal.
    cli.setStandardOutputFile(QProcess::nullDevice());
    cli.start(QString::fromUtf8(KESTRELO_CLI_EXE), {u"--home"_s, QString::fromStdString(home.string()), u"generate"_s,
                                                    u"--out"_s, QString::fromStdString((home / "cli.csv").string())});
    // -1 waits without a limit. The time includes the program's start-up, whereas the window's
    // clock starts only when generate() is called.
    cli.waitForFinished(-1);
    const double cliSeconds = clock.elapsed() / 1000.0;
    std::printf("run: kestrelo-cli generate, 1000 items: %.2f s (exit %d)\n", cliSeconds, cli.exitCode());

    // Any value turns the binding off, even an empty one.
    if (!qEnvironmentVariableIsSet("KESTRELO_NO_AFFINITY")) {
        // As the program binds itself at start-up.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        // 0 means the calling thread, and threads it creates later inherit the binding. Done only
        // now, it leaves the command line run and the sandbox, both started earlier, unbound.
        sched_setaffinity(0, sizeof one, &one);
    }
    Window window(home);
    window.started.window->show();
    window.session.list().replaceAll(rows);
    // A file of its own, so the window does not meet the package the command line run has just
    // written.
    window.session.packagePath().changeSavePath((home / "window.csv").string());
    waitUntil([] { return false; }, 300);
    StallProbe probe;
    clock.restart();
    window.started.window->runControls()->generate();
    // waitUntil tests before it handles events, so generate() must have taken the run out of Idle
    // by the time it returns. The limit is one hour.
    waitUntil([&] { return window.session.run().state() == RunState::Idle; }, 3600000);
    const double windowSeconds = clock.elapsed() / 1000.0;
    const RunSummary summary = window.session.run().summary();
    // Below 1 the window was faster than the command line; 80 s against 100 s prints 0.800.
    std::printf("run: the window, 1000 items: %.2f s (%d packaged), %.3f x the command line\n", windowSeconds,
                summary.successCount, windowSeconds / cliSeconds);
    probe.report("run");
    fs::remove_all(home);
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    initGuiResources();
    QStringList scenarios = QApplication::arguments().mid(1);
    if (scenarios.isEmpty()) {
        // The order matters: "run" binds this process to one processor and does not undo it, so a
        // scenario placed after it would be measured under that binding.
        scenarios = {u"startup"_s, u"save"_s, u"stalls"_s, u"import"_s, u"run"_s};
    }
    for (const QString& scenario : scenarios) {
        if (scenario == u"startup"_s) {
            benchStartup();
        } else if (scenario == u"save"_s) {
            benchSave();
        } else if (scenario == u"stalls"_s) {
            benchStalls();
        } else if (scenario == u"import"_s) {
            benchImport();
        } else if (scenario == u"run"_s) {
            benchRun();
        } else {
            std::fprintf(stderr, "unknown scenario %s\n", qPrintable(scenario));
            // Names are checked as they are reached, so scenarios listed before an unknown one
            // have already run and printed their figures.
            return 2;
        }
        // Shows the figures as each scenario ends, even when the output goes to a file or a pipe
        // and is buffered in blocks.
        std::fflush(stdout);
    }
    return 0;
}
