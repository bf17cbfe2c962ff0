#include "gui/core_bridge.h"

#include <QElapsedTimer>
#include <QThread>

#include <iterator>

#include "gui/gbk_text.h"

namespace kestrelo::gui {

CoreBridge::CoreBridge(Session& session, QObject* parent) : QObject(parent), session_(session)
{
    session_.list().setObserver(this);
    session_.run().setObserver(this);
    // The view starts with the lines logged from here on.
    linesHandedOn_ = session_.log().lastSequence();
    logObserver_ = session_.log().addNumberedObserver(
        [this](std::uint64_t sequence, const std::string&) { pushLatest(LogEvent{sequence}); });
    session_.intake().crawler().setIdleCallback([this] { push(CrawlEndEvent{}); });
    session_.intake().crawler().setProgressObserver([this](const CrawlProgress& progress) { push(progress); });
    session_.intake().crawler().setPauseObserver(
        [this](const std::string& why, std::chrono::milliseconds wait, bool ended) {
            push(CrawlPauseEvent{why, wait, ended});
        });
    session_.setImportObserver([this](const Session::ListImport& result) { push(result); });
}

CoreBridge::~CoreBridge()
{
    session_.setImportObserver({});
    session_.intake().crawler().setIdleCallback({});
    session_.intake().crawler().setProgressObserver({});
    session_.intake().crawler().setPauseObserver({});
    session_.log().removeObserver(logObserver_);
    session_.run().setObserver(nullptr);
    session_.list().setObserver(nullptr);
}

LinkIntake::Completion CoreBridge::intakeCompletion()
{
    return [this](IntakeResult result) { push(IntakeEndEvent{result}); };
}

void CoreBridge::push(Event event)
{
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    if (!drainPosted_) {
        drainPosted_ = true;
        QMetaObject::invokeMethod(this, &CoreBridge::drain, Qt::QueuedConnection);
    }
}

void CoreBridge::pushLatest(Event event)
{
    {
        std::lock_guard lock(mutex_);
        if (!events_.empty() && events_.back().index() == event.index()) {
            events_.back() = std::move(event);
            return;  // a drain is posted for the event replaced
        }
    }
    push(std::move(event));
}

std::size_t CoreBridge::takeLines(std::uint64_t upTo, std::size_t most, QStringList& lines)
{
    if (upTo <= linesHandedOn_) {
        return 0;
    }
    const std::vector<RunLog::Line> taken = session_.log().linesBetween(linesHandedOn_, upTo, most);
    if (!taken.empty() && taken.front().sequence > linesHandedOn_ + 1) {
        // The log ran ahead of the view: it goes on from the oldest line
        // still kept.
        lines.clear();
        linesSkipped_ = true;
    }
    for (const RunLog::Line& line : taken) {
        // One log line, stamp included; the pane shows it without its CR LF.
        std::string_view text = line.text;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.remove_suffix(1);
        }
        lines.push_back(fromGbk(text));
    }
    // Lines that left the log's window before they were taken are skipped.
    linesHandedOn_ = taken.size() < most || taken.empty() ? upTo : taken.back().sequence;
    return taken.size();
}

void CoreBridge::drain()
{
    {
        std::lock_guard lock(mutex_);
        std::move(events_.begin(), events_.end(), std::back_inserter(pending_));
        events_.clear();
        drainPosted_ = false;
    }
    // List changes and log lines go on as two batches, each in order; a run
    // state or summary event is handed on only after everything before it.
    // A burst is handed on in slices, a few milliseconds of work per
    // event-loop turn, so that the window keeps painting.
    constexpr std::size_t kSlice = 512;
    // Lines cost the pane most (a line in, one out at the top once it is
    // full): fewer of them a turn.
    constexpr std::size_t kLogSlice = 128;
    constexpr qint64 kBudgetNs = 6'000'000;
    QElapsedTimer budget;
    budget.start();
    std::vector<ListChange> changes;
    QStringList lines;
    const auto flush = [&] {
        if (!changes.empty()) {
            emit listChanged(changes);
            changes.clear();
        }
        if (linesSkipped_) {
            linesSkipped_ = false;
            emit logLinesSkipped();
        }
        if (!lines.isEmpty()) {
            emit logLines(lines);
            lines.clear();
        }
    };
    std::size_t handled = 0;
    std::size_t checked = 0;
    while (!pending_.empty()) {
        Event& event = pending_.front();
        bool done = true;  // the event is handed on whole
        ++handled;
        if (auto* c = std::get_if<ListChange>(&event)) {
            changes.push_back(std::move(*c));
        } else if (auto* log = std::get_if<LogEvent>(&event)) {
            // A slice of lines at a time: a burst is handed on over turns.
            handled += takeLines(log->upTo, kLogSlice, lines);
            done = linesHandedOn_ >= log->upTo;
        } else {
            flush();
            // Off the queue before it is handed on: a receiver that opens a
            // modal box runs a nested event loop, and a drain there goes on
            // with the events after this one instead of handing it on again.
            const Event taken = std::move(event);
            pending_.pop_front();
            done = false;
            if (auto* state = std::get_if<StateEvent>(&taken)) {
                emit runStateChanged(state->state, state->commands);
            } else if (auto* summary = std::get_if<RunSummary>(&taken)) {
                emit runSummaryReady(*summary);
            } else if (auto* progress = std::get_if<CrawlProgress>(&taken)) {
                emit crawlProgress(progress->pagesDone, progress->totalPages, progress->itemsFound);
            } else if (auto* run = std::get_if<RunProgress>(&taken)) {
                emit runProgress(*run);
            } else if (auto* intake = std::get_if<IntakeEndEvent>(&taken)) {
                emit intakeEnded(intake->result);
            } else if (auto* import = std::get_if<Session::ListImport>(&taken)) {
                emit importEnded(*import);
            } else if (auto* pause = std::get_if<SelfPauseEvent>(&taken)) {
                emit runPausedItself(fromGbk(pause->why), static_cast<qint64>(pause->backoff.count()));
            } else if (auto* crawlPause = std::get_if<CrawlPauseEvent>(&taken)) {
                emit crawlPausedItself(fromGbk(crawlPause->why), static_cast<qint64>(crawlPause->wait.count()),
                                       crawlPause->ended);
            } else {
                emit crawlEnded();
            }
        }
        if (done) {
            pending_.pop_front();
        }
        if (handled - checked >= kSlice) {
            checked = handled;
            flush();
            if (budget.nsecsElapsed() > kBudgetNs) {
                break;
            }
        }
    }
    flush();
    if (!pending_.empty()) {
        std::lock_guard lock(mutex_);
        if (!drainPosted_) {
            drainPosted_ = true;
            QMetaObject::invokeMethod(this, &CoreBridge::drain, Qt::QueuedConnection);
        }
    }
}

ListChange CoreBridge::change(ListChange::Kind kind, int index) const
{
    ListChange c;
    c.kind = kind;
    c.index = index;
    c.fromUiThread = QThread::currentThread() == thread();
    return c;
}

void CoreBridge::rowAppended(int index, const ItemRow& row)
{
    ListChange c = change(ListChange::Append, index);
    c.row = {fromGbk(row.name), fromGbk(row.price), fromGbk(row.address), fromGbk(row.itemId)};
    push(std::move(c));
}

void CoreBridge::rowDeleted(int index) { push(change(ListChange::Delete, index)); }
void CoreBridge::allDeleted() { push(change(ListChange::Clear, 0)); }
void CoreBridge::rowSelected(int index) { push(change(ListChange::Select, index)); }
void CoreBridge::selectionCleared() { push(change(ListChange::ClearSelection, 0)); }
void CoreBridge::countRefreshed(int count)
{
    ListChange c = change(ListChange::Count, 0);
    c.count = count;
    push(std::move(c));
}

void CoreBridge::stateChanged(RunState state, const RunCommands& commands) { push(StateEvent{state, commands}); }

void CoreBridge::summaryReady(const RunSummary& summary) { push(summary); }

void CoreBridge::progressChanged(const RunProgress& progress) { pushLatest(progress); }

void CoreBridge::pausedItself(const std::string& why, std::chrono::milliseconds backoff)
{
    push(SelfPauseEvent{why, backoff});
}

}  // namespace kestrelo::gui
