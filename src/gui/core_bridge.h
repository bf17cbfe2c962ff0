// The one place where the core's observers meet the window. Each core
// callback (from any thread) stores its event under a lock; one queued call
// per event-loop turn drains them on the UI thread, in the order they
// happened, and hands them on as batches.
//
// Log lines stay in the core's run log: the bridge stores only how far the
// log has come and, when it hands that on, takes the lines from the log's
// kept window. A burst of lines costs the bridge nothing, and lines that
// have left the window before the view got them are skipped (the view
// shows no more than the window anyway).
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "intake/link_intake.h"
#include "intake/shop_crawler.h"
#include "list/item_list.h"
#include "package/generation_run.h"
#include "shell/session.h"

namespace kestrelo::gui {

struct ListChange {
    enum Kind { Append, Delete, Clear, Select, ClearSelection, Count };
    Kind kind = Append;
    int index = 0;               // row for Append, Delete, Select
    int count = 0;               // Count: the number of rows to show
    std::array<QString, 4> row;  // Append: name, price, address, id
    bool fromUiThread = false;   // the UI made this change itself
};

class CoreBridge : public QObject, private ItemListObserver, private GenerationRunObserver {
    Q_OBJECT
public:
    explicit CoreBridge(Session& session, QObject* parent = nullptr);
    ~CoreBridge() override;

    // Hands the stored events on, a slice per call; posts itself again
    // while some remain.
    void drain();

    // The completion to give link intake's addToList: its end comes back
    // as intakeEnded.
    LinkIntake::Completion intakeCompletion();

signals:
    void listChanged(const std::vector<kestrelo::gui::ListChange>& changes);
    // The log lines since the last batch, without their CR LF.
    void logLines(const QStringList& lines);
    // Lines left the log's window before they were handed on: the lines
    // handed on before do not join the next batch.
    void logLinesSkipped();
    void runStateChanged(kestrelo::RunState state, const kestrelo::RunCommands& commands);
    void runSummaryReady(const kestrelo::RunSummary& summary);
    // The run's figures moved.
    void runProgress(const kestrelo::RunProgress& progress);
    // The run paused itself: a host kept refusing it. `why` is the reason
    // the log gives, `backoffMs` how long the host asked to be left alone.
    void runPausedItself(const QString& why, qint64 backoffMs);
    // A call of link intake's addToList given intakeCompletion() ended.
    void intakeEnded(kestrelo::IntakeResult result);
    // An import of a list file (Session::importList) ended.
    void importEnded(const kestrelo::Session::ListImport& result);
    // The shop crawler's threads have all ended.
    void crawlEnded();
    // A crawl started or read a page.
    void crawlProgress(int pagesDone, int totalPages, int itemsFound);
    // The crawl paused itself for `waitMs` because a host kept refusing it,
    // or (`ended`) gave up. `why` is the reason the log gives.
    void crawlPausedItself(const QString& why, qint64 waitMs, bool ended);

private:
    struct StateEvent {
        RunState state;
        RunCommands commands;
    };
    struct CrawlEndEvent {};
    // The run log has come as far as this line.
    struct LogEvent {
        std::uint64_t upTo = 0;
    };
    struct IntakeEndEvent {
        IntakeResult result;
    };
    struct SelfPauseEvent {
        std::string why;  // GBK
        std::chrono::milliseconds backoff;
    };
    struct CrawlPauseEvent {
        std::string why;  // GBK
        std::chrono::milliseconds wait;
        bool ended = false;
    };
    using Event = std::variant<ListChange, LogEvent, StateEvent, RunSummary, CrawlEndEvent, CrawlProgress, RunProgress,
                               IntakeEndEvent, Session::ListImport, SelfPauseEvent, CrawlPauseEvent>;

    void push(Event event);
    // Log and progress events replace one of their kind at the end of the
    // queue: only the latest figures and how far the log came matter.
    void pushLatest(Event event);
    // Adds the log lines after the last handed on, up to `upTo`, at most
    // `most` of them, to `lines`; returns how many (UI thread).
    std::size_t takeLines(std::uint64_t upTo, std::size_t most, QStringList& lines);

    // ItemListObserver (list lock held)
    void rowAppended(int index, const ItemRow& row) override;
    void rowDeleted(int index) override;
    void allDeleted() override;
    void rowSelected(int index) override;
    void selectionCleared() override;
    void countRefreshed(int count) override;
    // GenerationRunObserver
    void stateChanged(RunState state, const RunCommands& commands) override;
    void summaryReady(const RunSummary& summary) override;
    void progressChanged(const RunProgress& progress) override;
    void pausedItself(const std::string& why, std::chrono::milliseconds backoff) override;

    ListChange change(ListChange::Kind kind, int index) const;

    Session& session_;
    int logObserver_ = 0;
    std::mutex mutex_;
    std::vector<Event> events_;
    bool drainPosted_ = false;
    std::deque<Event> pending_;        // taken from events_, not yet handed on (UI thread only)
    std::uint64_t linesHandedOn_ = 0;  // the last log line handed on (UI thread only)
    bool linesSkipped_ = false;        // since the last batch (UI thread only)
};

}  // namespace kestrelo::gui
