// Pages through a shop's or a category's search results on five threads and
// appends one list row per item found.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "intake/intake_types.h"

namespace kestrelo {

class ItemList;
class RunLog;

// How far the current crawl has come.
struct CrawlProgress {
    int pagesDone = 0;     // pages read (matched or not) since start()
    int totalPages = 0;    // the pages start() was given
    int itemsFound = 0;    // rows this crawl appended
    int itemsSkipped = 0;  // items found that the crawl's filter kept out
    bool operator==(const CrawlProgress&) const = default;
};

// What a crawl does with the items of its pages besides appending them.
// Every part may be empty; they are called on the crawler threads, several
// at a time, and must not call back into the crawler.
struct CrawlItemHooks {
    // A crawl of the job's host begins (start()).
    std::function<void(const std::string& host)> begin;
    // Whether a found item becomes a row; false: it is skipped (counted in
    // the progress, and the crawl's end logs how many were).
    std::function<bool(const std::string& itemId)> keep;
    // The ids of the items a page showed (kept or not), with the job's host.
    std::function<void(const std::string& host, const std::vector<std::string>& itemIds)> found;
};

class ShopCrawler {
public:
    static constexpr int kThreadCount = 5;

    // `itemPageHost` is the marketplace's item-page host ("host" or
    // "host:port") used in the addresses of the rows.
    ShopCrawler(ItemList& list, RunLog& log, PageFetcher fetcher, std::string itemPageHost);
    // Cancels and waits for every thread.
    ~ShopCrawler();
    ShopCrawler(const ShopCrawler&) = delete;
    ShopCrawler& operator=(const ShopCrawler&) = delete;

    // The current intake mode, read afresh by the threads for every page.
    void setAddressKind(AddressKind kind);
    AddressKind addressKind() const;

    // Changes the shared job under the crawl lock.
    void editJob(const std::function<void(CrawlJob&)>& edit);
    CrawlJob job() const;

    // Sets totalPages and resets pagesTaken under the crawl lock, then
    // starts five threads (thread numbers 1 to 5) and returns at once.
    // Threads of an earlier crawl that are still running go on with the new
    // job's pages.
    void start(int totalPages);

    // True while any crawler thread is inside its loop.
    bool running() const;
    // Blocks until no crawler thread is left in its loop and the idle
    // callback of that moment has returned.
    void waitUntilIdle();
    // Like waitUntilIdle with a bound; returns whether the crawl ended.
    bool waitUntilIdleFor(std::chrono::milliseconds bound);
    // Called (on the crawler thread that ends last) each time the number of
    // running threads drops to zero. Must not call back into the crawler
    // except running()/job().
    void setIdleCallback(std::function<void()> callback);

    // Called with the progress when start() begins a crawl and after each
    // page it has read, on the thread that did it; must not call back into
    // the crawler. Setting another observer (or none) waits for a call
    // under way.
    void setProgressObserver(std::function<void(const CrawlProgress&)> observer);
    // The hooks of the crawls started from now on.
    void setItemHooks(CrawlItemHooks hooks);
    CrawlProgress progress() const;

    // A host that pushes back on the crawl's pages (see FetchedPage::
    // pushBack): the page is asked again after the host's back-off, up to
    // kPageRetries times; after the host's back-offs in a row reached the
    // pacing's bound the crawl pauses itself (every thread waits the
    // host's back-off, at least `leastPause`) and goes on, and after
    // `pausesBeforeEnd` such pauses without a page read between it ends,
    // the pages not read left unread. A page that was refused is never
    // read as a page without items.
    static constexpr int kPageRetries = 8;
    void setPausePolicy(std::chrono::milliseconds leastPause, int pausesBeforeEnd);
    // Hears of each pause of the crawl (its reason, GBK; how long it
    // waits) and of its end because of them (`ended`), on the crawler
    // thread; must not call back into the crawler. Also told by log lines.
    using PauseObserver = std::function<void(const std::string& why, std::chrono::milliseconds wait, bool ended)>;
    void setPauseObserver(PauseObserver observer);

    // Fetches a page with the crawl's fetcher, again while its host pushes
    // back as described above; each refusal is logged as `who` + why +
    // "，稍后重试". A page refused to the end has no body, its pushBack set
    // and its failure saying why. Used by the crawler threads and by
    // intake for its first page.
    FetchedPage fetchPolitely(const std::string& address, const AbortToken& abort, const std::string& who);
    // The crawl ended because its hosts kept refusing it.
    bool endedByRefusals() const { return endedByRefusals_.load(); }

    // Stops every crawl: no further page is taken, fetches under way are
    // told to give up, and no row or log line is added afterwards. Waits for
    // the threads. A later start() works again.
    void cancel();

    // The address of page `page` for the given kind and job; empty when the
    // combination has none.
    static std::string pageAddress(AddressKind kind, const CrawlJob& job, int page);

private:
    void run(int threadNo);
    void threadEnded();
    void reapFinished();

    ItemList& list_;
    RunLog& log_;
    PageFetcher fetcher_;
    const std::string itemPageHost_;

    std::atomic<AddressKind> kind_{AddressKind::None};
    AbortToken abort_;  // aborted by cancel() until every thread has ended

    void reportProgress(const CrawlProgress& progress);
    // The crawl pauses itself after a host's back-off (`why`, `backoff`);
    // false when it ends instead.
    bool pauseItself(const std::string& why, std::chrono::milliseconds backoff);
    // Waits while the crawl is paused; false when `abort` fired.
    bool waitWhilePaused(const AbortToken& abort);

    std::chrono::milliseconds leastPause_{10000};
    int pausesBeforeEnd_ = 3;
    std::mutex pauseMutex_;  // guards the pause state and the observer
    std::chrono::steady_clock::time_point resumeAt_{};
    int pausesInARow_ = 0;
    PauseObserver pauseObserver_;
    std::atomic<bool> endedByRefusals_{false};

    mutable std::mutex crawlLock_;  // guards job_ and progress_
    CrawlJob job_;
    CrawlProgress progress_;
    std::shared_ptr<const CrawlItemHooks> hooks_;       // the next crawls'
    std::shared_ptr<const CrawlItemHooks> crawlHooks_;  // the current crawl's

    std::mutex observerMutex_;
    std::function<void(const CrawlProgress&)> progressObserver_;

    // Serialises start(), cancel() and destruction.
    std::mutex controlMutex_;

    // Thread bookkeeping.
    struct Worker {
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    mutable std::mutex threadsMutex_;
    std::condition_variable idleChanged_;
    std::list<std::unique_ptr<Worker>> workers_;
    int runningCount_ = 0;
    int callbacksRunning_ = 0;  // crawl ends under way (their line and idle callback)
    std::function<void()> idleCallback_;
};

}  // namespace kestrelo
