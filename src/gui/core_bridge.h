// The one place where the core's observers meet the window. Each core
// callback (from any thread) stores its event under a lock; one queued call
// per event-loop turn drains them on the UI thread, in the order they
// happened, and hands them on as batches.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "intake/shop_crawler.h"
#include "list/item_list.h"
#include "package/generation_run.h"

namespace kestrelo {
class Session;
}

namespace kestrelo::gui {

struct ListChange {
    enum Kind { Append, Delete, Clear, Select, ClearSelection, Count };
    Kind kind = Append;
    int index = 0;                   // row for Append, Delete, Select
    int count = 0;                   // Count: the number of rows to show
    std::array<QString, 4> row;      // Append: name, price, address, id
    bool fromUiThread = false;       // the UI made this change itself
};

class CoreBridge : public QObject, private ItemListObserver, private GenerationRunObserver {
    Q_OBJECT
public:
    explicit CoreBridge(Session& session, QObject* parent = nullptr);
    ~CoreBridge() override;

    // Hands the stored events on, a slice per call; posts itself again
    // while some remain.
    void drain();

signals:
    void listChanged(const std::vector<kestrelo::gui::ListChange>& changes);
    void logLines(const QStringList& lines);
    void runStateChanged(kestrelo::RunState state, const kestrelo::RunCommands& commands);
    void runSummaryReady(const kestrelo::RunSummary& summary);
    // The shop crawler's threads have all ended.
    void crawlEnded();
    // A crawl started or read a page.
    void crawlProgress(int pagesDone, int totalPages, int itemsFound);

private:
    struct StateEvent {
        RunState state;
        RunCommands commands;
    };
    struct CrawlEndEvent {};
    using Event = std::variant<ListChange, QString, StateEvent, RunSummary, CrawlEndEvent, CrawlProgress>;

    void push(Event event);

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

    ListChange change(ListChange::Kind kind, int index) const;

    Session& session_;
    int logObserver_ = 0;
    std::mutex mutex_;
    std::vector<Event> events_;
    bool drainPosted_ = false;
    std::deque<Event> pending_;  // taken from events_, not yet handed on (UI thread only)
};

}  // namespace kestrelo::gui
