// kestrelo-cli: the command-line front end.
//
//   kestrelo-cli [--home DIR] generate [--list FILE] [--out PACKAGE] [--layout 4x|5x] [--log LOGFILE]
//                                      [--fresh] [--no-cache] [--on-block wait|stop]
//   kestrelo-cli [--home DIR] collect (--item|--category|--shop) ADDRESS [--list FILE] [--log LOGFILE]
//                                     [--only-new]
//   kestrelo-cli [--home DIR] changes --shop ADDRESS [--report FILE] [--add new,changed] [--list FILE] [--details]
//   kestrelo-cli [--home DIR] spreadsheet [--list FILE] [--open]
//   kestrelo-cli [--home DIR] catalogue [--shop ADDRESS] [--since YYYY-MM-DD] [--csv]
//   kestrelo-cli demo
//   kestrelo-cli --version
//   kestrelo-cli [COMMAND] --help
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/intake_commands.h"
#include "kestrelo_version.h"

using namespace kestrelo;
using namespace kestrelo::cli;

namespace {

int usage(const std::string& problem) { return printUsage(kUsage, problem); }

bool isHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

int run(int argc, char** argv);

int main(int argc, char** argv)
{
    // Nothing may end the program with an uncaught exception: whatever
    // escapes a command (a file-system call on a path the system refuses,
    // memory running out) becomes a message and status 1.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrelo-cli: %s\n", e.what());
    } catch (...) {
        std::fputs("kestrelo-cli: unexpected failure\n", stderr);
    }
    return kExitNothing;
}

int run(int argc, char** argv)
{
    // Time-zone state is set up once here, before any thread could race to
    // set it up first.
    tzset();
    blockInterrupts();
    // A closed standard output (kestrelo-cli generate | head) must not end a
    // run: writes to it fail with EPIPE instead, and printing stops.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string home;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        bool missing = false;
        if (takeOption(args, i, "--home", home, missing)) {
            if (missing || home.empty()) {
                return usage("--home needs a folder");
            }
            continue;
        }
        if (isHelp(args[i])) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (args[i] == "--version") {
            std::printf("kestrelo-cli %s\n", KESTRELO_VERSION);
            return 0;
        }
        break;
    }
    if (i >= args.size()) {
        return usage("no command given");
    }
    const std::string command = args[i++];
    const char* help = commandHelp(command);
    if (!help) {
        return usage((command.rfind('-', 0) == 0 ? "unknown option: " : "unknown command: ") + command);
    }
    // "--help" anywhere after the command shows that command's help.
    for (std::size_t k = i; k < args.size(); ++k) {
        if (isHelp(args[k])) {
            std::fputs(help, stdout);
            return 0;
        }
    }
    if (command == "collect") {
        return collectCommand(args, i, home, argv[0]);
    }
    if (command == "changes") {
        return changesCommand(args, i, home, argv[0]);
    }
    if (command == "spreadsheet") {
        return spreadsheetCommand(args, i, home, argv[0]);
    }
    if (command == "catalogue") {
        return catalogueCommand(args, i, home, argv[0]);
    }

    if (command == "demo") {
        if (i < args.size()) {
            return printUsage(kUsageDemo, "demo takes no arguments");
        }
        startInterruptWatch();
        const int status = runDemo();
        stopInterruptWatch();
        return status;
    }
    GenerateOptions options;
    for (; i < args.size(); ++i) {
        std::string value;
        bool missing = false;
        if (takeOption(args, i, "--list", value, missing)) {
            if (missing || value.empty()) {
                return printUsage(kUsageGenerate, "--list needs a file");
            }
            options.list = value;
        } else if (takeOption(args, i, "--out", value, missing)) {
            if (missing || value.empty()) {
                return printUsage(kUsageGenerate, "--out needs a package path");
            }
            options.out = value;
        } else if (takeOption(args, i, "--layout", value, missing)) {
            if (value == "4x" || value == "4X") {
                options.layout = PackageFormat::Layout4X;
            } else if (value == "5x" || value == "5X") {
                options.layout = PackageFormat::Layout5X;
            } else {
                return printUsage(kUsageGenerate, "--layout takes 4x or 5x");
            }
        } else if (takeOption(args, i, "--log", value, missing)) {
            if (missing || value.empty()) {
                return printUsage(kUsageGenerate, "--log needs a file");
            }
            options.logFile = value;
        } else if (args[i] == "--fresh") {
            options.fresh = true;
        } else if (args[i] == "--no-cache") {
            options.noCache = true;
        } else if (takeOption(args, i, "--on-block", value, missing)) {
            if (value == "stop") {
                options.stopOnBlock = true;
            } else if (value == "wait") {
                options.stopOnBlock = false;
            } else {
                return printUsage(kUsageGenerate, "--on-block takes wait or stop");
            }
        } else {
            return printUsage(kUsageGenerate, "unknown argument: " + args[i]);
        }
    }
    if (!resolveHome(home, argv[0], options.home)) {
        return kExitNothing;
    }
    startInterruptWatch();
    const GenerateResult result = runGenerate(options);
    stopInterruptWatch();
    return result.exitStatus;
}
