/*
 * Parses and runs two commands: one crawls an address and appends the rows it finds to the list
 * file, the other turns the list file into a workbook and prints its path. Each parser settles
 * usage before it resolves the home folder, then starts the interrupt watch around the run. A
 * crawl touches the list's rows only in one append at its very end, so a return before that leaves
 * them alone. The interrupt handler changes with the phase: it cancels the crawl, then gives up
 * only a wait for the list, and finally does nothing.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/console_log.h"
#include "cli/help.h"
#include "cli/intake_commands.h"
#include "cli/path_checks.h"
#include "config/settings.h"
#include "intake/link_intake.h"
#include "list/item_list.h"
#include "list/list_files.h"
#include "list/list_lock.h"
#include "shell/session.h"
#include "support/gbk.h"

namespace kestrelo::cli {

namespace {

namespace fs = std::filesystem;

int usage(const char* text, const std::string& problem) { return printUsage(text, problem); }

}  // namespace

// runDemo calls this too and reads rowsAdded as well as the status, so both are set to success
// only after the append has worked.
CollectResult runCollect(const CollectOptions& options)
{
    CollectResult result;
    const fs::path listFile = options.list ? *options.list : options.home / "list.txt";
    std::vector<NamedPath> files = {{"the list file", listFile}};
    if (options.logFile) {
        files.push_back({"the log file", *options.logFile});
    }
    std::string problem = filesProblem(files);
    if (problem.empty() && options.logFile) {
        // Only the log file, just pushed last, is tested against the kept files. The list file is
        // left out because it is normally one of the home's own files.
        problem = keptFileClash({files.back()}, keptFiles(options.home, listFile));
    }
    if (!problem.empty()) {
        result.exitStatus = refuse(problem);
        return result;
    }
    // What would keep the rows from being added is said before the crawl.
    {
        // The lock object lives for this block only and is not held during the crawl, so another
        // program may edit the list meanwhile; the append at the end does its own waiting.
        const ListFileLock lock(listFile);
        std::string cannot = lock.problem().empty() ? ListFiles::listReplaceProblem(listFile) : lock.problem();
        if (!cannot.empty()) {
            std::fprintf(stderr, "kestrelo-cli: cannot add rows to the list file %s: %s; nothing was done\n",
                         listFile.string().c_str(), cannot.c_str());
            return result;
        }
    }
    // Declared before the session, whose log observer holds a reference to it: destruction runs in
    // reverse order, so the printer outlives the session.
    ConsoleLog printer;
    // The lines go to standard output and the log file as they come; the
    // log keeps none of them.
    Session session(options.home, 0);
    session.log().addObserver([&printer](const std::string& line) { printer.line(line); });
    const LoadedSettings settings = session.loadSettings();
    for (const std::string& note : settings.notes) {
        printError(note);
    }
    // Opening empties the file, so this must stay after the path checks above. Lines logged
    // earlier reach standard output only.
    if (options.logFile && !printer.openLogFile(*options.logFile)) {
        return result;
    }
    // The store remembers which shop the items came from, for the
    // catalogue, and tells which were packaged before.
    for (const std::string& line : session.openStore()) {
        printError(line);
    }
    if (options.onlyNew) {
        std::vector<ItemRow> listed;
        // The ids come from the list as it is before the crawl; rows that another program adds
        // during the crawl are not among them.
        ListFiles::readListFile(listFile, listed);
        std::vector<std::string> ids;
        ids.reserve(listed.size());
        for (const ItemRow& row : listed) {
            ids.push_back(row.itemId);
        }
        session.setOnlyNewItems(true, std::move(ids));
    }
    // Lives outside the crawl's block because the last handler and the wait for the list both
    // refer to it until the append returns.
    std::atomic<bool> interrupted{false};
    // Declared after `interrupted`, so it is destroyed first and removes the handler that refers
    // to that flag before the flag goes. It covers the return without rows as well.
    struct QuietAtTheEnd {
        ~QuietAtTheEnd()
        {
            // An empty function, not an absent one: without a handler a signal would end the
            // process with status 130 and hide the result.
            setInterruptHandler([](int) {});
        }
    } quiet;
    {
        LinkIntake& intake = session.intake();
        setInterruptHandler([&intake](int count) {
            if (count >= 2) {
                // Ends at once without running destructors, so nothing waits for the crawl; no
                // rows have been appended yet.
                std::_Exit(130);
            }
            printError("正在停止采集……（再按一次 Ctrl-C 立即退出）");
            intake.cancel();
        });
        // A crawl that pauses itself waits by itself; standard error says so.
        intake.crawler().setPauseObserver([](const std::string& why, std::chrono::milliseconds wait, bool ended) {
            if (ended) {
                printError("访问一直被限制，采集已结束：" + why + "；没有读取的页请稍后再采集");
            } else {
                // Rounded up, so 1500 ms reads as 2 seconds and a short wait never reads as 0.
                printError("访问被限制，采集已暂停：" + why + "；" +
                           std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) + " 秒后继续");
            }
        });
        intake.setAddressKind(options.kind);
        intake.addToListAndWait(options.address);
        intake.crawler().waitUntilIdle();
        // The rows found are added whole or not at all: a signal from here
        // on only gives up a wait for another editor of the list.
        setInterruptHandler([&interrupted](int) { interrupted = true; });
    }

    // A crawl cancelled by the first Ctrl-C arrives here too: the rows found by then are still
    // appended, and the status is kExitDone if that works.
    const std::vector<ItemRow> rows = session.list().rows();
    if (options.logFile) {
        printer.reportLogFileFailure(*options.logFile);
    }
    if (rows.empty()) {
        printError("没有采集到宝贝，宝贝列表文件未改变。");
        return result;
    }
    ListFiles::ListEdit edit;
    edit.wait.cancel = &interrupted;
    // The limit stays at the value ListEdit starts with; 30000 ms, for instance, would be
    // announced as 30 seconds.
    edit.wait.waiting = [&listFile, seconds = edit.wait.limit.count() / 1000] {
        printError("宝贝列表文件正被其他程序修改，等待其完成（最多 " + std::to_string(seconds) + " 秒）… " +
                   utf8ToGbk(listFile.string()));
    };
    const ListFiles::Message written = ListFiles::appendRows(rows, listFile, edit);
    printError(written.text);
    if (written.ok) {
        result.exitStatus = kExitDone;
        result.rowsAdded = static_cast<int>(rows.size());
    }
    return result;
}

int runSpreadsheet(const SpreadsheetOptions& options)
{
    const fs::path listFile = options.list ? *options.list : options.home / "list.txt";
    ItemList list;
    const ListFiles::Message read = ListFiles::importList(list, listFile);
    if (!read.ok) {
        printError(read.text + " " + utf8ToGbk(listFile.string()));
        return kExitNothing;
    }
    // `shown` decides whether the text is printed and `ok` decides the status, so a success may
    // also come with a message.
    const ListFiles::Message message = ListFiles::openInSpreadsheet(list, options.home, options.open);
    if (message.shown) {
        printError(message.text);
    }
    if (!message.ok) {
        return kExitNothing;
    }
    // Only the path goes to standard output, so a script can capture it; it keeps the file
    // system's bytes and is not converted to GBK.
    const std::string done = ListFiles::spreadsheetPath(options.home).string() + "\n";
    std::fputs(done.c_str(), stdout);
    return kExitDone;
}

int collectCommand(const std::vector<std::string>& args, std::size_t first, const std::string& homeOption,
                   const char* argv0)
{
    CollectOptions options;
    bool haveAddress = false;
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string value;
        bool missing = false;
        AddressKind kind = AddressKind::None;
        if (arg == "--item") {
            kind = AddressKind::SingleItem;
        } else if (arg == "--category") {
            kind = AddressKind::Category;
        } else if (arg == "--shop") {
            kind = AddressKind::Shop;
        }
        if (kind != AddressKind::None) {
            // Refuses a second address option even when it repeats the first, as one run crawls
            // one address.
            if (options.kind != AddressKind::None) {
                return usage(kUsageCollect, "give one of --item, --category and --shop");
            }
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return usage(kUsageCollect, arg + " needs an address");
            }
            options.kind = kind;
            // The increment steps over the address so that the loop does not read it as an option.
            options.address = utf8ToGbk(args[++i]);
            haveAddress = true;
        } else if (takeOption(args, i, "--list", value, missing)) {
            if (missing || value.empty()) {
                return usage(kUsageCollect, "--list needs a file");
            }
            options.list = value;
        } else if (takeOption(args, i, "--log", value, missing)) {
            if (missing || value.empty()) {
                return usage(kUsageCollect, "--log needs a file");
            }
            options.logFile = value;
        } else if (arg == "--only-new") {
            options.onlyNew = true;
        } else {
            return usage(kUsageCollect, "unknown argument: " + arg);
        }
    }
    if (!haveAddress) {
        return usage(kUsageCollect, "give --item, --category or --shop with an address");
    }
    // Tested after the loop, so the order in which the two options were typed does not matter.
    if (options.onlyNew && options.kind == AddressKind::SingleItem) {
        return usage(kUsageCollect, "--only-new goes with --category or --shop");
    }
    if (!resolveHome(homeOption, argv0, options.home)) {
        return kExitNothing;
    }
    // Until runCollect sets its handler, Ctrl-C ends the process with status 130.
    startInterruptWatch();
    const CollectResult result = runCollect(options);
    stopInterruptWatch();
    return result.exitStatus;
}

// No argument is required here: without --list the home's list.txt is read.
int spreadsheetCommand(const std::vector<std::string>& args, std::size_t first, const std::string& homeOption,
                       const char* argv0)
{
    SpreadsheetOptions options;
    for (std::size_t i = first; i < args.size(); ++i) {
        std::string value;
        bool missing = false;
        if (args[i] == "--open") {
            options.open = true;
        } else if (takeOption(args, i, "--list", value, missing)) {
            if (missing || value.empty()) {
                return usage(kUsageSpreadsheet, "--list needs a file");
            }
            options.list = value;
        } else {
            return usage(kUsageSpreadsheet, "unknown argument: " + args[i]);
        }
    }
    if (!resolveHome(homeOption, argv0, options.home)) {
        return kExitNothing;
    }
    // Without a handler the first Ctrl-C or SIGTERM ends the program (status
    // 130), also while the list file is a FIFO no one writes to; the
    // workbook is replaced atomically, so an older one stays whole.
    startInterruptWatch();
    const int status = runSpreadsheet(options);
    stopInterruptWatch();
    return status;
}

}  // namespace kestrelo::cli
