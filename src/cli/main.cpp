// kestrelo-cli: the command-line front end.
//
//   kestrelo-cli [--home DIR] generate [--list FILE] [--out PACKAGE] [--layout 4x|5x] [--log LOGFILE]
//   kestrelo-cli [--home DIR] collect (--item|--category|--shop) ADDRESS [--list FILE] [--log LOGFILE]
//   kestrelo-cli [--home DIR] spreadsheet [--list FILE] [--open]
//   kestrelo-cli demo
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "app/package_path.h"
#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/intake_commands.h"

using namespace kestrelo;
using namespace kestrelo::cli;

namespace {

const char kUsage[] =
    "usage: kestrelo-cli [--home DIR] generate [--list FILE] [--out PACKAGE] [--layout 4x|5x] [--log LOGFILE]\n"
    "       kestrelo-cli [--home DIR] collect (--item|--category|--shop) ADDRESS [--list FILE] [--log LOGFILE]\n"
    "       kestrelo-cli [--home DIR] spreadsheet [--list FILE] [--open]\n"
    "       kestrelo-cli demo\n";

int usage(const std::string& problem) { return printUsage(kUsage, problem); }

}  // namespace

int main(int argc, char** argv)
{
    // Time-zone state is set up once here, before any thread could race to
    // set it up first.
    tzset();
    blockInterrupts();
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
        if (args[i] == "--help" || args[i] == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        break;
    }
    if (i >= args.size()) {
        return usage("no command given");
    }
    const std::string command = args[i++];
    if (command == "collect") {
        return collectCommand(args, i, home, argv[0]);
    }
    if (command == "spreadsheet") {
        return spreadsheetCommand(args, i, home, argv[0]);
    }

    if (command == "demo") {
        if (i < args.size()) {
            return usage("demo takes no arguments");
        }
        startInterruptWatch();
        const int status = runDemo();
        stopInterruptWatch();
        return status;
    }
    if (command != "generate") {
        return usage("unknown command: " + command);
    }

    GenerateOptions options;
    for (; i < args.size(); ++i) {
        std::string value;
        bool missing = false;
        if (takeOption(args, i, "--list", value, missing)) {
            if (missing || value.empty()) {
                return usage("--list needs a file");
            }
            options.list = value;
        } else if (takeOption(args, i, "--out", value, missing)) {
            if (missing || value.empty()) {
                return usage("--out needs a package path");
            }
            options.out = value;
        } else if (takeOption(args, i, "--layout", value, missing)) {
            if (value == "4x" || value == "4X") {
                options.layout = PackageFormat::Layout4X;
            } else if (value == "5x" || value == "5X") {
                options.layout = PackageFormat::Layout5X;
            } else {
                return usage("--layout takes 4x or 5x");
            }
        } else if (takeOption(args, i, "--log", value, missing)) {
            if (missing || value.empty()) {
                return usage("--log needs a file");
            }
            options.logFile = value;
        } else {
            return usage("unknown argument: " + args[i]);
        }
    }
    options.home = resolveHomeFolder(home, argv[0]);
    startInterruptWatch();
    const GenerateResult result = runGenerate(options);
    stopInterruptWatch();
    return result.exitStatus;
}
