/*
 * Compares a shop with what the store recorded, prints the differences, and on request writes them
 * as a CSV and HTML report and adds rows to the list file. changesCommand turns the arguments into
 * ChangesOptions, and runChanges does the work between starting and stopping the interrupt watch.
 * Output paths, list file and store are checked before the shop is read, so that a long run does
 * not end on a problem known from the start. The report is written before the list is touched.
 */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/intake_commands.h"
#include "cli/path_checks.h"
#include "list/list_files.h"
#include "list/list_lock.h"
#include "shell/session.h"
#include "shell/shop_changes.h"
#include "store/catalogue.h"
#include "store/store.h"
#include "support/atomic_file.h"
#include "support/gbk.h"
#include "support/system_reason.h"

namespace kestrelo::cli {

namespace {

namespace fs = std::filesystem;

int usage(const std::string& problem) { return printUsage(kUsageChanges, problem); }

void printLine(const std::string& gbkText)
{
    const std::string line = gbkToUtf8(gbkText) + "\n";
    std::fputs(line.c_str(), stdout);
}

// "new,changed" -> the kinds; false for a word that names none.
bool readKinds(const std::string& text, std::vector<ChangeKind>& kinds)
{
    std::size_t start = 0;
    // "new,changed" gives the words at 0-3 and 4-11, then start is 12, past the size of 11, and
    // the loop ends. An empty word matches no kind, so "" and "new," are both refused.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(start, end - start);
        if (word == "new") {
            kinds.push_back(ChangeKind::New);
        } else if (word == "changed") {
            // One word stands for three kinds, so "new,changed" yields four entries.
            kinds.push_back(ChangeKind::PriceChanged);
            kinds.push_back(ChangeKind::StockChanged);
            kinds.push_back(ChangeKind::DetailsChanged);
        } else {
            return false;
        }
        start = end + 1;
    }
    return !kinds.empty();
}

}  // namespace

fs::path htmlReportPath(const fs::path& csvReport)
{
    fs::path html = csvReport;
    // The extension is replaced, not added: "out/may.csv" gives "out/may.html". A name without an
    // extension gains one.
    html.replace_extension(".html");
    return html;
}

int runChanges(const ChangesOptions& options)
{
    const fs::path listFile = options.list ? *options.list : options.home / "list.txt";
    // Holds just the files this run would write, so an unused list file cannot stop it.
    std::vector<NamedPath> files;
    if (options.report) {
        files.push_back({"the report", *options.report});
        files.push_back({"the HTML report", htmlReportPath(*options.report)});
    }
    if (!options.addKinds.empty()) {
        files.push_back({"the list file", listFile});
    }
    std::string problem = filesProblem(files);
    if (problem.empty() && options.report) {
        std::vector<NamedPath> kept = keptFiles(options.home, listFile);
        kept.push_back({"the store", Store::fileFor(options.home)});
        // files[0] and files[1] are the report pair because those are pushed first. The list file
        // is left out of the pair since adding rows to it is intended.
        problem = keptFileClash({files[0], files[1]}, kept);
    }
    if (!problem.empty()) {
        return refuse(problem);
    }
    if (!options.addKinds.empty()) {
        // An early test only: the lock object ends with this block, before the shop is read, so
        // another program may change the list meanwhile. appendRows therefore reports its own
        // result later.
        const ListFileLock lock(listFile);
        const std::string cannot = lock.problem().empty() ? ListFiles::listReplaceProblem(listFile) : lock.problem();
        if (!cannot.empty()) {
            std::fprintf(stderr, "kestrelo-cli: cannot add rows to the list file %s: %s; nothing was done\n",
                         listFile.string().c_str(), cannot.c_str());
            return kExitNothing;
        }
    }

    // Without a store nothing was ever packaged here to compare with; none
    // is made for this.
    std::error_code ec;
    if (!fs::exists(Store::fileFor(options.home), ec)) {
        printError("没有数据库（" + utf8ToGbk(Store::fileFor(options.home).string()) +
                   "）：这个主目录还没有生成过数据包，无从比较。");
        return kExitNothing;
    }
    Session session(options.home, 0);
    for (const std::string& line : session.openStore()) {
        printError(line);
    }
    // The lines from openStore are printed first, so the reason is already on standard error when
    // this returns.
    if (session.store() == nullptr) {
        return kExitNothing;
    }
    const LoadedSettings settings = session.loadSettings();
    for (const std::string& note : settings.notes) {
        printError(note);
    }
    // Credentials are asked for only when details are wanted; a plain comparison runs without
    // them.
    if (options.details && !loadCredentials(session)) {
        return kExitNothing;
    }

    ShopChangeSetup setup;
    setup.address = options.address;
    setup.details = options.details;
    setup.service = session.service();
    setup.store = session.store();
    // These point into session, which must outlive check. Declaring session first ensures that, as
    // locals are destroyed in reverse order.
    setup.ring = &session.ring();
    setup.pacing = &session.hostPacing();
    ShopChangeCheck check(setup);
    check.setLogObserver([](const std::string& line) { std::fputs(consoleLine(line).c_str(), stdout); });
    std::atomic<bool> interrupted{false};
    // The handlers below hold references to check and interrupted. This object is declared after
    // both and so destroyed before them, which swaps in an empty handler on every return path
    // before those references dangle.
    struct QuietAtTheEnd {
        ~QuietAtTheEnd()
        {
            setInterruptHandler([](int) {});
        }
    } quiet;
    setInterruptHandler([&check](int count) {
        if (count >= 2) {
            // 130 is the shell convention of 128 plus signal number 2 for SIGINT. _Exit leaves at
            // once, running no destructors.
            std::_Exit(130);
        }
        printError("正在停止……（再按一次 Ctrl-C 立即退出）");
        check.cancel();
    });
    const ShopChangeOutcome outcome = check.run();
    // The check has finished, so there is nothing left to cancel. From here Ctrl-C only sets the
    // flag, which the wait for the list file is given as its cancel signal.
    setInterruptHandler([&interrupted](int) { interrupted = true; });
    if (!outcome.ok) {
        printError(outcome.problem);
        return kExitNothing;
    }
    const ChangeReport& report = outcome.report;
    for (const std::string& line : changeReportSummary(report)) {
        printLine(line);
    }
    for (const ChangeRow& row : report.rows) {
        printLine(changeKindName(row.kind) + "\t" + row.itemId + "\t" + row.title + "\t" + row.oldValue + "\t" +
                  row.newValue);
    }

    if (options.report) {
        const fs::path html = htmlReportPath(*options.report);
        // Both texts are built before the first write. The CSV goes first, so if the HTML write
        // fails the new CSV is already in place.
        for (const auto& [path, bytes] :
             {std::pair{*options.report, changeReportCsv(report)}, std::pair{html, changeReportHtml(report)}}) {
            if (!replaceFileAtomically(path, bytes)) {
                // errno is saved before the message is built, because the calls in between may
                // change it.
                const int error = errno;
                printError("报告写入失败：" + utf8ToGbk(path.string()) + "：" + systemReasonText(error));
                return kExitNothing;
            }
        }
        printError("报告已写入：" + utf8ToGbk(options.report->string()) + " 和 " + utf8ToGbk(html.string()));
    }

    if (!options.addKinds.empty()) {
        const std::vector<ItemRow> rows = listRowsOf(report, options.addKinds);
        // Having nothing to add counts as success, and the list file is not opened for it.
        if (rows.empty()) {
            printError("没有要加入列表的宝贝，宝贝列表文件未改变。");
            return kExitDone;
        }
        ListFiles::ListEdit edit;
        edit.wait.cancel = &interrupted;
        // The limit's count is divided by 1000 for display, so 30000 would read as 30 seconds. The
        // number is captured by value when the lambda is made.
        edit.wait.waiting = [&listFile, seconds = edit.wait.limit.count() / 1000] {
            printError("宝贝列表文件正被其他程序修改，等待其完成（最多 " + std::to_string(seconds) + " 秒）… " +
                       utf8ToGbk(listFile.string()));
        };
        const ListFiles::Message written = ListFiles::appendRows(rows, listFile, edit);
        printError(written.text);
        if (!written.ok) {
            // A status of its own, since the comparison succeeded and any report is already
            // written; only the list was not updated.
            return kExitListKept;
        }
    }
    return kExitDone;
}

int changesCommand(const std::vector<std::string>& args, std::size_t first, const std::string& homeOption,
                   const char* argv0)
{
    ChangesOptions options;
    bool haveShop = false;
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string value;
        bool missing = false;
        if (takeOption(args, i, "--shop", value, missing)) {
            if (missing || value.empty()) {
                return usage("--shop needs a shop's address");
            }
            // Arguments arrive as UTF-8, while the address is kept as GBK like the program's other
            // texts. Paths are taken unconverted because names on disk are UTF-8.
            options.address = utf8ToGbk(value);
            haveShop = true;
        } else if (takeOption(args, i, "--report", value, missing)) {
            if (missing || value.empty()) {
                return usage("--report needs a file");
            }
            options.report = fs::path(value);
            // With ".html" both reports would get the same path and the second would replace the
            // first. An empty filename means the value ends in "/" and names no file.
            if (options.report->extension() == ".html" || options.report->filename().empty()) {
                return usage("--report names the CSV file; the HTML page goes beside it with \".html\"");
            }
        } else if (takeOption(args, i, "--add", value, missing)) {
            // readKinds refuses an empty value itself, so no separate test is needed. Kinds it
            // added before a bad word do not matter, as the command ends here.
            if (missing || !readKinds(value, options.addKinds)) {
                return usage("--add takes new, changed or new,changed");
            }
        } else if (takeOption(args, i, "--list", value, missing)) {
            if (missing || value.empty()) {
                return usage("--list needs a file");
            }
            options.list = value;
        } else if (arg == "--details") {
            options.details = true;
        } else {
            return usage("unknown argument: " + arg);
        }
    }
    if (!haveShop) {
        return usage("give --shop with a shop's address");
    }
    // haveShop only records that the option was given; this also refuses an address from which no
    // shop key can be made.
    if (shopKey(options.address).empty()) {
        return usage("--shop needs a shop's address, such as http://shop.example.com/");
    }
    if (!resolveHome(homeOption, argv0, options.home)) {
        return kExitNothing;
    }
    // The watch starts once arguments and home are settled. By the time it is stopped, runChanges
    // has already replaced the handlers that refer to its locals.
    startInterruptWatch();
    const int status = runChanges(options);
    stopInterruptWatch();
    return status;
}

}  // namespace kestrelo::cli
