/*
 * Turns a typed address into list rows: an item page gives one row at once, while a shop or
 * category page gives a page total with which the crawler is started. addToList only queues a
 * task; one worker thread takes the tasks in order through process() and calls their completions.
 * boxMutex_ guards the label and text of the address box, and taskMutex_ guards the queue with
 * busy_ and stopping_. The fields lastFailure_, lastTimedOut_ and lastRefused_ carry the outcome
 * of the latest fetch to the code that reports it.
 */
#include "intake/link_intake.h"

#include <chrono>

#include <climits>
#include <cmath>
#include <exception>
#include <future>

#include "intake/page_layouts.h"
#include "list/item_list.h"
#include "log/run_log.h"
#include "support/gbk.h"
#include "support/numbers.h"
#include "support/text_cut.h"

namespace kestrelo {
namespace {

const char* const kItemHint = "请输入宝贝地址";
const char* const kCategoryHint = "请输入列表地址";
const char* const kShopHint = "请输入店铺地址";

const char* const kItemFailure = "  地址输入不正确，未识别到宝贝！";
const char* const kShopFailure = "  店铺地址输入不正确，未识别到宝贝！";
const char* const kCategoryFailure = "  分类地址输入不正确，未识别到宝贝！";
const char* const kCategoryEmptyPage = "  店铺地址输入不正确，未识别到宝贝！1";
const char* const kShopNoItems = "  该店铺未识别到宝贝！";
const char* const kCategoryNoItems = "  该分类未识别到宝贝！";

// The page count text as a page total: its leading number, truncated,
// kept within int.
int pageTotal(double value)
{
    // The range is tested before the cast, because converting a double outside int is undefined.
    // The negated form also catches NaN, which ends as INT_MIN. So 3.9 gives 3 and 1e12 gives
    // INT_MAX.
    if (!(value > INT_MIN) || !(value < INT_MAX)) {
        return value > 0 ? INT_MAX : INT_MIN;
    }
    return static_cast<int>(std::trunc(value));
}

}  // namespace

// Members are initialised in the order the class declares them: config_ and fetcher_ must come
// before crawler_, which reads config_.itemHost and moves the parameter away.
LinkIntake::LinkIntake(ItemList& list, RunLog& log, ServiceConfig config, PageFetcher fetcher)
    : list_(list),
      log_(log),
      config_(std::move(config)),
      fetcher_(fetcher),
      crawler_(list, log, std::move(fetcher), config_.itemHost),
      label_("商品地址："),
      text_(kItemHint)
{
    // Started in the body, when the members that the loop uses are built.
    worker_ = std::thread([this] { workerLoop(); });
}

LinkIntake::~LinkIntake()
{
    // Ends the running fetch first, so that join() does not wait for a slow page. stopping_ is
    // then set under the lock, or the worker could miss it between testing and sleeping.
    cancel();
    {
        std::lock_guard lock(taskMutex_);
        stopping_ = true;
    }
    taskReady_.notify_all();
    worker_.join();
}

std::string LinkIntake::modeText(AddressKind kind)
{
    switch (kind) {
    case AddressKind::SingleItem: return "单品";
    case AddressKind::Category: return "列表";
    case AddressKind::Shop: return "店铺";
    case AddressKind::None: break;
    }
    return {};
}

std::string LinkIntake::labelText(AddressKind kind)
{
    switch (kind) {
    case AddressKind::SingleItem: return "宝贝地址：";
    case AddressKind::Category: return "列表地址：";
    case AddressKind::Shop: return "店铺地址：";
    case AddressKind::None: break;
    }
    return "商品地址：";
}

std::string LinkIntake::hintText(AddressKind kind)
{
    switch (kind) {
    case AddressKind::Category: return kCategoryHint;
    case AddressKind::Shop: return kShopHint;
    case AddressKind::SingleItem:
    case AddressKind::None: break;
    }
    return kItemHint;
}

void LinkIntake::setAddressKind(AddressKind kind)
{
    std::lock_guard lock(boxMutex_);
    label_ = labelText(kind);
    // Choosing the same mode again keeps what the user typed; only a change of mode puts a hint in
    // its place. The comparison must therefore come before crawler_ gets the new kind.
    if (crawler_.addressKind() != kind) {
        text_ = hintText(kind);
    }
    crawler_.setAddressKind(kind);
}

AddressKind LinkIntake::addressKind() const { return crawler_.addressKind(); }

std::string LinkIntake::addressLabel() const
{
    std::lock_guard lock(boxMutex_);
    return label_;
}

std::string LinkIntake::addressText() const
{
    std::lock_guard lock(boxMutex_);
    return text_;
}

void LinkIntake::setAddressText(std::string text)
{
    std::lock_guard lock(boxMutex_);
    text_ = std::move(text);
}

void LinkIntake::clearHint()
{
    std::lock_guard lock(boxMutex_);
    // Tests all three hints, so one left in the box from another mode is cleared as well.
    if (text_ == kItemHint || text_ == kCategoryHint || text_ == kShopHint) {
        text_.clear();
    }
}

void LinkIntake::restoreHint()
{
    std::lock_guard lock(boxMutex_);
    const AddressKind kind = crawler_.addressKind();
    // With no mode chosen, an emptied box stays empty.
    if (text_.empty() && kind != AddressKind::None) {
        text_ = hintText(kind);
    }
}

void LinkIntake::addToList(Completion done) { addToList(addressText(), std::move(done)); }

void LinkIntake::addToList(std::string address, Completion done)
{
    {
        std::lock_guard lock(taskMutex_);
        // The mode is taken now and not when the task runs, so a later change of mode does not
        // alter what is already queued.
        tasks_.push_back({crawler_.addressKind(), std::move(address), std::move(done)});
    }
    taskReady_.notify_all();
}

// Not for use in a completion on the worker thread, which would then wait for itself. The promise
// is shared with the callback, so it lives until set_value has returned even if this call has
// already woken and left.
IntakeResult LinkIntake::addToListAndWait(std::string address)
{
    auto promise = std::make_shared<std::promise<IntakeResult>>();
    std::future<IntakeResult> future = promise->get_future();
    addToList(std::move(address), [promise](IntakeResult result) { promise->set_value(result); });
    return future.get();
}

// Returns once the worker is idle and the crawler has been told to cancel. It must not be called
// from a completion on the worker thread: busy_ stays set until that completion returns, so the
// wait would not end.
void LinkIntake::cancel()
{
    std::deque<Task> dropped;
    {
        std::unique_lock lock(taskMutex_);
        // Abort and swap happen under one lock, so the worker cannot take a waiting task in
        // between. A task queued while this waits meets the aborted token and ends as Cancelled.
        requestAbort_.abort();
        dropped.swap(tasks_);
        taskDone_.wait(lock, [this] { return !busy_; });
    }
    // These completions run on the calling thread and outside the lock, so one may call addToList
    // without a deadlock.
    for (Task& task : dropped) {
        if (task.done) {
            task.done(IntakeResult::Cancelled);
        }
    }
    // Comes after the wait, since a task still running could start the crawler again behind this
    // call. The token is reset last, so tasks taken up to then still end as Cancelled.
    crawler_.cancel();
    requestAbort_.reset();
}

void LinkIntake::workerLoop()
{
    const ScopedAbortToken scopedAbort(&requestAbort_);
    for (;;) {
        Task task;
        {
            std::unique_lock lock(taskMutex_);
            taskReady_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Tests the queue and not stopping_, so tasks still waiting get their completion
            // before the thread ends.
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
            // Set under the same lock as the pop, so cancel() cannot see an idle worker while a
            // task is in hand.
            busy_ = true;
        }
        IntakeResult result = IntakeResult::Cancelled;
        if (!requestAbort_.aborted()) {
            // An exception that left the thread function would end the program; here it costs only
            // this one task.
            try {
                result = process(task.kind, task.address);
            } catch (const std::exception&) {
                result = IntakeResult::Rejected;
            }
        }
        // Called before busy_ falls, so when cancel() returns, the completion of the task it
        // waited for has finished.
        if (task.done) {
            task.done(result);
        }
        {
            std::lock_guard lock(taskMutex_);
            busy_ = false;
        }
        taskDone_.notify_all();
    }
}

// Returns the page text, or an empty string on failure. The three fields are cleared first, so an
// early return or an exception does not leave the reason of an earlier fetch behind. They hold
// until the next fetch and must be read before it.
std::string LinkIntake::fetch(const std::string& address)
{
    lastFailure_.clear();
    lastTimedOut_ = false;
    lastRefused_ = false;
    if (!fetcher_) {
        return {};
    }
    try {
        FetchedPage page = crawler_.fetchPolitely(address, requestAbort_, "  " + address + " ");
        lastFailure_ = std::move(page.failure);
        lastTimedOut_ = page.timedOut;
        lastRefused_ = !page.pushBack.empty();
        return pageText(page.body);
    } catch (const std::exception&) {
        return {};
    }
}

// Returns false and logs nothing when the fetch gave no reason; the caller then writes its own
// line.
bool LinkIntake::logFetchFailure(const char* what, const std::string& address)
{
    if (lastFailure_.empty()) {
        return false;
    }
    log_.append(std::string("  ") + what + " " + address + " " + lastFailure_ + (lastTimedOut_ ? "，没有回复" : ""));
    return true;
}

// Gives the form that addShop and addCategory cut the host from: the http scheme, the host, then a
// slash. The scheme is matched in any case, and https becomes http. A bare host gets a slash at
// its end, and a host followed directly by ?x=1 becomes host/?x=1.
std::string LinkIntake::normalisedAddress(std::string_view address)
{
    std::string text(address);
    // Tabs and line breaks come with a pasted address as spaces do.
    for (char& c : text) {
        if (c == '\t' || c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    text = trimSpaces(text);
    if (text.empty()) {
        return text;
    }
    const auto startsWithNoCase = [&text](std::string_view prefix) {
        if (text.size() < prefix.size()) {
            return false;
        }
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            const char c = text[i];
            // Only the typed text is folded to lower case, so the prefix must be passed in lower
            // case.
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) {
                return false;
            }
        }
        return true;
    };
    std::string rest;
    if (startsWithNoCase("https://")) {
        rest = text.substr(8);
    } else if (startsWithNoCase("http://")) {
        rest = text.substr(7);
    } else if (text.find("://") != std::string::npos) {
        return text;  // another scheme: left for the address rules to refuse
    } else {
        rest = text;
    }
    const std::size_t hostEnd = rest.find_first_of("/?#");
    if (hostEnd == std::string::npos) {
        rest += '/';
    } else if (rest[hostEnd] != '/') {
        rest.insert(hostEnd, 1, '/');
    }
    return "http://" + rest;
}

IntakeResult LinkIntake::process(AddressKind kind, const std::string& typed)
{
    if (trimSpaces(typed).empty()) {
        return IntakeResult::Nothing;
    }
    // Shop and category addresses are read in one form whatever the browser
    // gave; an item address is fetched as it was typed.
    const std::string address =
        kind == AddressKind::Shop || kind == AddressKind::Category ? normalisedAddress(typed) : typed;
    // The job outlives a task, so the category fields of the one before are cleared first. A shop
    // then runs with NoQuery.
    crawler_.editJob([](CrawlJob& job) {
        job.queryKind = CategoryQuery::NoQuery;
        job.queryPart.clear();
    });
    switch (kind) {
    case AddressKind::SingleItem: return addSingleItem(address);
    case AddressKind::Shop: return addShop(address);
    case AddressKind::Category: return addCategory(address);
    case AddressKind::None: break;
    }
    return IntakeResult::Nothing;
}

IntakeResult LinkIntake::addSingleItem(const std::string& address)
{
    const std::string page = fetch(address);
    // Tested before the page is read: an aborted fetch may give an empty page, which would be
    // logged as a wrong address.
    if (requestAbort_.aborted()) {
        return IntakeResult::Cancelled;
    }
    // Tried in this order, and the first pair that encloses more than blanks gives the id. The
    // order of the table decides, not the order within the page.
    static const char* const kIdMarkers[][2] = {
        {"itemId:\"", "\","},
        {"itemId:'", "',"},
        {"item_id\" value=\"", "\"/>"},
        {"J_itemId\" value='", "'/>"},
    };
    std::string id;
    for (const auto& marker : kIdMarkers) {
        std::string candidate = textBetween(page, marker[0], marker[1]);
        if (!trimSpaces(candidate).empty()) {
            id = std::move(candidate);
            break;
        }
    }
    if (id.empty()) {
        // A page that did not come (time-out, the size cap) says nothing of
        // the address.
        if (!(page.empty() && logFetchFailure("宝贝页面", address))) {
            log_.append(kItemFailure);
        }
        return IntakeResult::Rejected;
    }
    std::string title = textBetween(page, "<title>", "</title>");
    if (title.empty()) {
        title = textBetween(page, "<title >", "</title>");
    }
    if (trimSpaces(title).empty()) {
        log_.append(kItemFailure);
        return IntakeResult::Rejected;
    }
    list_.appendRow(decodeEntities(title), "", address, std::move(id));
    list_.refreshCount();
    return IntakeResult::ItemAdded;
}

IntakeResult LinkIntake::addShop(const std::string& address)
{
    const std::string host = trimSpaces(textBetween(address, "http://", "/"));
    // Item pages live on these two hosts, so an item address typed in shop mode is refused before
    // anything is fetched.
    if (host.empty() || host == config_.itemHost || host == config_.mallItemHost) {
        log_.append(kShopFailure);
        return IntakeResult::Rejected;
    }
    crawler_.editJob([&host](CrawlJob& job) { job.host = host; });
    const std::string searchAddress = "http://" + host + "/search.htm?search=y";
    const auto begin = std::chrono::steady_clock::now();
    const std::string page = fetch(searchAddress);
    const auto took = std::chrono::steady_clock::now() - begin;
    if (requestAbort_.aborted()) {
        return IntakeResult::Cancelled;
    }
    if (page.empty()) {
        // A shop page that did not come (time-out, the size cap) is reported
        // as such, not as a wrong address. A fetcher that does not tell why
        // is taken to have run out of time when it took the whole bound.
        const int bound = config_.requestTimeoutSeconds;
        if (!logFetchFailure("店铺页面", searchAddress)) {
            // With a bound of 90 seconds, an empty answer after 89.75 seconds or more counts as a
            // time-out. The 250 ms let a wait that ended slightly early still count.
            if (took >= std::chrono::milliseconds(bound * 1000L - 250)) {
                log_.append("  店铺页面 " + searchAddress + " 等待 " + std::to_string(bound) + " 秒后超时，没有回复");
            } else {
                log_.append(kShopFailure);
            }
        }
    }
    if (lastRefused_) {
        return IntakeResult::Rejected;  // a refused page says nothing of the shop's items
    }
    // An empty page that was not refused comes here too; it holds no page count to start a crawl
    // with.
    return startFromSearchPage(page, kShopNoItems);
}

IntakeResult LinkIntake::addCategory(const std::string& address)
{
    // Each later match below overwrites the earlier ones, so the order of the tests is the order
    // of precedence. An address with &scid=12&catId=34& ends as ByCatId with 34. One with
    // category-56. in its path gives 56, but if scid= is there as well, the whole address is kept
    // as ByAddress.
    CategoryQuery kind = CategoryQuery::NoQuery;
    std::string part;
    if (containsText(address, "scid=")) {
        kind = CategoryQuery::ByScid;
        part = trimSpaces(textBetween(address, "&scid=", "&"));
    }
    if (containsText(address, "catId=")) {
        kind = CategoryQuery::ByCatId;
        part = trimSpaces(textBetween(address, "&catId=", "&"));
    }
    if (containsText(address, "category-")) {
        kind = CategoryQuery::ByCatId;
        part = trimSpaces(textBetween(address, "category-", "."));
    }
    if (containsText(address, "searcy_type") || containsText(address, "categoryp")) {
        kind = CategoryQuery::ByAddress;
        part = trimSpaces(address);
    }
    if (containsText(address, "category-") && containsText(address, "scid=")) {
        kind = CategoryQuery::ByAddress;
        part = trimSpaces(address);
    }
    crawler_.editJob([kind, &part](CrawlJob& job) {
        job.queryKind = kind;
        job.queryPart = part;
    });
    if (part.empty()) {
        log_.append(kCategoryFailure);
        return IntakeResult::Rejected;
    }
    const std::string page = fetch(address);
    if (requestAbort_.aborted()) {
        return IntakeResult::Cancelled;
    }
    // For an empty page logFetchFailure writes the reason itself if it has one; the general line
    // follows only when it has none.
    if (page.empty() && !logFetchFailure("分类页面", address)) {
        log_.append(kCategoryEmptyPage);
    }
    if (lastRefused_) {
        return IntakeResult::Rejected;  // a refused page says nothing of the category's items
    }
    const std::string host = trimSpaces(textBetween(address, "http://", "/"));
    // The query fields were stored above. The host completes the job, which has to be ready before
    // start() sets the crawl going.
    crawler_.editJob([&host](CrawlJob& job) { job.host = host; });
    return startFromSearchPage(page, kCategoryNoItems);
}

// Shared end of the shop and category paths: logs the number of matches, finds the page total and
// starts the crawl. noItemsLine is the caller's wording for a page without a total.
IntakeResult LinkIntake::startFromSearchPage(const std::string& page, const char* noItemsLine)
{
    log_.append("  共搜索到：" + trimSpaces(textBetween(page, "共搜索到<span>", "</span>个符合条件的商品。")) +
                " 个商品");
    std::string info = textBetween(page, "<span class=\"page-info\">", "</span>");
    // The second markup is tried only when the first is not there or is empty.
    if (info.empty()) {
        info = textBetween(page, "<b class=\"ui-page-s-len\">", "</b>");
    }
    // The total stands after the last slash: an info text of 1/15 gives n = 15, which is logged as
    // text and passed to start() as the number 15.
    const std::string n = textAfterLast(info, "/");
    const double total = leadingAsciiNumber(n);
    // The total is a double, so it is compared with a small bound and not with 0 itself.
    if (std::fabs(total) <= 0.0000001) {
        log_.append(noItemsLine);
        return IntakeResult::NoItems;
    }
    log_.append("  宝贝页码从第 1 页到第  " + n + "  页下载，总页码数是 " + n + " 页！");
    crawler_.start(pageTotal(total));
    // Says only that the crawl has begun; the crawler reads the pages on its own, and this task is
    // then finished.
    return IntakeResult::CrawlStarted;
}

}  // namespace kestrelo
