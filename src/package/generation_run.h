// The generation run: five workers turn the item list into one data
// package. Each worker claims the next row under the run lock, fetches the
// item's reply with its own position in the credential ring (retrying with
// the next credential while the service answers with an error), has the
// record built, its descriptions and pictures handled and its row
// formatted, and sends the row on to the package's temporary file in the
// list's order (a row waits in memory only while a row before it is still
// under way). The worker that finishes last puts the package
// in place, removes the packaged rows from the list and returns the run to
// idle.
//
// A front end drives the run through start, pauseOrContinue and stop, and
// hears of state changes and the summary through an observer. Observer
// calls come from the calling thread or from a worker thread; a GUI queues
// them to its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "net/api_credential.h"
#include "net/item_detail_client.h"
#include "net/service_config.h"
#include "package/generation_context.h"
#include "package/run_summary.h"
#include "store/catalogue.h"

namespace kestrelo {

class CredentialRing;
class ItemList;
struct ItemRow;
class PackageWriter;
class RunControl;
class RunLog;
class PictureCache;
class Store;

enum class RunState { Idle, Running, Paused };

// The answer to the stop question: Yes stops and writes what is finished,
// No stops without writing, Cancel lets the run go on.
enum class StopChoice { Yes, No, Cancel };

// Which commands of the window are usable in a state.
struct RunCommands {
    bool generate = true;          // "生成数据包"
    bool pauseOrContinue = false;  // "暂停" / "继续"
    bool stop = false;             // "停止"
    bool addToList = true;         // "添加到列表"
    bool importList = true;        // "导入列表"
    bool changeSavePath = true;    // "更改"
    bool listEditing = true;       // the item list, "删除", "清空"
    bool showsContinue = false;    // the pause button reads "继续" (paused)

    bool operator==(const RunCommands&) const = default;
};
RunCommands runCommands(RunState state);

// The time a run has been working: from its start, without the time it
// spent paused. Times are given by the caller (a steady clock).
class RunClock {
public:
    using Time = std::chrono::steady_clock::time_point;

    void start(Time now);
    void pause(Time now);
    void resume(Time now);
    std::chrono::milliseconds elapsed(Time now) const;
    bool started() const { return started_; }

private:
    bool started_ = false;
    bool paused_ = false;
    Time begin_{};
    Time pausedAt_{};
    std::chrono::steady_clock::duration pausedFor_{};
};

class GenerationRunObserver {
public:
    virtual ~GenerationRunObserver() = default;
    virtual void stateChanged(RunState /*state*/, const RunCommands& /*commands*/) {}
    // The run ended with a package write (end of run or stop with Yes):
    // the summary window is to open.
    virtual void summaryReady(const RunSummary& /*summary*/) {}
    // The run's figures moved: a run started with its count, an item ended.
    // Called with the run's lock held, so calls arrive in order; must not
    // call the run.
    virtual void progressChanged(const RunProgress& /*progress*/) {}
    // The run paused itself: a host kept throttling or blocking it. `why`
    // is the log line's reason (GBK), `backoff` how long the host asked to
    // be left alone from now. Called from a worker after the state change to
    // Paused; must not stop the run (pauseOrContinue may be called later
    // from another thread).
    virtual void pausedItself(const std::string& /*why*/, std::chrono::milliseconds /*backoff*/) {}
};

// Where and how a run generates.
struct RunSetup {
    // The file system's bytes (UTF-8 names), "/" separators; converted to
    // GBK only where a log line or a description reference shows them.
    std::string packagePath;
    std::string pictureFolder;  // made absolute when relative
    FixedSettings fixed;        // as the last load or save left them
    // The page's options, read when used; must outlive the run. Null: the
    // page as laid out.
    const LiveSettings* live = nullptr;
    ServiceConfig service;
    // The list's file, naming the run in the store's journal together with
    // the package path; empty: the run is not journalled.
    std::string listPath;
    // An unfinished run of the same list and package is discarded instead
    // of continued.
    bool fresh = false;
    // Main and property pictures fetched before (in any run of the home,
    // remembered by the store) are taken from their files instead of
    // fetched again.
    bool pictureCache = true;
    // The process's pacing of its hosts, shared with everything else that
    // talks to them; must outlive the run. Null: the run paces its requests
    // with a pacing of its own made from `service`.
    HostPacing* pacing = nullptr;
};

// The network calls of a run; filled from the setup's service
// configuration unless a test gives its own.
struct RunNetwork {
    // A bare body stands for a reply that came (DetailReply converts).
    std::function<DetailReply(const std::string& itemId, const ApiCredential& credential)> fetchReply;
    PictureNetwork pictures;
};

class GenerationRun {
public:
    static constexpr int kWorkerCount = 5;
    static constexpr int kMaxRows = 1000;

    GenerationRun(ItemList& list, RunLog& log, const CredentialRing& ring);
    // Stops a run under way without writing, and waits for its workers.
    ~GenerationRun();
    GenerationRun(const GenerationRun&) = delete;
    GenerationRun& operator=(const GenerationRun&) = delete;

    void setObserver(GenerationRunObserver* observer);
    // Replaces the real network for the next runs (tests).
    void setNetwork(RunNetwork network);
    // The home's store, which journals the next runs' finished rows so that
    // an interrupted run can be continued; null: none. Must outlive the
    // runs.
    void setStore(Store* store);

    struct StartResult {
        bool started = false;
        // When not started and not empty: the message for a box titled "提示".
        std::string message;
        // When started: rows of an unfinished run of this list and package
        // that were taken over instead of fetched again.
        int continued = 0;
    };
    StartResult start(const RunSetup& setup);

    // Pauses a running run, continues a paused one.
    void pauseOrContinue();
    // Must not be called from an observer call. With Yes, the workers end
    // at once; the package is written after `graceBeforeWrite`, during
    // which a stop with No (a second Ctrl-C) can still give up the write.
    void stop(StopChoice choice, std::chrono::milliseconds graceBeforeWrite = std::chrono::milliseconds(0));

    // Waits until the run is idle and its workers have ended.
    void wait();
    bool waitFor(std::chrono::milliseconds timeout);

    RunState state() const;
    RunCommands commands() const { return runCommands(state()); }
    // The figures of the last run; stay readable after it ended.
    RunSummary summary() const;
    RunProgress progress() const;

private:
    friend class GenerationWorker;

    // The phases of start: the picture folder made (the message when it
    // cannot be), the list cleared of rows without an id (the rows left),
    // the network, the counts of a new run and the workers.
    std::string makePictureFolder(const std::string& pictureFolder);
    int cleanListForRun();
    void connectNetwork();
    void resetCounts(int count);
    void launchWorkers();
    // Takes over the finished rows of an unfinished run of this list and
    // package (their count), else starts a new journalled run; without a
    // store, nothing.
    int continueJournal(int count);
    // Journals one finished row (runMutex_ held); the reason when it could
    // not be.
    std::string journalRow(int index, const ItemRow& listRow, const std::string& row,
                           const std::vector<std::filesystem::path>& files, const PackagedItem& entry);
    // The journal at the end of the run: the package was written, or not.
    // A written package's items enter the catalogue (in the journal's
    // transaction when the run is journalled).
    void endJournal(bool written, bool nothingPackaged);
    // The packaged items' shops (where collected from one), package and
    // time; an empty text, or the reason the shops are not known.
    std::string completeEntries(std::vector<PackagedItem>& entries) const;

    void workerLeft(int workerNo, int itemNo);
    // Pauses a running run because a host kept refusing it; logs why and
    // tells the observer.
    void pauseItself(const std::string& why, std::chrono::milliseconds backoff);
    // The counts of the run as they stand, for the summary (runMutex_ held).
    void fillCounts(RunSummary& summary) const;
    // The run's pace and its figures per host, after the summary's lines.
    void logFigures(const RunSummary& summary);
    // The item of the list's row `index` has ended, its row packaged or
    // not; the figures move on (runMutex_ held).
    void itemEnded(int index, bool packaged);
    // Tells the observer the figures as they stand (runMutex_ held).
    void progressMoved() const;
    // " 第：done/total" figures of a log line (runMutex_ not held).
    std::string doneText() const;
    void finishRun(int workerNo, int itemNo);
    // Write, log, list update and summary after the workers are gone.
    void writePackage();
    void setState(RunState state);
    void joinWorkers();

    ItemList& list_;
    RunLog& log_;
    const CredentialRing& ring_;
    // Set by the front end's thread, read by the workers and by whoever
    // stops the run (a signal's thread, say).
    std::atomic<GenerationRunObserver*> observer_{nullptr};
    std::unique_ptr<RunNetwork> testNetwork_;
    Store* store_ = nullptr;
    std::unique_ptr<PictureCache> pictureCache_;  // the run's, when the store and the setup allow

    // The run's configuration, fixed at start.
    RunSetup setup_;
    RunNetwork network_;
    std::unique_ptr<RunControl> control_;
    std::unique_ptr<HostPacing> ownPacing_;
    HostPacing* pacing_ = nullptr;  // setup_.pacing or ownPacing_
    // Counts the run's pauses of itself; a worker whose item waited through
    // one has its retries given back.
    std::atomic<int> selfPauses_{0};
    // What the run's workers asked of each host (installed on each worker).
    HostTally tally_;
    std::vector<int> selectionBefore_;
    // What the run made in the picture folder (and the folder itself when
    // the run made it); removed when the run is given up.
    CreatedFiles created_;

    // Guarded by runMutex_ (the run lock).
    mutable std::mutex runMutex_;
    RunCounts counts_;
    int claimed_ = 0;
    // Rows taken over from an unfinished run (by index): not claimed again.
    std::vector<char> continued_;
    long long journalRun_ = 0;  // the run in the store's journal; 0: none
    // What the rows in the package enter the catalogue with (a run with a
    // store only).
    std::vector<PackagedItem> packagedEntries_;
    int carried_ = 0;  // rows taken over from an unfinished run
    // The time the workers worked: stands while paused, and from the moment
    // the run's end was taken.
    RunClock clock_;
    int finishedWorkers_ = 0;
    bool stopped_ = false;  // a stop took the end
    // The rows finished so far on their way to the package file, which
    // gets them in the list's order.
    std::unique_ptr<PackageWriter> package_;
    bool ending_ = false;        // finishRun or a stop has taken the end
    bool discardWrite_ = false;  // a stop with No came during a stop with Yes
    RunSummary summary_;

    // Guarded by stateMutex_.
    mutable std::mutex stateMutex_;
    std::condition_variable idle_;
    std::condition_variable discarded_;  // with runMutex_
    RunState state_ = RunState::Idle;

    std::mutex threadsMutex_;
    std::vector<std::thread> workers_;
};

}  // namespace kestrelo
