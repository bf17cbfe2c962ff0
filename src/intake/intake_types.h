// Types shared by address intake and the shop crawler.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "net/abort_token.h"
#include "net/host_pacing.h"
#include "net/service_config.h"

namespace kestrelo {

// The intake mode chosen with the title-area buttons.
enum class AddressKind { None, SingleItem, Category, Shop };

// How a category of a shop is addressed.
enum class CategoryQuery { NoQuery = 0, ByScid = 1, ByCatId = 2, ByAddress = 3 };

// The one crawl description shared by the intake (which fills it) and every
// crawler thread (which reads it and advances pagesTaken).
struct CrawlJob {
    CategoryQuery queryKind = CategoryQuery::NoQuery;
    std::string queryPart;  // scid or catId value, or the whole address
    std::string host;       // host part of the typed address, no "http://"
    int totalPages = 0;
    int pagesTaken = 0;  // the next page to read is pagesTaken + 1
};

// A fetched page: its body bytes, empty on any failure, and why it failed
// when it ran out of time or over the size cap (other failures are not told
// apart from a wrong address). A bare body converts to one.
struct FetchedPage {
    FetchedPage(std::string bodyBytes = {}) : body(std::move(bodyBytes)) {}  // NOLINT: a body is a page
    std::string body;
    std::string failure;  // GBK, the user's words for the time-out or the cap; empty: none told
    bool timedOut = false;
    // Under a HostPacing: the page's host pushed back (a 429 or 503, a
    // verification, login or refusal page, a burst of connection resets),
    // why (GBK, "被限制访问：…", "服务限流：429（host）"), and what it did to the
    // host. Such a page has no body: it is never read as a page of items.
    std::string pushBack{};
    HostTrouble trouble{};
};

// Fetches one page with a plain GET. When `abort` is aborted the caller no
// longer wants the answer; a fetcher should then give up as soon as it can.
using PageFetcher = std::function<FetchedPage(const std::string& address, const AbortToken& abort)>;

// The marketplace's pages through BoundedRequester: the address alone,
// every other parameter at its default, watching `abort`; a page longer
// than `bodyLimit` bytes fails, and no request takes longer than
// `timeoutSeconds` (0: the requester's default of 90). Each request takes
// its host's turn in `pacing` (null: the calling thread's pacing, if any);
// a page its host pushed back with says so (FetchedPage::pushBack).
PageFetcher defaultPageFetcher(std::size_t bodyLimit = kPageBodyLimit, int timeoutSeconds = 0,
                               HostPacing* pacing = nullptr);

}  // namespace kestrelo
