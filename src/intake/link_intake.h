// Turns an item, category or shop address into list rows. Holds the intake
// mode and the address box's label and text, as the window shows them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "intake/intake_types.h"
#include "intake/shop_crawler.h"
#include "net/service_config.h"

namespace kestrelo {

class ItemList;
class RunLog;

// What one addToList call came to.
enum class IntakeResult {
    Nothing,       // blank address or no mode: nothing logged
    ItemAdded,     // one row appended
    Rejected,      // a failure line was logged, nothing started
    NoItems,       // the search page gave no page count
    CrawlStarted,  // the crawler threads are running
    Cancelled,     // cancel() came first
};

class LinkIntake {
public:
    using Completion = std::function<void(IntakeResult)>;

    // The fetcher is used for every page; see defaultPageFetcher() for the
    // production one.
    LinkIntake(ItemList& list, RunLog& log, ServiceConfig config, PageFetcher fetcher);
    // Cancels a request under way and every crawl, and waits for them.
    ~LinkIntake();
    LinkIntake(const LinkIntake&) = delete;
    LinkIntake& operator=(const LinkIntake&) = delete;

    // Mode texts, address labels and hint texts per kind (GBK).
    static std::string modeText(AddressKind kind);
    static std::string labelText(AddressKind kind);
    static std::string hintText(AddressKind kind);

    // A title-area mode button: the label becomes the kind's label; the box
    // gets the kind's hint when the kind changes; the kind becomes current.
    void setAddressKind(AddressKind kind);
    AddressKind addressKind() const;

    // The address box as the window shows it.
    std::string addressLabel() const;
    std::string addressText() const;
    void setAddressText(std::string text);  // the user typed
    // Mouse press in the box: a hint text is removed.
    void clearHint();
    // The box lost the focus: an exactly empty box gets the current hint.
    void restoreHint();

    // "添加到列表" with the box's text, or with `address`. The work runs on
    // the intake's own thread, one call after the other in call order;
    // `done` is called on that thread when the call has finished (for a
    // crawl: once the crawler threads are started, not when they end).
    void addToList(Completion done = {});
    void addToList(std::string address, Completion done);
    // The same, waiting for the call (not for the crawl) to finish.
    IntakeResult addToListAndWait(std::string address);

    ShopCrawler& crawler() { return crawler_; }

    // A shop or category address as a browser gives it, made what intake
    // reads: surrounding white space (half- and full-width) goes, "https://"
    // and a scheme in any letter case become "http://", an address without
    // a scheme gets "http://", and a "/" follows the host when nothing did.
    // Anything else stays as it was.
    static std::string normalisedAddress(std::string_view address);

    // Gives up a request under way and drops the calls not yet begun (their
    // completions get Cancelled), and stops every crawl. Waits for all.
    void cancel();

private:
    struct Task {
        AddressKind kind;
        std::string address;
        Completion done;
    };

    IntakeResult process(AddressKind kind, const std::string& address);
    IntakeResult addSingleItem(const std::string& address);
    IntakeResult addShop(const std::string& address);
    IntakeResult addCategory(const std::string& address);
    IntakeResult startFromSearchPage(const std::string& pageText, const char* noItemsLine);
    // The page's text, asked again while its host pushes back (see
    // ShopCrawler::fetchPolitely); why it failed stays in lastFailure_
    // (worker thread only).
    std::string fetch(const std::string& address);
    // Logs why the last fetch failed ("  " + what + " " + address + the
    // reason) when the fetcher said; false when it did not.
    bool logFetchFailure(const char* what, const std::string& address);
    void workerLoop();

    ItemList& list_;
    RunLog& log_;
    const ServiceConfig config_;
    PageFetcher fetcher_;
    std::string lastFailure_;
    bool lastTimedOut_ = false;
    bool lastRefused_ = false;  // the last page's host pushed back to the end
    ShopCrawler crawler_;

    mutable std::mutex boxMutex_;
    std::string label_;
    std::string text_;

    std::mutex taskMutex_;
    std::condition_variable taskReady_;
    std::condition_variable taskDone_;
    std::deque<Task> tasks_;
    bool busy_ = false;
    bool stopping_ = false;
    AbortToken requestAbort_;  // aborted by cancel() until the calls have ended
    std::thread worker_;
};

}  // namespace kestrelo
