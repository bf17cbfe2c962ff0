/*
 * Shares the numbered pages of one crawl job among a fixed set of threads and turns the items
 * matched on them into list rows. start() resets the pause state, job counters and progress, then
 * launches threads in run(), where each claims the next page under crawlLock_, fetches it through
 * fetchPolitely(), filters the items and appends them. A host's refusal seen by one thread becomes
 * a pause for all of them through resumeAt_, and too many pauses end the crawl by marking its
 * pages as taken. threadEnded() lets the last thread out close the crawl, and cancel() aborts and
 * joins. Callbacks other than the job edit and the progress observer run with none of the
 * crawler's state locks held.
 */
#include "intake/shop_crawler.h"

#include <exception>

#include "intake/page_layouts.h"
#include "list/item_list.h"
#include "log/run_log.h"
#include "net/host_pacing.h"
#include "support/text_cut.h"

namespace kestrelo {

// The list and the log are kept by reference and used from the crawler threads, so both must
// outlive this object. The fetcher is called by several threads at once and must allow that.
ShopCrawler::ShopCrawler(ItemList& list, RunLog& log, PageFetcher fetcher, std::string itemPageHost)
    : list_(list), log_(log), fetcher_(std::move(fetcher)), itemPageHost_(std::move(itemPageHost))
{
}

// The threads capture `this`, and destroying a joinable std::thread terminates the process, so
// they have to be joined before the members go.
ShopCrawler::~ShopCrawler() { cancel(); }

void ShopCrawler::setAddressKind(AddressKind kind) { kind_.store(kind); }

AddressKind ShopCrawler::addressKind() const { return kind_.load(); }

// `edit` runs with crawlLock_ held and the mutex is not recursive, so it must not call job(),
// progress() or anything else here that takes that lock.
void ShopCrawler::editJob(const std::function<void(CrawlJob&)>& edit)
{
    std::lock_guard lock(crawlLock_);
    edit(job_);
}

CrawlJob ShopCrawler::job() const
{
    std::lock_guard lock(crawlLock_);
    return job_;
}

std::string ShopCrawler::pageAddress(AddressKind kind, const CrawlJob& job, int page)
{
    const std::string p = std::to_string(page);
    if (kind == AddressKind::Shop) {
        return "http://" + job.host + "/search.htm?&pageNum=" + p;
    }
    if (kind != AddressKind::Category) {
        return {};
    }
    switch (job.queryKind) {
    case CategoryQuery::ByScid:
        return "http://" + job.host + "/search.htm?&search=y&scid=" + job.queryPart +
               "&viewType=grid&orderType=_hotsell&pageNum=" + p;
    case CategoryQuery::ByCatId:
        return "http://" + job.host + "/search.htm?&search=y&catId=" + job.queryPart +
               "&viewType=grid&orderType=_hotsell&pageNum=" + p;
    // The page number is joined on with '&', so queryPart has to be an address whose query string
    // has already begun.
    case CategoryQuery::ByAddress: return job.queryPart + "&pageNum=" + p;
    case CategoryQuery::NoQuery: break;
    }
    // With an empty address run() makes no request, yet the page still counts as done.
    return {};
}

void ShopCrawler::setProgressObserver(std::function<void(const CrawlProgress&)> observer)
{
    std::lock_guard lock(observerMutex_);
    progressObserver_ = std::move(observer);
}

CrawlProgress ShopCrawler::progress() const
{
    std::lock_guard lock(crawlLock_);
    return progress_;
}

// The observer is called under observerMutex_, so it hears one report at a time although several
// threads report. Callers pass a copy of the progress and do not hold crawlLock_ here.
void ShopCrawler::reportProgress(const CrawlProgress& progress)
{
    std::lock_guard lock(observerMutex_);
    if (progressObserver_) {
        progressObserver_(progress);
    }
}

void ShopCrawler::setItemHooks(CrawlItemHooks hooks)
{
    std::lock_guard lock(crawlLock_);
    // A new object is published instead of changing the old one: a running crawl keeps its own
    // through crawlHooks_, and a thread in the middle of a hook keeps it alive.
    hooks_ = std::make_shared<const CrawlItemHooks>(std::move(hooks));
}

// The values are read when the next pause is decided; a pause under way keeps its deadline. With
// pausesBeforeEnd 0 the first would-be pause already ends the crawl, since 1 > 0.
void ShopCrawler::setPausePolicy(std::chrono::milliseconds leastPause, int pausesBeforeEnd)
{
    std::lock_guard lock(pauseMutex_);
    leastPause_ = leastPause;
    pausesBeforeEnd_ = pausesBeforeEnd;
}

void ShopCrawler::setPauseObserver(PauseObserver observer)
{
    std::lock_guard lock(pauseMutex_);
    pauseObserver_ = std::move(observer);
}

bool ShopCrawler::waitWhilePaused(const AbortToken& abort)
{
    std::chrono::steady_clock::time_point until;
    {
        // Only the deadline is copied under the lock, so waiting threads do not block each other.
        // A running pause is not extended by further refusals, because pauseItself() returns early
        // until it is over.
        std::lock_guard lock(pauseMutex_);
        until = resumeAt_;
    }
    if (until <= std::chrono::steady_clock::now()) {
        return !abort.aborted();
    }
    return steadyPacingClock().waitUntil(until, &abort);
}

bool ShopCrawler::pauseItself(const std::string& why, std::chrono::milliseconds backoff)
{
    // Taken before pauseMutex_, so that crawlLock_ and pauseMutex_ are not held together and no
    // lock order between them is needed.
    CrawlProgress now = progress();
    std::string line;
    PauseObserver observer;
    std::chrono::milliseconds wait{0};
    bool ended = false;
    {
        std::lock_guard lock(pauseMutex_);
        if (std::chrono::steady_clock::now() < resumeAt_) {
            // A request that was under way when the pause began: the pause
            // already covers it.
            return !endedByRefusals_.load();
        }
        observer = pauseObserver_;
        // With the default limit of 3, the first three pauses in a row wait and the fourth
        // refusal, 4 > 3, ends the crawl. fetchPolitely() sets the count back to 0 when a page
        // arrives with a body.
        ended = ++pausesInARow_ > pausesBeforeEnd_;
        const std::string read =
            "已读取 " + std::to_string(now.pagesDone) + " / " + std::to_string(now.totalPages) + " 页";
        if (ended) {
            line = "  " + why + "，访问一直被限制，采集已结束：" + read + "，其余的页没有读取";
        } else {
            // A back-off of 4000 ms under a least pause of 10000 ms waits 10000 ms. The seconds in
            // the log line are rounded up, so 10500 ms reads as 11.
            wait = std::max(backoff, leastPause_);
            resumeAt_ = std::max(resumeAt_, std::chrono::steady_clock::now() + wait);
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
            line = "  " + why + "，访问被限制，采集已暂停，" + std::to_string(seconds) + " 秒后继续：" + read;
        }
    }
    if (ended) {
        // No page is taken any more; the threads leave after their page.
        bool first = !endedByRefusals_.exchange(true);
        {
            std::lock_guard lock(crawlLock_);
            // With 7 of 40 pages taken this sets 40, and the check at the top of run()'s loop then
            // sends each thread home.
            job_.pagesTaken = std::max(job_.pagesTaken, job_.totalPages);
        }
        if (!first) {
            return false;
        }
    }
    log_.append(line);
    if (observer) {
        observer(why, wait, ended);
    }
    return !ended;
}

FetchedPage ShopCrawler::fetchPolitely(const std::string& address, const AbortToken& abort, const std::string& who)
{
    ItemRetries retries(kPageRetries);
    for (;;) {
        if (!waitWhilePaused(abort)) {
            return {};
        }
        FetchedPage page = fetcher_ ? fetcher_(address, abort) : FetchedPage();
        // Either the crawl was aborted or the host did not push back. Only a page with a body
        // proves that the host answers again, so an empty one leaves the pause count alone.
        if (abort.aborted() || page.pushBack.empty()) {
            if (!abort.aborted() && !page.body.empty()) {
                std::lock_guard lock(pauseMutex_);
                pausesInARow_ = 0;
            }
            return page;
        }
        // Whatever came with a refusal is dropped so that it cannot be matched for items.
        page.body.clear();
        // The order of the tests matters: pauseItself() counts a pause, so it is reached only
        // while the crawl has not ended and the trouble has both pauseRun and backedOff set. Other
        // refusals go straight to the retry budget.
        const bool goOn = !endedByRefusals_.load() && (!page.trouble.pauseRun || !page.trouble.backedOff ||
                                                       pauseItself(page.pushBack, page.trouble.wait));
        if (!goOn) {
            page.failure = page.pushBack;
            return page;
        }
        if (!retries.spend()) {
            page.failure = page.pushBack + "，已重试 " + std::to_string(retries.spent()) + " 次";
            return page;
        }
        log_.append(who + page.pushBack + "，稍后重试");
    }
}

void ShopCrawler::start(int totalPages)
{
    std::lock_guard control(controlMutex_);
    {
        std::lock_guard lock(pauseMutex_);
        pausesInARow_ = 0;
        resumeAt_ = {};
    }
    endedByRefusals_.store(false);
    CrawlProgress begun;
    std::shared_ptr<const CrawlItemHooks> hooks;
    std::string host;
    {
        std::lock_guard lock(crawlLock_);
        job_.totalPages = totalPages;
        job_.pagesTaken = 0;
        progress_ = CrawlProgress{0, totalPages, 0, 0};
        begun = progress_;
        crawlHooks_ = hooks_;
        hooks = crawlHooks_;
        host = job_.host;
    }
    // Runs before any thread of this crawl exists, so begin() has returned before they call keep()
    // or found(). It also runs outside crawlLock_.
    if (hooks && hooks->begin) {
        hooks->begin(host);
    }
    reportProgress(begun);
    std::lock_guard lock(threadsMutex_);
    reapFinished();
    // The whole set is counted before the first thread starts, with threadsMutex_ held until all
    // are launched. A thread that finishes at once waits in threadEnded() and cannot bring the
    // count to zero early. Threads left from an earlier crawl stay counted: 2 become 7.
    runningCount_ += kThreadCount;
    for (int threadNo = 1; threadNo <= kThreadCount; ++threadNo) {
        auto worker = std::make_unique<Worker>();
        // The lambda needs the raw pointer because `worker` is moved into the list below. The
        // Worker stays at its heap address until its thread is joined.
        Worker* self = worker.get();
        worker->thread = std::thread([this, threadNo, self] {
            run(threadNo);
            threadEnded();
            self->finished.store(true);
        });
        workers_.push_back(std::move(worker));
    }
}

// Joins threads that have left their loop; called with threadsMutex_ held.
// `finished` is set after the thread's last use of the lock, so the join
// cannot wait on this thread.
void ShopCrawler::reapFinished()
{
    for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->finished.load()) {
            (*it)->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void ShopCrawler::threadEnded()
{
    std::function<void()> callback;
    bool last = false;
    {
        std::lock_guard lock(threadsMutex_);
        last = --runningCount_ == 0;
        if (last) {
            // The end's line and the idle callback: the crawl is idle when
            // both are done.
            callback = idleCallback_;
            // Raised under the same lock that took runningCount_ to zero, so waitUntilIdle()
            // cannot slip through before the closing line and the callback are done.
            ++callbacksRunning_;
        }
    }
    if (last && !abort_.aborted()) {
        // -1 means that the crawl has no keep filter and logs no line; with a filter even 0
        // skipped items are logged.
        int skipped = -1;
        {
            std::lock_guard lock(crawlLock_);
            if (crawlHooks_ && crawlHooks_->keep) {
                skipped = progress_.itemsSkipped;
            }
        }
        if (skipped >= 0) {
            log_.append("  跳过已打包过或已在列表中的宝贝 " + std::to_string(skipped) + " 个");
        }
    }
    if (callback) {
        // Called without threadsMutex_, as running() takes it. An aborted crawl also gets this
        // call.
        callback();
    }
    std::lock_guard lock(threadsMutex_);
    if (last) {
        --callbacksRunning_;
    }
    idleChanged_.notify_all();
}

bool ShopCrawler::running() const
{
    std::lock_guard lock(threadsMutex_);
    return runningCount_ > 0;
}

// Must not be called from the idle callback: callbacksRunning_ falls only after that callback
// returns, so the wait would never end.
void ShopCrawler::waitUntilIdle()
{
    std::unique_lock lock(threadsMutex_);
    idleChanged_.wait(lock, [this] { return runningCount_ == 0 && callbacksRunning_ == 0; });
}

bool ShopCrawler::waitUntilIdleFor(std::chrono::milliseconds bound)
{
    std::unique_lock lock(threadsMutex_);
    return idleChanged_.wait_for(lock, bound, [this] { return runningCount_ == 0 && callbacksRunning_ == 0; });
}

void ShopCrawler::setIdleCallback(std::function<void()> callback)
{
    std::lock_guard lock(threadsMutex_);
    idleCallback_ = std::move(callback);
}

// Holding controlMutex_ throughout keeps start() from launching threads between the abort and the
// reset. A crawler thread must not call this, as it would join itself.
void ShopCrawler::cancel()
{
    std::lock_guard control(controlMutex_);
    abort_.abort();
    std::list<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard lock(threadsMutex_);
        // The workers are moved out so that the joins happen without threadsMutex_, which each
        // thread still needs in threadEnded().
        workers.swap(workers_);
    }
    for (auto& worker : workers) {
        worker->thread.join();
    }
    // Reset only after the joins; a thread that had not yet looked at the token would otherwise
    // carry on crawling.
    abort_.reset();
}

void ShopCrawler::run(int threadNo)
{
    // Every request made on this thread watches the crawl's token.
    const ScopedAbortToken scopedAbort(&abort_);
    const std::string n = std::to_string(threadNo);
    for (;;) {
        if (abort_.aborted()) {
            return;
        }
        int page = 0;
        CrawlJob snapshot;
        std::shared_ptr<const CrawlItemHooks> hooks;
        {
            std::lock_guard lock(crawlLock_);
            // Check and claim share one lock, so no page number is given out twice in a crawl.
            // With 2 pages, two threads get 1 and 2 and the next one sees 2 >= 2 and leaves.
            if (job_.pagesTaken >= job_.totalPages) {
                return;
            }
            page = ++job_.pagesTaken;
            // The copy ties the host and query to this page even if editJob() changes the job
            // during the fetch.
            snapshot = job_;
            hooks = crawlHooks_;
        }

        std::string text;
        std::string failure;
        bool refused = false;
        const std::string address = pageAddress(kind_.load(), snapshot, page);
        const std::string pageLead = "  线程：" + n + "  第 " + std::to_string(page) + " 页";
        if (!address.empty() && fetcher_) {
            try {
                FetchedPage fetched = fetchPolitely(address, abort_, pageLead);
                text = pageText(fetched.body);
                failure = std::move(fetched.failure);
                refused = !fetched.pushBack.empty();
            } catch (const std::exception&) {
                // An exception leaving the thread function would terminate the process. The page
                // goes on without text, with `refused` still false.
                text.clear();
            }
        }
        if (abort_.aborted()) {
            return;
        }
        log_.append("  线程：" + n + "  正在读取宝贝列表 第：  " + std::to_string(page) + " /" +
                    std::to_string(snapshot.totalPages) + " 页");
        if (text.empty() && !failure.empty()) {
            log_.append(pageLead + "没有取到：" + failure);
        }

        // A refused page is not a page without items: it is not read and
        // not counted as read.
        const PageItems found = refused ? PageItems{} : matchItemPage(text);
        // found() gets all ids of the page before keep() is asked about the first of them.
        if (hooks && hooks->found && !found.items.empty()) {
            std::vector<std::string> ids;
            ids.reserve(found.items.size());
            for (const FoundItem& item : found.items) {
                ids.push_back(item.id);
            }
            hooks->found(snapshot.host, ids);
        }
        int appended = 0;
        int skipped = 0;
        for (const FoundItem& item : found.items) {
            if (abort_.aborted()) {
                break;
            }
            if (hooks && hooks->keep && !hooks->keep(item.id)) {
                ++skipped;
                continue;
            }
            list_.appendRow(item.title, item.price, "http://" + itemPageHost_ + "/item.htm?id=" + item.id, item.id);
            ++appended;
        }
        CrawlProgress now;
        {
            // Rows already appended are counted even when an abort cut the loop short, but the
            // page is not. For 40 items of which keep() turns down 12, itemsFound grows by 28 and
            // itemsSkipped by 12.
            std::lock_guard lock(crawlLock_);
            progress_.itemsFound += appended;
            progress_.itemsSkipped += skipped;
            if (!abort_.aborted() && !refused) {
                ++progress_.pagesDone;
            }
            now = progress_;
        }
        if (abort_.aborted()) {
            return;
        }
        reportProgress(now);

        if (!refused) {
            // The number logged is the size of the whole list, including rows from before this
            // crawl, not what this page added.
            log_.append("  线程：" + n + "  读取成功，成功提取了：  " + std::to_string(list_.rowCount()) + "  个宝贝");
            list_.refreshCount();
        }

        bool allTaken = false;
        {
            std::lock_guard lock(crawlLock_);
            allTaken = job_.pagesTaken == job_.totalPages;
        }
        if (allTaken) {
            log_.append("  宝贝下载完成 【共提取了：  " + std::to_string(list_.rowCount()) + "  个宝贝】");
        }
    }
}

}  // namespace kestrelo
