// kestrelo [--home DIR] | --demo | --version | --help
#include <QApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

#include <malloc.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/home_folder.h"
#include "gui/dialogs.h"
#include "gui/gbk_text.h"
#include "gui/gui_resources.h"
#include "gui/main_window.h"
#include "gui/splash_window.h"
#include "gui/startup.h"
#include "gui/title_area.h"
#include "gui/tray.h"
#include "kestrelo_version.h"
#include "sandbox/demo_home.h"
#include "sandbox/sandbox.h"
#include "shell/session.h"

using namespace Qt::StringLiterals;

namespace {

const char kUsage[] =
    "Usage: kestrelo [--home DIR]\n"
    "       kestrelo --demo\n"
    "       kestrelo --version\n"
    "\n"
    "Opens the Kestrelo window.\n"
    "  --home DIR  the folder holding options/options.ini, options/credentials and the list\n"
    "              (default: KESTRELO_HOME, else the program's folder or ~/.local/share/kestrelo)\n"
    "  --demo      a fresh temporary home wired to a substitute marketplace on loopback\n"
    "  --version   prints the version\n"
    "Exit status: 0 after \"退出程序\", 1 when the credentials could not be loaded, 2 wrong usage.\n";

// The demo's temporary home goes when the program ends, however main
// returns.
class DemoHomeRemoval {
public:
    ~DemoHomeRemoval()
    {
        if (!home_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(home_, ignored);
        }
    }
    void set(std::filesystem::path home) { home_ = std::move(home); }

private:
    std::filesystem::path home_;
};

bool flagSet(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value && std::strcmp(value, "0") != 0;
}

// All threads of the program share the first processor it may run on.
void bindToFirstProcessor()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            return;
        }
    }
}

long residentKilobytes()
{
    long kb = -1;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) {
                break;
            }
        }
        std::fclose(status);
    }
    return kb;
}

void loadTranslations(QApplication& app)
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const QString& name : {u"qtbase_zh_CN"_s, u"qt_zh_CN"_s}) {
        auto* translator = new QTranslator(&app);
        if (translator->load(name, folder)) {
            QApplication::installTranslator(translator);
        } else {
            delete translator;
        }
    }
}

struct Arguments {
    std::string homeOption;
    bool demo = false;
};

// Reads the command line; the exit status when the program ends here
// (--version, --help, an unknown option).
std::optional<int> readArguments(int argc, char** argv, Arguments& arguments)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--version") {
            std::printf("kestrelo %s\n", KESTRELO_VERSION);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--demo") {
            arguments.demo = true;
        } else if (arg == "--home" && i + 1 < argc) {
            arguments.homeOption = argv[++i];
        } else if (arg.rfind("-", 0) == 0 && arg.rfind("-platform", 0) != 0 && arg.rfind("-style", 0) != 0) {
            std::fprintf(stderr, "kestrelo: unknown option %s\n\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }
    return std::nullopt;
}

// Names, locale, translations, style sheet and icon of the application.
void setUpApplication(QApplication& app)
{
    QApplication::setApplicationName(u"kestrelo"_s);
    QApplication::setApplicationDisplayName(u"Kestrelo"_s);
    QApplication::setQuitOnLastWindowClosed(false);
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    loadTranslations(app);
    kestrelo::gui::initGuiResources();
    QFile style(u":/style/kestrelo.qss"_s);
    if (style.open(QIODevice::ReadOnly)) {
        app.setStyleSheet(QString::fromUtf8(style.readAll()));
    }
    QApplication::setWindowIcon(QIcon(u":/icons/app.svg"_s));
    kestrelo::gui::installTitleAreaAccessibility();
}

// The home the window works in, with the sample addresses the demo offers.
struct WindowHome {
    std::filesystem::path home;
    std::vector<std::string> samples;
};

// A fresh temporary home wired to the sandbox, which server then owns; the
// home is removed when the program ends. False, having said why, when the
// demo cannot be set up.
bool prepareDemo(std::unique_ptr<kestrelo::sandbox::Sandbox>& server, DemoHomeRemoval& demoHomeRemoval,
                 WindowHome& windowHome)
{
    server = std::make_unique<kestrelo::sandbox::Sandbox>();
    if (!server->start()) {
        std::fputs("kestrelo --demo: the sandbox could not open a loopback port\n", stderr);
        return false;
    }
    kestrelo::sandbox::DemoHome prepared = kestrelo::sandbox::prepareDemoHome(*server);
    if (!prepared.ok) {
        std::fprintf(stderr, "kestrelo --demo: %s\n", prepared.error.c_str());
        return false;
    }
    windowHome.home = prepared.home;
    demoHomeRemoval.set(windowHome.home);
    windowHome.samples = prepared.sampleAddresses;
    std::printf("Sandbox on http://%s/, home %s\n", server->host().c_str(), windowHome.home.c_str());
    for (const std::string& sample : windowHome.samples) {
        std::printf("  %s\n", sample.c_str());
    }
    std::fflush(stdout);
    return true;
}

// The user's home folder as --home, the environment or the program's place
// name it. False, having said why in a box, when there is none to use.
bool findUserHome(const std::string& homeOption, const char* argv0, kestrelo::gui::WidgetDialogs& dialogs,
                  WindowHome& windowHome)
{
    const kestrelo::HomeFolder resolved = kestrelo::resolveHomeFolder(homeOption, argv0);
    if (!resolved.ok()) {
        dialogs.message(nullptr, u"提示"_s, u"无法使用程序的主目录。"_s, QMessageBox::Critical,
                        kestrelo::gui::fromGbk(resolved.reason));
        return false;
    }
    windowHome.home = resolved.path;
    return true;
}

// The heap trim every 3 s and, for the start-up benchmark, the probe that
// says when the window is up, then how much memory the idle program holds
// once its heap has been trimmed, and ends the program.
void startHousekeeping(QApplication& app, QTimer& trim)
{
    if (!flagSet("KESTRELO_NO_TRIM")) {
        QObject::connect(&trim, &QTimer::timeout, &app, [] { malloc_trim(0); });
        trim.start(3000);
    }
    if (flagSet("KESTRELO_STARTUP_PROBE")) {
        QTimer::singleShot(0, &app, [] {
            std::printf("shown\n");
            std::fflush(stdout);
        });
        QTimer::singleShot(3500, &app, [] {
            std::printf("rss-kb %ld\n", residentKilobytes());
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Arguments arguments;
    if (const std::optional<int> status = readArguments(argc, argv, arguments)) {
        return *status;
    }
    if (!flagSet("KESTRELO_NO_AFFINITY")) {
        bindToFirstProcessor();
    }

    QApplication app(argc, argv);
    setUpApplication(app);

    DemoHomeRemoval demoHomeRemoval;
    std::unique_ptr<kestrelo::sandbox::Sandbox> server;
    kestrelo::gui::WidgetDialogs dialogs;
    WindowHome windowHome;
    const bool homeReady = arguments.demo ? prepareDemo(server, demoHomeRemoval, windowHome)
                                          : findUserHome(arguments.homeOption, argv[0], dialogs, windowHome);
    if (!homeReady) {
        return 1;
    }
    kestrelo::Session session(windowHome.home);
    session.setSampleAddresses(windowHome.samples);
    kestrelo::gui::SplashWindow splash;
    kestrelo::gui::StartupOptions options;
    options.demo = arguments.demo;
    kestrelo::gui::StartedWindow started = kestrelo::gui::startUp(session, dialogs, splash, options);
    if (!started.window) {
        return 1;
    }
    // exit, not quit: quit would ask the windows to close, and closing asks
    // the user again.
    QObject::connect(
        started.window.get(), &kestrelo::gui::MainWindow::programEnding, &app, [] { QCoreApplication::exit(0); },
        Qt::QueuedConnection);

    QTimer trim;
    startHousekeeping(app, trim);
    const int status = QApplication::exec();
    started.window.reset();
    session.shutdown();
    return status;
}
