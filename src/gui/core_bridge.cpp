#include "gui/core_bridge.h"

#include <QThread>

#include "app/session.h"
#include "gui/gbk_text.h"
#include "intake/link_intake.h"

namespace kestrelo::gui {

CoreBridge::CoreBridge(Session& session, QObject* parent) : QObject(parent), session_(session)
{
    session_.list().setObserver(this);
    session_.run().setObserver(this);
    logObserver_ = session_.log().addObserver([this](const std::string& line) {
        // One log line, stamp included; the pane shows it without its CR LF.
        std::string_view text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.remove_suffix(1);
        }
        push(fromGbk(text));
    });
    session_.intake().crawler().setIdleCallback([this] { push(CrawlEndEvent{}); });
}

CoreBridge::~CoreBridge()
{
    session_.intake().crawler().setIdleCallback({});
    session_.log().removeObserver(logObserver_);
    session_.run().setObserver(nullptr);
    session_.list().setObserver(nullptr);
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

void CoreBridge::drain()
{
    std::vector<Event> events;
    {
        std::lock_guard lock(mutex_);
        events.swap(events_);
        drainPosted_ = false;
    }
    // Runs of the same kind go on as one batch; the order stays.
    std::vector<ListChange> changes;
    QStringList lines;
    const auto flush = [&] {
        if (!changes.empty()) {
            emit listChanged(changes);
            changes.clear();
        }
        if (!lines.isEmpty()) {
            emit logLines(lines);
            lines.clear();
        }
    };
    for (Event& event : events) {
        if (auto* c = std::get_if<ListChange>(&event)) {
            if (!lines.isEmpty()) {
                flush();
            }
            changes.push_back(std::move(*c));
        } else if (auto* line = std::get_if<QString>(&event)) {
            if (!changes.empty()) {
                flush();
            }
            lines.push_back(std::move(*line));
        } else {
            flush();
            if (auto* s = std::get_if<StateEvent>(&event)) {
                emit runStateChanged(s->state, s->commands);
            } else if (auto* summary = std::get_if<RunSummary>(&event)) {
                emit runSummaryReady(*summary);
            } else {
                emit crawlEnded();
            }
        }
    }
    flush();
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
void CoreBridge::countRefreshed(int count) { push(change(ListChange::Count, count)); }

void CoreBridge::stateChanged(RunState state, const RunCommands& commands) { push(StateEvent{state, commands}); }

void CoreBridge::summaryReady(const RunSummary& summary) { push(summary); }

}  // namespace kestrelo::gui
