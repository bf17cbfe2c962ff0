#include "package/generation_run.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <exception>
#include <filesystem>

#include "config/credential_ring.h"
#include "config/save_path.h"
#include "list/item_list.h"
#include "list/list_files.h"
#include "log/run_log.h"
#include "net/abort_token.h"
#include "net/item_detail_client.h"
#include "package/catalogue_entry.h"
#include "package/description.h"
#include "package/generation_control.h"
#include "package/item_pictures.h"
#include "package/item_record.h"
#include "package/package_file.h"
#include "package/record_assembly.h"
#include "store/picture_cache.h"
#include "store/run_journal.h"
#include "store/store.h"
#include "support/gbk.h"
#include "support/xml_document.h"

namespace kestrelo {

namespace {

std::string n(int value) { return std::to_string(value); }

// The page as laid out, for a run started without one.
class LaidOutPage : public LiveSettings {
public:
    bool fourXChecked() const override { return page_.fourXChecked; }
    bool priceAdjust() const override { return page_.priceAdjust; }
    std::string pricePercent() const override { return page_.pricePercent; }
    std::string priceDecimals() const override { return page_.priceDecimals; }
    bool uniformStock() const override { return page_.uniformStock; }
    std::string stockValue() const override { return page_.stockValue; }
    std::array<ReplacementPair, 3> replacements() const override { return page_.replacements; }

private:
    ConfigurationValues page_;
};

const LaidOutPage kLaidOutPage;

// Why the package could not be written: the reason the failing call gave
// (`error`), else as well as it can be told after the fact.
std::string packageWriteProblem(const std::string& packagePath, int error)
{
    if (error != 0) {
        return fileProblemText(error);
    }
    namespace fs = std::filesystem;
    const fs::path path(packagePath);
    fs::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return fileProblemText(fs::exists(folder, ec) ? ENOTDIR : ENOENT);
    }
    if (fs::is_directory(path, ec)) {
        return fileProblemText(EISDIR);
    }
    if (::access(folder.c_str(), W_OK) != 0) {
        return fileProblemText(errno);
    }
    return fileProblemText(EIO);
}

}  // namespace

// One worker thread of a run: claims items one after the other and takes
// each through fetch, record, description, pictures and row.
class GenerationWorker {
public:
    GenerationWorker(GenerationRun& run, int workerNo) : run_(run), workerNo_(workerNo) {}

    void run();

private:
    // The next credential of this worker's own round through the ring.
    void advanceCredential()
    {
        if (credentialIndex_ == run_.ring_.size()) {
            credentialIndex_ = 0;
        }
        ++credentialIndex_;
    }
    void fetch(const std::string& id)
    {
        const auto begin = std::chrono::steady_clock::now();
        reply_ = run_.network_.fetchReply(id, run_.ring_.at(credentialIndex_ - 1));
        fetchTook_ = std::chrono::steady_clock::now() - begin;
        replyEmpty_ = reply_.body.empty();
        loaded_ = document_.Load(reply_.body);
        reply_.body.clear();
    }
    // fetch(), and again with the same credential while the service's host
    // throttles or blocks it: after the host's back-off, up to the item's
    // bound of such retries (given back when the run paused itself
    // meanwhile); false when the run was stopped.
    bool fetchPolitely(RunControl& control, WorkerContext& context, const std::string& id);
    // Why the last reply gave no item (GBK).
    std::string noItemReason() const;
    // One item; false when the run was stopped.
    bool processItem(RunControl& control, WorkerContext& context, int total);
    // Logs an item that ended with an exception; false when the run was
    // stopped.
    bool itemFailed(WorkerContext& context, int total, const char* what);

    GenerationRun& run_;
    const int workerNo_;
    int credentialIndex_ = 0;  // 1-based position in the ring; 0 before the first item
    int retries_ = 0;
    int itemNo_ = 0;         // the current item; the last one when the loop ends
    bool packaged_ = false;  // the current item's row went to the package
    XmlDocument document_;
    DetailReply reply_;  // the last request's status and failure (its body is in document_)
    bool replyEmpty_ = true;
    XmlLoadResult loaded_;  // of the last reply into document_
    std::chrono::steady_clock::duration fetchTook_{};
    std::string refusedReason_;  // why the host's refusals failed the item (GBK); empty when they did not
    ItemRecord record_;
    std::vector<std::filesystem::path> itemFiles_;  // the files the current item wrote
};

void GenerationWorker::run()
{
    RunControl& control = *run_.control_;
    ScopedAbortToken abortScope(&control.abortToken());
    // Every request of the worker (the item's reply, its pictures) takes
    // its host's turn in the process's pacing.
    const ScopedHostPacing pacing(run_.pacing_);
    const ScopedHostTally tallyScope(&run_.tally_);
    WorkerContext context;
    context.workerNo = workerNo_;
    context.fixed = run_.setup_.fixed;
    context.live = run_.setup_.live;
    // References and log lines are GBK; files are opened by the folder's
    // own name.
    context.pictureFolder = utf8ToGbk(run_.setup_.pictureFolder);
    context.pictureFolderOnDisk = run_.setup_.pictureFolder;
    context.network = run_.network_.pictures;
    context.runLog = &run_.log_;
    context.control = &control;
    context.created = &run_.created_;
    context.itemFiles = &itemFiles_;
    context.pictureCache = run_.pictureCache_.get();
    context.pauseRun = [this](const std::string& why, std::chrono::milliseconds backoff) {
        run_.pauseItself(why, backoff);
    };
    context.selfPauses = &run_.selfPauses_;
    context.retriesPerRequest = run_.pacing_ != nullptr ? run_.pacing_->policy().retriesPerItem : 0;

    while (control.checkpoint()) {
        int total = 0;
        {
            std::lock_guard lock(run_.runMutex_);
            while (run_.claimed_ < run_.counts_.total() &&
                   run_.continued_[static_cast<std::size_t>(run_.claimed_)] != 0) {
                ++run_.claimed_;
            }
            if (run_.claimed_ >= run_.counts_.total()) {
                break;
            }
            itemNo_ = ++run_.claimed_;
            total = run_.counts_.total();
        }
        packaged_ = false;
        itemFiles_.clear();
        // Nothing an item does may end the worker (and with it the run):
        // an item that fails in an unforeseen way is logged and left out.
        bool goOn = false;
        try {
            goOn = processItem(control, context, total);
        } catch (const std::exception& error) {
            goOn = itemFailed(context, total, error.what());
        } catch (...) {
            goOn = itemFailed(context, total, "unknown error");
        }
        if (!goOn) {
            break;
        }
    }
    run_.workerLeft(workerNo_, itemNo_);
}

bool GenerationWorker::itemFailed(WorkerContext& context, int total, const char* what)
{
    return context.control->guarded([&] {
        run_.log_.append(" 线程：" + n(workerNo_) + " 第：" + n(itemNo_) + "/" + n(total) + " 个宝贝 出错，已跳过：" +
                         utf8ToGbk(what));
        std::lock_guard lock(run_.runMutex_);
        run_.itemEnded(itemNo_ - 1, packaged_);
    });
}

bool GenerationWorker::fetchPolitely(RunControl& control, WorkerContext& context, const std::string& id)
{
    refusedReason_.clear();
    fetch(id);
    ItemRetries retries(context.retriesPerRequest);
    while (reply_.throttled || reply_.block.certain || reply_.resetBurst) {
        const std::string why = reply_.throttled
                                    ? "服务限流：" + std::to_string(reply_.status) + "（" + reply_.host + "）"
                                : reply_.resetBurst ? "服务连接多次被中断（" + reply_.host + "）"
                                                    : blockLogText(reply_.block);
        const PushBackStep step = context.afterPushBack(why, reply_.trouble, retries);
        if (step == PushBackStep::Stop || !control.checkpoint()) {
            return false;
        }
        if (step == PushBackStep::GiveUp) {
            refusedReason_ = reply_.throttled ? retries.throttledFailure(reply_.status)
                             : reply_.resetBurst
                                 ? "服务连接多次被中断，已重试 " + std::to_string(retries.spent()) + " 次"
                                 : blockLogText(reply_.block);
            return true;
        }
        if (!context.log("线程：" + n(workerNo_) + "  第" + n(itemNo_) + "个宝贝 " + why + "，稍后重试")) {
            return false;
        }
        fetch(id);
    }
    return true;
}

std::string GenerationWorker::noItemReason() const
{
    if (!refusedReason_.empty()) {
        return refusedReason_;
    }
    if (replyEmpty_) {
        const int bound = run_.setup_.service.requestTimeoutSeconds;
        // The time taken counts only when the transport named no other
        // failure: a paced request may have waited for its host first.
        if (reply_.timedOut ||
            (reply_.failure.empty() && fetchTook_ >= std::chrono::milliseconds(bound * 1000L - 250))) {
            return "等待 " + n(bound) + " 秒后超时，没有收到回复";
        }
        if (!reply_.failure.empty()) {
            return "没有收到回复：" + reply_.failure;
        }
        if (reply_.status >= 300) {
            return "服务返回 HTTP " + std::to_string(reply_.status) + "，回复是空的";
        }
        return "没有收到回复（连接被拒绝、中断或服务出错）";
    }
    // A reply that did not load leaves the document empty: no message.
    const std::string message = document_.TextAt("@1/msg");
    if (!message.empty()) {
        const std::string detail = document_.TextAt("@1/sub_msg");
        return "服务返回错误：" + message + (detail.empty() ? std::string() : "（" + detail + "）");
    }
    if (reply_.status >= 300) {
        return "服务返回 HTTP " + std::to_string(reply_.status) + "，不是宝贝信息";
    }
    if (!loaded_) {
        return "回复无法解析";  // not XML
    }
    if (document_.ChildCount("item_get_response") == 0) {
        return "回复无法解析";  // XML, but not an item reply (an error page)
    }
    return "回复中没有宝贝标题";
}

bool GenerationWorker::processItem(RunControl& control, WorkerContext& context, int total)
{
    advanceCredential();
    const ItemRow listRow = run_.list_.row(itemNo_ - 1);
    const std::string& id = listRow.itemId;
    const std::string& name = listRow.name;
    retries_ = 0;
    context.itemNo = itemNo_;
    context.total = total;
    const std::string worker = "线程：" + n(workerNo_);
    if (!context.log(worker + "  开始下载 第：" + n(itemNo_) + "/" + n(total) + " 个宝贝:" + name)) {
        return false;
    }
    if (!fetchPolitely(control, context, id) || !control.checkpoint()) {
        return false;
    }
    // An error reply is fetched again with the next credential, up to the
    // ring's size; the last reply is kept whatever it holds. An empty or
    // unparsable reply reads as no error.
    while (!document_.TextAt("@1/msg").empty()) {
        advanceCredential();
        ++retries_;
        if (!fetchPolitely(control, context, id) || !control.checkpoint() ||
            !context.log(worker + "  第" + n(itemNo_) + "个宝贝下载失败！正在重试！")) {
            return false;
        }
        if (retries_ == run_.ring_.size()) {
            credentialIndex_ = 0;
            if (!context.log(worker + "  第" + n(itemNo_) +
                             "个宝贝下载失败！####################请联系工具开始页下方的在线客服！")) {
                return false;
            }
            break;
        }
    }

    record_ = ItemRecord{};
    const RecordLogSink recordLog = [&context](std::string line) { context.log(line); };
    buildItemRecord(document_, *run_.setup_.live, RecordContext{workerNo_, itemNo_, total, id}, recordLog, record_);
    if (!control.checkpoint()) {
        return false;
    }
    if (record_.title.empty() &&
        !context.log(worker + "  获取失败 第：" + n(itemNo_) + "/" + n(total) + " 个宝贝：" + noItemReason())) {
        return false;
    }
    processDescription(context, document_, record_);
    if (!control.checkpoint()) {
        return false;
    }
    downloadItemPictures(context, document_, record_);
    if (!control.checkpoint()) {
        return false;
    }
    if (!record_.title.empty()) {
        const std::string row = formatPackageRow(record_, run_.setup_.fixed.layout, run_.setup_.service.mallItemHost);
        PackagedItem entry;
        if (run_.store_) {
            entry = catalogueEntry(document_, record_);
        }
        std::string journalProblem;
        const bool added = control.guarded([&] {
            {
                std::lock_guard lock(run_.runMutex_);
                // Journalled in the step that makes the row count as
                // packaged: a run continued later takes it over.
                journalProblem = run_.journalRow(itemNo_ - 1, listRow, row, itemFiles_, entry);
                if (run_.store_) {
                    run_.packagedEntries_.push_back(std::move(entry));
                }
                run_.package_->addRowAt(itemNo_ - 1, row);
                run_.counts_.rowAdded(record_.missingPictures > 0);
            }
            run_.list_.selectRow(itemNo_ - 1);
        });
        if (!added) {
            return false;
        }
        packaged_ = true;
        if (!journalProblem.empty() &&
            !context.log(worker + "  第" + n(itemNo_) + "个宝贝没有记入数据库：" + journalProblem)) {
            return false;
        }
    }
    return control.guarded([&] {
        run_.log_.append(" " + worker + " 第：" + n(itemNo_) + "/" + n(total) + " 个宝贝 下载完成！");
        std::lock_guard lock(run_.runMutex_);
        run_.itemEnded(itemNo_ - 1, packaged_);
    });
}

RunCommands runCommands(RunState state)
{
    RunCommands commands;
    if (state != RunState::Idle) {
        commands.generate = false;
        commands.pauseOrContinue = true;
        commands.stop = true;
        commands.addToList = false;
        commands.importList = false;
        commands.changeSavePath = false;
        commands.listEditing = false;
        commands.showsContinue = state == RunState::Paused;
    }
    return commands;
}

GenerationRun::GenerationRun(ItemList& list, RunLog& log, const CredentialRing& ring)
    : list_(list), log_(log), ring_(ring)
{
}

GenerationRun::~GenerationRun()
{
    stop(StopChoice::No);
    joinWorkers();
}

void GenerationRun::setObserver(GenerationRunObserver* observer) { observer_.store(observer); }

void GenerationRun::setNetwork(RunNetwork network) { testNetwork_ = std::make_unique<RunNetwork>(std::move(network)); }

void GenerationRun::setStore(Store* store) { store_ = store; }

namespace {

// Why a run of rowCount rows with this setup cannot start; empty when it can.
std::string setupProblem(int rowCount, const RunSetup& setup, const CredentialRing& ring)
{
    if (setup.packagePath.empty()) {
        return "请检查保存的文件名是否正确！";
    }
    if (rowCount > GenerationRun::kMaxRows) {
        return "每次采集数量不超过1000个，如超过，请按帮助拆分为几次分别采集！";
    }
    if (ring.empty()) {
        return credentialRingEmptyMessage();
    }
    return {};
}

// The picture folder as an absolute path; without a current folder the path
// stays relative.
std::string absolutePictureFolder(const std::string& folder)
{
    if (folder.empty() || folder.front() == '/') {
        return folder;
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    return ec ? folder : absolute.string();
}

// Why the run's pictures could not be kept under pictureFolder; empty when
// they can.
std::string pictureFolderProblem(const std::string& pictureFolder, const RunSetup& setup)
{
    // The deepest picture of the run must still have a name the file
    // system can hold: a description picture in its item's folder, or
    // a main picture ("/" + 32 hex digits + ".tbi").
    const bool descriptions = setup.fixed.descPictureMode != DescPictureMode::Off;
    const std::size_t longest = pictureFolder.size() + (descriptions ? kLongestPictureTail : 37);
    if (longest >= PATH_MAX) {
        return "图片目录路径过长（" + std::to_string(pictureFolder.size()) + " 字节，图片路径最长可达 " +
               std::to_string(longest) + " 字节，系统允许 " + std::to_string(PATH_MAX - 1) +
               " 字节），请选择较短的保存路径，没有开始生成";
    }
    if (descriptions) {
        // The package refers to description pictures by their absolute
        // path, in GBK: a folder GBK cannot name would be referred to
        // under another name.
        const std::string problem = pictureFolderReferenceProblem(pictureFolder);
        if (!problem.empty()) {
            return problem + "没有开始生成";
        }
    }
    return {};
}

}  // namespace

GenerationRun::StartResult GenerationRun::start(const RunSetup& setup)
{
    if (state() != RunState::Idle) {
        return {};
    }
    joinWorkers();
    if (list_.rowCount() == 0) {
        return {};
    }
    if (const std::string problem = setupProblem(list_.rowCount(), setup, ring_); !problem.empty()) {
        return {false, problem};
    }

    // The picture folder comes first: a run whose pictures would have
    // nowhere to go does not start, and the list stays as it is.
    const std::string pictureFolder = absolutePictureFolder(setup.pictureFolder);
    if (const std::string problem = pictureFolderProblem(pictureFolder, setup); !problem.empty()) {
        return {false, problem};
    }
    if (const std::string problem = makePictureFolder(pictureFolder); !problem.empty()) {
        return {false, problem};
    }

    const int count = cleanListForRun();
    setup_ = setup;
    setup_.pictureFolder = pictureFolder;
    if (!setup_.live) {
        setup_.live = &kLaidOutPage;
    }
    connectNetwork();
    if (setup_.pacing != nullptr) {
        pacing_ = setup_.pacing;
    } else {
        ownPacing_ = std::make_unique<HostPacing>(pacingPolicy(setup_.service));
        pacing_ = ownPacing_.get();
    }
    control_ = std::make_unique<RunControl>();
    resetCounts(count);
    pictureCache_.reset();
    if (store_ && setup_.pictureCache) {
        pictureCache_ = std::make_unique<PictureCache>(*store_);
    }
    tally_.clear();
    const int continued = continueJournal(count);
    {
        std::lock_guard lock(runMutex_);
        carried_ = continued;
    }
    launchWorkers();
    return {true, {}, continued};
}

std::string GenerationRun::makePictureFolder(const std::string& pictureFolder)
{
    created_.forget();
    if (pictureFolder.empty()) {
        return {};
    }
    std::error_code made;
    if (std::filesystem::create_directory(pictureFolder, made)) {
        created_.addFolder(pictureFolder);
    }
    std::error_code checked;
    if (!std::filesystem::is_directory(pictureFolder, checked)) {
        created_.forget();
        const std::error_code& ec = made ? made : checked;
        return "图片目录创建失败 " + utf8ToGbk(pictureFolder) + " " + fileProblemText(ec ? ec.value() : ENOTDIR) +
               "，没有开始生成";
    }
    return {};
}

int GenerationRun::cleanListForRun()
{
    list_.deleteRowsWithoutId();
    const int count = list_.rowCount();
    log_.append("  去除空ID宝贝【实际宝贝数量为" + n(count) + "  个宝贝】");
    list_.refreshCount();
    selectionBefore_ = list_.selectedRows();
    return count;
}

void GenerationRun::connectNetwork()
{
    if (testNetwork_) {
        network_ = *testNetwork_;
        return;
    }
    auto client = std::make_shared<ItemDetailClient>(setup_.service);
    network_.fetchReply = [client](const std::string& itemId, const ApiCredential& credential) {
        return client->fetchReply(itemId, credential);
    };
    network_.pictures = realPictureNetwork(setup_.service.requestTimeoutSeconds, setup_.service.pictureBodyLimit,
                                           [this](const std::string& line) { log_.append(line); });
}

void GenerationRun::resetCounts(int count)
{
    std::lock_guard lock(runMutex_);
    counts_.start(count);
    claimed_ = 0;
    finishedWorkers_ = 0;
    package_ = std::make_unique<PackageWriter>(setup_.fixed.layout, setup_.packagePath);
    ending_ = false;
    stopped_ = false;
    discardWrite_ = false;
    summary_ = RunSummary{};
    summary_.total = count;
    summary_.packagePath = setup_.packagePath;
    packagedEntries_.clear();
    progressMoved();
}

namespace {

// The row's line in the list file (no line end).
std::string listLineOf(const ItemRow& row) { return ListFiles::formatListText({row}); }

}  // namespace

int GenerationRun::continueJournal(int count)
{
    journalRun_ = 0;
    continued_.assign(static_cast<std::size_t>(count), 0);
    if (!store_ || setup_.listPath.empty()) {
        return 0;
    }
    RunJournal journal(*store_);
    std::optional<UnfinishedRun> unfinished;
    if (!setup_.fresh) {
        auto found = journal.findUnfinished(setup_.listPath, setup_.packagePath);
        if (!found) {
            log_.append("  数据库读取失败，不继续上次的生成：" + found.message());
        } else {
            unfinished = std::move(found.value);
        }
    }
    // The finished rows that still stand in the list, each taken by the
    // list's row it was made for: at its own place when the list is as it
    // was, else the first row of the same line not yet taken. A row whose
    // picture files are gone is made again.
    std::vector<const FinishedRow*> taken(static_cast<std::size_t>(count), nullptr);
    bool samePlaces = unfinished && unfinished->total == count;
    int carried = 0;
    if (unfinished) {
        std::vector<std::string> lines;
        lines.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            lines.push_back(listLineOf(list_.row(i)));
        }
        for (const FinishedRow& finished : unfinished->rows) {
            if (!finished.picturesStillThere()) {
                continue;
            }
            int at = -1;
            const auto fits = [&](int i) {
                return taken[static_cast<std::size_t>(i)] == nullptr && list_.row(i).itemId == finished.itemId &&
                       lines[static_cast<std::size_t>(i)] == finished.listLine;
            };
            if (finished.position >= 0 && finished.position < count && fits(finished.position)) {
                at = finished.position;
            } else {
                for (int i = 0; i < count && at < 0; ++i) {
                    if (fits(i)) {
                        at = i;
                    }
                }
            }
            if (at < 0) {
                continue;
            }
            samePlaces = samePlaces && at == finished.position;
            taken[static_cast<std::size_t>(at)] = &finished;
            ++carried;
        }
    }
    if (carried > 0 && samePlaces && static_cast<std::size_t>(carried) == unfinished->rows.size()) {
        journalRun_ = unfinished->id;
    } else {
        // A new run in the journal (the unfinished one goes with it); rows
        // taken over are journalled again at their places in this list.
        auto started = journal.start(setup_.listPath, setup_.packagePath, count);
        if (!started) {
            log_.append("  数据库写入失败，本次生成中断后不能继续：" + started.message());
            return 0;
        }
        journalRun_ = started.value;
        for (int i = 0; i < count; ++i) {
            const FinishedRow* finished = taken[static_cast<std::size_t>(i)];
            if (!finished) {
                continue;
            }
            FinishedRow moved = *finished;
            moved.position = i;
            if (const StoreStatus recorded = journal.recordRow(journalRun_, moved); !recorded) {
                log_.append("  数据库写入失败：" + recorded.message);
            }
        }
    }
    if (carried == 0) {
        return 0;
    }
    {
        std::lock_guard lock(runMutex_);
        for (int i = 0; i < count; ++i) {
            const FinishedRow* finished = taken[static_cast<std::size_t>(i)];
            if (!finished) {
                continue;
            }
            continued_[static_cast<std::size_t>(i)] = 1;
            packagedEntries_.push_back(finished->entry);
            packagedEntries_.back().itemId = finished->itemId;
            package_->addRowAt(i, finished->rowText);
            counts_.rowAdded(false);
            counts_.itemEnded(true);
            list_.selectRow(i);
        }
        progressMoved();
    }
    log_.append("  继续上次没有完成的生成：已完成 " + n(carried) + " / " + n(count) + " 个宝贝");
    return carried;
}

std::string GenerationRun::journalRow(int index, const ItemRow& listRow, const std::string& row,
                                      const std::vector<std::filesystem::path>& files, const PackagedItem& entry)
{
    if (!store_ || journalRun_ == 0) {
        return {};
    }
    FinishedRow finished;
    finished.position = index;
    finished.itemId = listRow.itemId;
    finished.listLine = listLineOf(listRow);
    finished.rowText = row;
    finished.entry = entry;
    finished.entry.itemId.clear();
    for (const std::filesystem::path& file : files) {
        finished.pictureFiles.push_back(file.string());
    }
    return RunJournal(*store_).recordRow(journalRun_, finished).message;
}

std::string GenerationRun::completeEntries(std::vector<PackagedItem>& entries) const
{
    std::error_code error;
    std::filesystem::path package = std::filesystem::absolute(setup_.packagePath, error);
    if (error) {
        package = setup_.packagePath;
    }
    const long long now = static_cast<long long>(std::time(nullptr));
    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (PackagedItem& entry : entries) {
        entry.packagePath = package.lexically_normal().string();
        entry.packagedAt = now;
        ids.push_back(entry.itemId);
    }
    auto shops = Catalogue(*store_).collectedShops(ids);
    if (!shops) {
        return shops.message();
    }
    for (PackagedItem& entry : entries) {
        if (auto found = shops.value.find(entry.itemId); found != shops.value.end()) {
            entry.shop = found->second;
        }
    }
    return {};
}

void GenerationRun::endJournal(bool written, bool nothingPackaged)
{
    if (!store_) {
        return;
    }
    std::vector<PackagedItem> packaged;
    if (written) {
        {
            std::lock_guard lock(runMutex_);
            packaged = std::move(packagedEntries_);
            packagedEntries_.clear();
        }
        if (const std::string unknown = completeEntries(packaged); !unknown.empty()) {
            log_.append("  数据库读取失败，宝贝的店铺没有记入：" + unknown);
        }
    }
    StoreStatus status;
    if (journalRun_ == 0) {
        status = Catalogue(*store_).record(packaged);
    } else if (written) {
        status = RunJournal(*store_).finish(journalRun_, packaged);
    } else if (nothingPackaged) {
        status = RunJournal(*store_).discard(journalRun_);
    }
    // A package that could not be written keeps its run for the next try.
    journalRun_ = 0;
    if (!status) {
        log_.append("  数据库写入失败：" + status.message);
    }
}

void GenerationRun::itemEnded(int index, bool packaged)
{
    counts_.itemEnded(packaged);
    if (!packaged && package_) {
        package_->passOver(index);
    }
    progressMoved();
}

void GenerationRun::progressMoved() const
{
    if (GenerationRunObserver* observer = observer_.load()) {
        observer->progressChanged(counts_.progress());
    }
}

void GenerationRun::launchWorkers()
{
    {
        std::lock_guard lock(runMutex_);
        clock_.start(std::chrono::steady_clock::now());
    }
    setState(RunState::Running);
    std::lock_guard threads(threadsMutex_);
    for (int workerNo = 1; workerNo <= kWorkerCount; ++workerNo) {
        workers_.emplace_back([this, workerNo] { GenerationWorker(*this, workerNo).run(); });
    }
}

void GenerationRun::workerLeft(int workerNo, int itemNo)
{
    bool last = false;
    {
        std::lock_guard lock(runMutex_);
        ++finishedWorkers_;
        if (finishedWorkers_ == kWorkerCount && !ending_) {
            ending_ = true;
            clock_.pause(std::chrono::steady_clock::now());
            last = true;
        }
    }
    if (last) {
        finishRun(workerNo, itemNo);
    }
}

void GenerationRun::finishRun(int workerNo, int itemNo)
{
    int total = 0;
    int successes = 0;
    int failures = 0;
    {
        std::lock_guard lock(runMutex_);
        total = counts_.total();
        successes = counts_.successes();
        failures = counts_.failures();
    }
    log_.append(" 线程：" + n(workerNo) + " 第：" + n(itemNo) + "/" + n(total) + " 个宝贝 下载完成！成功： " +
                n(successes) + " 失败：" + n(failures) + " 正在写文件...");
    writePackage();
}

void GenerationRun::writePackage()
{
    std::unique_ptr<PackageWriter> package;
    RunSummary summary;
    {
        std::lock_guard lock(runMutex_);
        package = std::move(package_);
        fillCounts(summary);
    }
    int error = 0;
    const bool nothingPackaged = !package || package->empty();
    if (!nothingPackaged) {
        errno = 0;
        summary.written = package->commit();
        error = errno;
    }
    package.reset();
    endJournal(summary.written, nothingPackaged);
    if (summary.written) {
        created_.forget();
        log_.append(" 文件写成功！");
        logFigures(summary);
        list_.deleteSelected();
    } else {
        // The packaged rows stay in the list for another run; only the
        // selection the user had before the run remains.
        if (nothingPackaged) {
            // Nothing to package: an older package at this path keeps its
            // bytes instead of being replaced by a file of headers only.
            summary.writeProblem = nothingPackagedProblem();
            log_.append(" 没有写数据包：没有一个宝贝获取成功！" + utf8ToGbk(setup_.packagePath) + " 没有改变");
        } else {
            summary.writeProblem = packageWriteProblem(setup_.packagePath, error);
            log_.append(" 文件写失败！" + utf8ToGbk(setup_.packagePath) + " " + summary.writeProblem);
        }
        logFigures(summary);
        list_.clearSelection();
        for (int row : selectionBefore_) {
            list_.selectRow(row);
        }
        list_.refreshCount();
        // No package refers to the pictures of this run.
        created_.removeAll();
    }
    {
        std::lock_guard lock(runMutex_);
        summary_ = summary;
    }
    if (GenerationRunObserver* observer = observer_.load()) {
        observer->summaryReady(summary);
    }
    setState(RunState::Idle);
}

void GenerationRun::fillCounts(RunSummary& summary) const
{
    counts_.fill(summary);
    summary.stopped = stopped_;
    summary.packagePath = setup_.packagePath;
    summary.itemsWorked = std::max(0, counts_.done() - carried_);
    summary.workingTime = clock_.elapsed(std::chrono::steady_clock::now());
    summary.hosts = tally_.figures();
}

void GenerationRun::logFigures(const RunSummary& summary)
{
    const FigureTexts texts = figureTexts(summary);
    if (!texts.pace.empty()) {
        log_.append(" " + texts.pace);
    }
    for (const std::string& host : texts.hosts) {
        log_.append("  " + host);
    }
}

std::string GenerationRun::doneText() const
{
    std::lock_guard lock(runMutex_);
    return n(counts_.done()) + "/" + n(counts_.total());
}

void GenerationRun::pauseOrContinue()
{
    const char* line = nullptr;
    {
        std::lock_guard lock(runMutex_);
        if (ending_ || !control_) {
            return;
        }
        const RunState now = state();
        if (now == RunState::Running) {
            control_->pause();
            clock_.pause(std::chrono::steady_clock::now());
            setState(RunState::Paused);
            line = " 已暂停：已处理 ";
        } else if (now == RunState::Paused) {
            if (pacing_ != nullptr) {
                pacing_->clearTroubles();
            }
            control_->resume();
            clock_.resume(std::chrono::steady_clock::now());
            setState(RunState::Running);
            line = " 继续处理：已处理 ";
        }
    }
    if (line) {
        log_.append(line + doneText() + " 个宝贝");
    }
}

void GenerationRun::pauseItself(const std::string& why, std::chrono::milliseconds backoff)
{
    {
        std::lock_guard lock(runMutex_);
        if (ending_ || !control_ || state() != RunState::Running) {
            return;
        }
        control_->pause();
        clock_.pause(std::chrono::steady_clock::now());
        ++selfPauses_;
        setState(RunState::Paused);
    }
    log_.append(" " + why + "，访问被限制，生成已暂停，可稍后继续：已处理 " + doneText() + " 个宝贝");
    if (GenerationRunObserver* observer = observer_.load()) {
        observer->pausedItself(why, backoff);
    }
}

void GenerationRun::stop(StopChoice choice, std::chrono::milliseconds graceBeforeWrite)
{
    if (choice == StopChoice::Cancel) {
        return;
    }
    {
        std::lock_guard lock(runMutex_);
        if (state() == RunState::Idle) {
            return;
        }
        if (ending_) {
            // A stop with No while a stop with Yes waits for its workers
            // gives up the write; an end of run already under way goes on.
            if (choice == StopChoice::No) {
                discardWrite_ = true;
                discarded_.notify_all();
            }
            return;
        }
        ending_ = true;
        stopped_ = true;
        discardWrite_ = choice == StopChoice::No;
        clock_.pause(std::chrono::steady_clock::now());
    }
    control_->stop();
    joinWorkers();
    bool discard = false;
    RunSummary counts;
    {
        std::unique_lock lock(runMutex_);
        discarded_.wait_for(lock, graceBeforeWrite, [this] { return discardWrite_; });
        discard = discardWrite_;
        fillCounts(counts);
        if (discard) {
            package_.reset();  // no package file, no temporary
            counts.abandoned = true;
            summary_ = counts;
        }
    }
    if (discard) {
        // Nothing of the run stays: no pictures, and none of the rows it
        // selected for removal.
        created_.removeAll();
        list_.clearSelection();
        for (int row : selectionBefore_) {
            list_.selectRow(row);
        }
        list_.refreshCount();
        log_.append(" 已停止，没有写数据包：已处理的 " + doneText() + " 个宝贝不保存，" + setup_.packagePath +
                    " 没有改变");
        logFigures(counts);
        setState(RunState::Idle);
        return;
    }
    log_.append(" 已停止：成功 " + n(counts.successCount) + " 个，失败 " + n(counts.failureCount) + " 个，未处理 " +
                n(counts.unprocessedCount) + " 个，写入已完成的宝贝");
    writePackage();
}

void RunClock::start(Time now)
{
    started_ = true;
    paused_ = false;
    begin_ = now;
    pausedFor_ = {};
}

void RunClock::pause(Time now)
{
    if (started_ && !paused_) {
        paused_ = true;
        pausedAt_ = now;
    }
}

void RunClock::resume(Time now)
{
    if (started_ && paused_) {
        paused_ = false;
        pausedFor_ += now - pausedAt_;
    }
}

std::chrono::milliseconds RunClock::elapsed(Time now) const
{
    if (!started_) {
        return std::chrono::milliseconds(0);
    }
    const Time end = paused_ ? pausedAt_ : now;
    const auto working = end - begin_ - pausedFor_;
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(working));
}

void GenerationRun::wait()
{
    {
        std::unique_lock lock(stateMutex_);
        idle_.wait(lock, [this] { return state_ == RunState::Idle; });
    }
    joinWorkers();
}

bool GenerationRun::waitFor(std::chrono::milliseconds timeout)
{
    {
        std::unique_lock lock(stateMutex_);
        if (!idle_.wait_for(lock, timeout, [this] { return state_ == RunState::Idle; })) {
            return false;
        }
    }
    joinWorkers();
    return true;
}

void GenerationRun::joinWorkers()
{
    std::lock_guard lock(threadsMutex_);
    for (auto& worker : workers_) {
        if (!worker.joinable()) {
            continue;
        }
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();  // called from the run's own last worker
        } else {
            worker.join();
        }
    }
    workers_.clear();
}

RunState GenerationRun::state() const
{
    std::lock_guard lock(stateMutex_);
    return state_;
}

void GenerationRun::setState(RunState state)
{
    {
        std::lock_guard lock(stateMutex_);
        state_ = state;
    }
    if (GenerationRunObserver* observer = observer_.load()) {
        observer->stateChanged(state, runCommands(state));
    }
    idle_.notify_all();
}

RunSummary GenerationRun::summary() const
{
    std::lock_guard lock(runMutex_);
    return summary_;
}

RunProgress GenerationRun::progress() const
{
    std::lock_guard lock(runMutex_);
    return counts_.progress();
}

}  // namespace kestrelo
