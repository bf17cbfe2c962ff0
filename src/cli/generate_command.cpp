#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/console_log.h"
#include "cli/path_checks.h"
#include "config/credential_ring.h"
#include "config/save_path.h"
#include "config/settings.h"
#include "list/item_list.h"
#include "list/list_files.h"
#include "list/list_lock.h"
#include "package/generation_run.h"
#include "package/run_summary.h"
#include "shell/session.h"
#include "support/gbk.h"

namespace kestrelo::cli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// After the first Ctrl-C the workers end at once; the package is written
// after this pause, in which a second Ctrl-C gives the write up.
constexpr std::chrono::milliseconds kSecondInterruptGrace(600);

// How long the end of a run waits for another process editing the list.
constexpr std::chrono::milliseconds kEditLockWait(30000);

// The progress line on standard error.
std::string progressText(const RunProgress& now, Clock::duration elapsed)
{
    const ProgressFigures f = progressFigures(now, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed));
    std::string text = "\r\033[K" + std::to_string(f.done) + "/" + std::to_string(f.total) + " items  " +
                       std::to_string(f.successes) + " packaged  " + std::to_string(f.failures) + " failed  " +
                       clockText(f.elapsedSeconds) + " elapsed";
    if (f.remainingSeconds >= 0) {
        text += "  ~" + clockText(f.remainingSeconds) + " left";
    }
    return text;
}

// The package path of the run: --out as typed, or the default save path
// under home. False, with the exit status set, when --out names no package.
// The path keeps the bytes it was given: it is converted to GBK only where
// a log line or a reference in the package shows it.
bool choosePackagePath(const GenerateOptions& options, const fs::path& home, PackagePath& packagePath,
                       GenerateResult& result)
{
    if (!options.out) {
        std::error_code ec;
        fs::path absoluteHome = fs::absolute(home, ec);
        packagePath.setPath(PackagePath::defaultSavePath(ec ? home.string() : absoluteHome.string()));
        return true;
    }
    std::error_code ec;
    fs::path typedPath = fs::absolute(*options.out, ec);
    if (ec) {
        typedPath = *options.out;
    }
    if (fs::is_directory(typedPath, ec)) {
        result.exitStatus =
            refuse("--out names an existing folder (" + *options.out + "); give the package's file name");
        return false;
    }
    const PackagePath::ChangeResult changed = packagePath.changeSavePath(typedPath.lexically_normal().string());
    if (!changed.ok) {
        result.exitStatus =
            refuse("--out " + *options.out + " has no file name before its extension; give the package's file name");
        return false;
    }
    return true;
}

// The files the run reads and writes, checked before anything is done: names
// the file system can hold, none of the files the home folder keeps, a
// package folder that can be written. False, with the exit status set when
// the command is refused, otherwise.
bool checkRunFiles(const GenerateOptions& options, const fs::path& home, const fs::path& listFile,
                   const PackagePath& packagePath, GenerateResult& result)
{
    const fs::path package = packagePath.packagePath();
    const fs::path pictureFolder = packagePath.pictureFolder();
    std::error_code ec;
    if (fs::is_directory(package, ec)) {
        result.exitStatus = refuse("the package " + package.string() + " is an existing folder");
        return false;
    }
    std::vector<NamedPath> files = {
        {"the list file", listFile}, {"the package", package}, {"the picture folder", pictureFolder}};
    if (options.logFile) {
        files.push_back({"the log file", *options.logFile});
    }
    // The longest path a picture of the run can get: a description
    // picture in a folder named after its item.
    const NamedPath longestPicture{
        "the longest picture path of the run",
        pictureFolder.string() + "/" + std::string(255, 'x') + "/" + std::string(kLongestPictureTail - 257, 'x')};
    std::string problem = filesProblem(files);
    if (problem.empty()) {
        problem = nameProblem(longestPicture);
    }
    if (problem.empty()) {
        std::vector<NamedPath> written(files.begin() + 1, files.end());
        problem = keptFileClash(written, keptFiles(home, listFile));
    }
    if (!problem.empty()) {
        result.exitStatus = refuse(problem);
        return false;
    }
    // A package that cannot be written would cost the whole run.
    const std::string folderProblem = packagePath.folderProblem();
    if (!folderProblem.empty()) {
        printError(folderProblem);
        return false;
    }
    return true;
}

// One run at a time on a list: a second one would package the same items
// again. The lock is held until the list has been rewritten. A lock that
// cannot be taken is no reason to run unlocked. False, having said why,
// when the run must not go on.
bool lockListForRun(ListFileLock& listLock, const fs::path& listFile)
{
    if (!listLock.problem().empty()) {
        std::fprintf(stderr, "kestrelo-cli: cannot lock the list file %s: %s; nothing was done\n",
                     listFile.string().c_str(), listLock.problem().c_str());
        return false;
    }
    long holder = 0;
    if (!listLock.tryLockRun(holder)) {
        const std::string other = holder > 0 ? "process " + std::to_string(holder) : "another process";
        std::fprintf(stderr, "kestrelo-cli: another generate run (%s) is using the list file %s; nothing was done\n",
                     other.c_str(), listFile.string().c_str());
        return false;
    }
    // A list with other hard links cannot be rewritten without leaving the
    // packaged rows under its other names.
    if (const std::string links = ListFiles::listLinksProblem(listFile); !links.empty()) {
        std::fprintf(stderr, "kestrelo-cli: the list file %s; nothing was done\n", links.c_str());
        return false;
    }
    return true;
}

// The settings of the home folder, with --layout over the saved layout and
// the 4.X radio state.
void loadSettings(Session& session, const std::optional<PackageFormat>& layout)
{
    const LoadedSettings loaded = session.loadSettings();
    for (const std::string& note : loaded.notes) {
        printError(note);
    }
    if (layout) {
        session.useLayout(*layout);
    }
}

// Description pictures are referred to by their absolute path in the
// package, which is GBK text. False, with the exit status set, when the
// picture folder's path cannot be written so.
bool pictureFolderFitsPackage(const FixedSettings& fixed, const fs::path& pictureFolder, GenerateResult& result)
{
    if (fixed.descPictureMode == DescPictureMode::Off) {
        return true;
    }
    std::error_code ec;
    const fs::path absoluteFolder = fs::absolute(pictureFolder, ec);
    const std::string character = characterOutsideGbk(ec ? pictureFolder.string() : absoluteFolder.string());
    if (character.empty()) {
        return true;
    }
    result.exitStatus = refuse("the picture folder " + pictureFolder.string() + " holds " + character +
                               ", which the package (GBK text) cannot hold in the references to its "
                               "description pictures; choose another package path or turn description "
                               "pictures off");
    return false;
}

// The shortest wait before a run that paused itself continues: a server
// that blocks a client wants to be left alone for a while.
constexpr std::chrono::seconds kLeastBlockWait{10};

// Hears of the run pausing itself (from a worker thread).
class SelfPauseListener : public GenerationRunObserver {
public:
    struct Pause {
        std::string why;
        std::chrono::milliseconds backoff{0};
    };
    void pausedItself(const std::string& why, std::chrono::milliseconds backoff) override
    {
        std::lock_guard lock(mutex_);
        pending_ = Pause{why, backoff};
    }
    std::optional<Pause> take()
    {
        std::lock_guard lock(mutex_);
        std::optional<Pause> pause = std::move(pending_);
        pending_.reset();
        return pause;
    }

private:
    std::mutex mutex_;
    std::optional<Pause> pending_;
};

// Shows the progress until the run has ended; the first Ctrl-C stops it
// with the finished items written. A run that paused itself is stopped
// (stopOnBlock) or continued after the host's back-off.
// `listener` is the run's observer since before its start.
void waitForRun(GenerationRun& run, SelfPauseListener& listener, ConsoleLog& console,
                const std::atomic<int>& interrupts, bool stopOnBlock)
{
    const Clock::time_point begin = Clock::now();
    bool stopIssued = false;
    std::optional<Clock::time_point> continueAt;
    while (!run.waitFor(std::chrono::milliseconds(100))) {
        if (interrupts.load() >= 1 && !stopIssued) {
            stopIssued = true;
            console.endProgress();
            printError("正在停止，写入已完成的宝贝…（再按 Ctrl-C 直接中止）");
            run.stop(StopChoice::Yes, kSecondInterruptGrace);
            continue;
        }
        if (const auto pause = listener.take(); pause && !stopIssued) {
            console.endProgress();
            if (stopOnBlock) {
                stopIssued = true;
                printError("访问被限制，生成已暂停：" + pause->why + "；正在停止，写入已完成的宝贝");
                run.stop(StopChoice::Yes);
                continue;
            }
            const auto wait = std::max<std::chrono::milliseconds>(pause->backoff, kLeastBlockWait);
            continueAt = Clock::now() + wait;
            printError("访问被限制，生成已暂停：" + pause->why + "；" +
                       std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) + " 秒后继续");
        }
        if (continueAt) {
            const auto left = *continueAt - Clock::now();
            if (left <= Clock::duration::zero()) {
                continueAt.reset();
                if (run.state() == RunState::Paused) {
                    run.pauseOrContinue();
                }
            } else {
                std::string text = progressText(run.progress(), Clock::now() - begin);
                text.insert(4, "paused by the server, continuing in " +
                                   std::to_string(std::chrono::ceil<std::chrono::seconds>(left).count()) + " s  ");
                console.progress(text);
                continue;
            }
        }
        console.progress(progressText(run.progress(), Clock::now() - begin));
    }
}

// The rows read at the start that are no longer in the list (packaged, or
// without an item id); rows added meanwhile are not among them.
std::vector<ItemRow> rowsGone(const std::vector<ItemRow>& read, std::vector<ItemRow> remaining)
{
    std::vector<ItemRow> gone;
    for (const ItemRow& row : read) {
        const auto at = std::find(remaining.begin(), remaining.end(), row);
        if (at != remaining.end()) {
            remaining.erase(at);
        } else {
            gone.push_back(row);
        }
    }
    return gone;
}

// Removes the gone rows from the list file as it is now: rows added
// meanwhile and lines that do not read as rows stay. False, having said
// why, when the file could not be rewritten.
bool rewriteList(const std::vector<ItemRow>& gone, const fs::path& listFile, ListFileLock& listLock,
                 const std::atomic<bool>& cancel)
{
    std::size_t left = 0;
    std::string rewriteProblem;
    ListFiles::ListEdit edit;
    edit.lock = &listLock;
    edit.wait.limit = kEditLockWait;
    edit.wait.cancel = &cancel;
    edit.wait.waiting = [&listFile] {
        printError("宝贝列表文件正被其他程序修改，等待其完成（最多 " + std::to_string(kEditLockWait.count() / 1000) +
                   " 秒）… " + utf8ToGbk(listFile.string()));
    };
    const bool listRewritten = gone.empty() || ListFiles::removeRows(gone, listFile, left, &rewriteProblem, edit);
    if (!listRewritten) {
        printError("无法改写宝贝列表文件 " + utf8ToGbk(listFile.string()) + "：" + utf8ToGbk(rewriteProblem));
    }
    return listRewritten;
}

// The exit status of an ended run; a package written while the list kept
// its packaged rows names them.
int finalExitStatus(const RunSummary& summary, const std::string& packagePath, const std::vector<ItemRow>& gone,
                    bool listRewritten)
{
    if (!summary.written) {
        if (!summary.writeProblem.empty()) {
            printError("数据包没有写成：" + utf8ToGbk(packagePath) + " " + summary.writeProblem);
        }
        return kExitNothing;
    }
    if (listRewritten) {
        return everyItemPackaged(summary) ? kExitDone : kExitSomeFailed;
    }
    // The next run would package these again: say which they are. Rows
    // without an item id left the list too, but were never packaged.
    std::vector<const ItemRow*> packaged;
    for (const ItemRow& row : gone) {
        if (!row.itemId.empty()) {
            packaged.push_back(&row);
        }
    }
    printError("数据包已写成，但宝贝列表文件没有更新，下列已打包的 " + std::to_string(packaged.size()) +
               " 个宝贝仍在其中（再次生成前请删除）：");
    for (const ItemRow* row : packaged) {
        printError("  " + row->itemId + "||" + row->name);
    }
    return kExitListKept;
}

}  // namespace

bool loadCredentials(Session& session)
{
    const CredentialRing::LoadResult loaded = session.loadCredentials();
    for (const std::string& note : loaded.notes) {
        printError(note);
    }
    if (!loaded.ok || session.ring().empty()) {
        printError(credentialRingEmptyMessage());
        if (!loaded.error.empty()) {
            printError(loaded.error);
        }
        return false;
    }
    return true;
}

GenerateResult runGenerate(const GenerateOptions& options)
{
    GenerateResult result;
    const fs::path home = options.home;
    const fs::path listFile = options.list ? *options.list : home / "list.txt";
    ConsoleLog console(isatty(STDERR_FILENO) != 0);
    // The lines go to standard output and the log file as they come; the
    // log keeps none of them.
    Session session(home, 0);
    session.log().addObserver([&console](const std::string& line) { console.line(line); });

    if (!choosePackagePath(options, home, session.packagePath(), result) ||
        !checkRunFiles(options, home, listFile, session.packagePath(), result)) {
        return result;
    }
    ListFileLock listLock(listFile);
    if (!lockListForRun(listLock, listFile) || !loadCredentials(session)) {
        return result;
    }
    loadSettings(session, options.layout);
    if (!pictureFolderFitsPackage(session.settings().fixed(), session.packagePath().pictureFolder(), result)) {
        return result;
    }
    std::vector<ItemRow> rows;
    if (!ListFiles::readListFile(listFile, rows).ok) {
        printError("无法读取宝贝列表文件 " + utf8ToGbk(listFile.string()));
        return result;
    }
    if (options.logFile && !console.openLogFile(*options.logFile)) {
        return result;
    }
    session.list().replaceAll(rows);

    for (const std::string& line : session.openStore()) {
        printError(line);
    }
    GenerationRun& run = session.run();
    RunSetup setup = session.runSetup();
    setup.listPath = listFile.string();
    setup.fresh = options.fresh;
    setup.pictureCache = setup.pictureCache && !options.noCache;
    std::atomic<int> interrupts{0};
    setInterruptHandler([&](int count) {
        interrupts = count;
        if (count >= 2) {
            run.stop(StopChoice::No);
        }
    });
    // Heard from the start: a host may refuse the very first requests.
    SelfPauseListener listener;
    run.setObserver(&listener);
    const GenerationRun::StartResult started = run.start(setup);
    if (!started.started) {
        run.setObserver(nullptr);
        setInterruptHandler({});
        printError(started.message.empty() ? std::string("宝贝列表为空，没有要生成的宝贝") : started.message);
        return result;
    }
    result.packagePath = setup.packagePath;
    result.pictureFolder = setup.pictureFolder;
    if (started.continued > 0) {
        printError("继续上次没有完成的生成：已完成 " + std::to_string(started.continued) + " / " +
                   std::to_string(session.run().progress().total) + " 个宝贝（--fresh 重新开始）");
    }

    waitForRun(run, listener, console, interrupts, options.stopOnBlock);
    run.setObserver(nullptr);
    // From here on a signal does not end the process: the rewrite below is
    // finished (a signal only gives up a wait for another editor of the
    // list), so that the list and the package agree and the exit status
    // tells what happened.
    std::atomic<bool> endInterrupted{false};
    setInterruptHandler([&endInterrupted](int) { endInterrupted = true; });
    console.endProgress();

    const std::vector<ItemRow> gone = rowsGone(rows, session.list().rows());
    const bool listRewritten = rewriteList(gone, listFile, listLock, endInterrupted);
    if (options.logFile) {
        console.reportLogFileFailure(*options.logFile);
    }

    const RunSummary summary = run.summary();
    result.exitStatus = finalExitStatus(summary, setup.packagePath, gone, listRewritten);
    printError(summaryLine(summary));
    const FigureTexts figures = figureTexts(summary);
    if (!figures.pace.empty()) {
        printError(figures.pace);
    }
    for (const std::string& host : figures.hosts) {
        printError("  " + host);
    }
    // Signals from here to the end of the process change nothing: the
    // status above stands.
    setInterruptHandler([](int) {});
    return result;
}

}  // namespace kestrelo::cli
