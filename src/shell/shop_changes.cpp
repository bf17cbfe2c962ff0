/*
 * Compares a shop's current listing with the items packaged before and renders the differences as
 * CSV, HTML, summary lines or list rows. ShopChangeCheck::run() crawls the shop, gives up if a
 * page was missed, has Catalogue sort the items into new, repriced and gone, and then, if details
 * are wanted, lets fetchDetails() add stock and description changes found by worker threads. The
 * rendering functions work from the finished ChangeReport alone. cancelled_ is shared by run(),
 * the workers and cancel(), while intakeMutex_ guards the pointer through which cancel() reaches a
 * running crawl.
 */
#include "shell/shop_changes.h"

#include <algorithm>
#include <ctime>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "intake/link_intake.h"
#include "log/run_log.h"
#include "net/block_page.h"
#include "net/bounded_requester.h"
#include "net/host_pacing.h"
#include "net/item_detail_client.h"
#include "package/catalogue_entry.h"
#include "store/catalogue.h"
#include "store/store.h"
#include "support/gbk.h"
#include "support/xml_document.h"

namespace kestrelo {

namespace {

// Prefix of the paths read from a detail reply: detailSnapshot() appends num to it, fetchDetails()
// num_iid.
const std::string kItemPath = "item_get_response/item/";

// A CSV field in double quotes, its quotes doubled (GBK trail bytes are
// never '"').
std::string csvQuoted(std::string_view text)
{
    std::string field = "\"";
    for (const char c : text) {
        if (c == '"') {
            field += '"';
        }
        field += c;
    }
    return field + "\"";
}

// Escapes byte by byte without decoding the GBK. This works because the trail byte of a two-byte
// character is 0x40 or higher, above the five characters replaced here, so half a character is not
// mistaken for markup.
std::string htmlEscaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string localTimeText(long long seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // localtime_r fills the caller's own struct, where localtime would share one static buffer
    // between threads.
    localtime_r(&t, &local);
    // The format gives 19 characters for a four-digit year, so 32 bytes leave room for the
    // terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The column headings of old and new values per kind (GBK).
std::pair<std::string, std::string> valueHeadings(ChangeKind kind)
{
    // An empty half means the table has no such column: changeReportHtml() then leaves out both
    // heading and cells. New items have no old price, gone items no new one, and changed details
    // are named in the new column alone.
    switch (kind) {
    case ChangeKind::New: return {"", "价格"};
    case ChangeKind::PriceChanged: return {"原价格", "现价格"};
    case ChangeKind::Gone: return {"上次价格", ""};
    case ChangeKind::StockChanged: return {"原库存", "现库存"};
    case ChangeKind::DetailsChanged: return {"", "变化"};
    }
    return {};
}

}  // namespace

std::string changeKindName(ChangeKind kind)
{
    switch (kind) {
    case ChangeKind::New: return "新宝贝";
    case ChangeKind::PriceChanged: return "价格变化";
    case ChangeKind::Gone: return "已下架";
    case ChangeKind::StockChanged: return "库存变化";
    case ChangeKind::DetailsChanged: return "描述或销售属性变化";
    }
    return {};
}

// Counted from the rows on each call, so nothing has to be kept in step when rows are added. A
// repriced item whose stock changed too has two rows and counts once under each kind.
int ChangeReport::count(ChangeKind kind) const
{
    return static_cast<int>(
        std::count_if(rows.begin(), rows.end(), [kind](const ChangeRow& row) { return row.kind == kind; }));
}

std::string changeReportCsv(const ChangeReport& report)
{
    std::string text = "类型,宝贝ID,宝贝名称,原值,新值\r\n";
    for (const ChangeRow& row : report.rows) {
        // Titles and values may hold commas or quotes, hence csvQuoted(): a title a"b is written
        // as "a""b".
        text += changeKindName(row.kind) + "," + row.itemId + "," + csvQuoted(row.title) + "," +
                csvQuoted(row.oldValue) + "," + csvQuoted(row.newValue) + "\r\n";
    }
    return text;
}

std::vector<std::string> changeReportSummary(const ChangeReport& report)
{
    std::vector<std::string> lines;
    lines.push_back("店铺：" + report.address + "  共 " + std::to_string(report.listed) + " 个宝贝，未变化 " +
                    std::to_string(report.unchanged) + " 个");
    for (const ChangeKind kind : kChangeKinds) {
        // Without details these two kinds were not compared, and a line saying 0 would read as if
        // nothing had changed.
        if (!report.details && (kind == ChangeKind::StockChanged || kind == ChangeKind::DetailsChanged)) {
            continue;
        }
        lines.push_back(changeKindName(kind) + "：" + std::to_string(report.count(kind)) + " 个");
    }
    if (report.details && report.detailsFailed > 0) {
        lines.push_back("详情没有取到：" + std::to_string(report.detailsFailed) + " 个（未比较库存和描述）");
    }
    return lines;
}

std::string changeReportHtml(const ChangeReport& report)
{
    // Built in GBK, as every text here is, and converted once at the end.
    std::string html = "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>店铺更新 - " +
                       htmlEscaped(report.address) +
                       "</title>\n<style>\n"
                       "body{font-family:sans-serif;margin:2em;color:#222}\n"
                       "h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.6em}\n"
                       "table{border-collapse:collapse;width:100%}\n"
                       "th,td{border:1px solid #bbb;padding:4px 8px;text-align:left;vertical-align:top}\n"
                       "th{background:#eef2f7}td.n{text-align:right;white-space:nowrap}\n"
                       "p.none{color:#777}\n"
                       "</style>\n</head>\n<body>\n<h1>店铺更新报告</h1>\n<p>店铺：" +
                       htmlEscaped(report.address) + "<br>时间：" + localTimeText(report.madeAt) + "</p>\n<ul>\n";
    for (const std::string& line : changeReportSummary(report)) {
        html += "<li>" + htmlEscaped(line) + "</li>\n";
    }
    html += "</ul>\n";
    for (const ChangeKind kind : kChangeKinds) {
        // Leaves out the same kinds as the summary above, so that the two parts of the page agree.
        if (!report.details && (kind == ChangeKind::StockChanged || kind == ChangeKind::DetailsChanged)) {
            continue;
        }
        html += "<h2>" + changeKindName(kind) + "（" + std::to_string(report.count(kind)) + "）</h2>\n";
        if (report.count(kind) == 0) {
            html += "<p class=\"none\">无</p>\n";
            continue;
        }
        const auto [oldHeading, newHeading] = valueHeadings(kind);
        html += "<table>\n<tr><th>宝贝ID</th><th>宝贝名称</th>";
        if (!oldHeading.empty()) {
            html += "<th>" + oldHeading + "</th>";
        }
        if (!newHeading.empty()) {
            html += "<th>" + newHeading + "</th>";
        }
        html += "</tr>\n";
        // Filtering the whole report once per kind keeps the rows of a table in report order.
        for (const ChangeRow& row : report.rows) {
            if (row.kind != kind) {
                continue;
            }
            html += "<tr><td class=\"n\">" + htmlEscaped(row.itemId) + "</td><td>" + htmlEscaped(row.title) + "</td>";
            if (!oldHeading.empty()) {
                html += "<td class=\"n\">" + htmlEscaped(row.oldValue) + "</td>";
            }
            if (!newHeading.empty()) {
                html += "<td class=\"n\">" + htmlEscaped(row.newValue) + "</td>";
            }
            html += "</tr>\n";
        }
        html += "</table>\n";
    }
    html += "</body>\n</html>\n";
    return gbkToUtf8(html);
}

// The id is entered in taken last, after the address and kind tests, so a row that does not
// qualify cannot use up its item. With a price row and a stock row for one item, asking for both
// kinds gives one list row, and asking for StockChanged alone still finds the second.
std::vector<ItemRow> listRowsOf(const ChangeReport& report, const std::vector<ChangeKind>& kinds)
{
    std::vector<ItemRow> rows;
    std::unordered_set<std::string> taken;
    for (const ChangeRow& row : report.rows) {
        if (row.address.empty() || std::find(kinds.begin(), kinds.end(), row.kind) == kinds.end() ||
            !taken.insert(row.itemId).second) {
            continue;
        }
        rows.push_back({row.title, row.price, row.address, row.itemId});
    }
    return rows;
}

DetailSnapshot detailSnapshot(const XmlDocument& reply)
{
    // Hashed exactly as a run records the item, so that they compare.
    DetailSnapshot snapshot;
    snapshot.stock = reply.TextAt(kItemPath + "num");
    snapshot.skuHash = saleCombinationsHash(reply);
    snapshot.descriptionHash = descriptionHash(reply);
    return snapshot;
}

ShopChangeCheck::ShopChangeCheck(ShopChangeSetup setup) : setup_(std::move(setup)) {}

// The flag is set before the lock is taken, and run() tests it under the same lock before
// publishing intake_. So either run() sees the flag and does not start, or this sees the pointer
// and cancels the crawl. Nothing clears the flag, so a cancelled object cannot serve for another
// check.
void ShopChangeCheck::cancel()
{
    cancelled_ = true;
    std::lock_guard lock(intakeMutex_);
    if (intake_ != nullptr) {
        intake_->cancel();
    }
}

ShopChangeOutcome ShopChangeCheck::run()
{
    ShopChangeOutcome outcome;
    ChangeReport& report = outcome.report;
    report.address = setup_.address;
    report.shop = shopKey(setup_.address);
    report.details = setup_.details;
    report.madeAt = static_cast<long long>(std::time(nullptr));
    if (report.shop.empty()) {
        outcome.problem = "店铺地址不正确：" + setup_.address;
        return outcome;
    }
    // Tested before the crawl, so that no pages are fetched for a comparison that cannot be made;
    // fetchDetails() later relies on the pointer too.
    if (setup_.store == nullptr) {
        outcome.problem = "没有数据库：还没有生成过数据包，无从比较";
        return outcome;
    }

    // The crawl into a list of its own; a page that did not come makes the
    // listing incomplete, and an incomplete listing would call items gone
    // that are not.
    ItemList list;
    RunLog log(0);
    if (logObserver_) {
        log.addObserver([this](const std::string& line) { logObserver_(line); });
    }
    // Declared outside the block that holds the intake, because the fetcher keeps a reference to
    // it and must not outlive it.
    std::atomic<int> pagesMissing{0};
    const PageFetcher given = setup_.fetcher;
    const ServiceConfig service = setup_.service;
    PageFetcher fetcher = [given, service, &pagesMissing](const std::string& address, const AbortToken& abort) {
        FetchedPage page;
        long status = 200;
        std::string finalUrl;
        std::string contentType;
        // A supplied fetcher reports no status, so 200 stands and its page is judged by the body
        // and the block test.
        if (given) {
            page = given(address, abort);
        } else {
            BoundedRequest request;
            request.url = address;
            request.abort = &abort;
            request.maxBodyBytes = service.pageBodyLimit;
            request.timeoutSeconds = service.requestTimeoutSeconds;
            HttpResponse response = BoundedRequester::request(request);
            status = response.status;
            finalUrl = std::move(response.finalUrl);
            contentType = std::move(response.contentType);
            page = FetchedPage(std::move(response.body));
            page.timedOut = response.timedOut();
            if (response.timedOut() || response.tooLarge()) {
                page.failure = std::move(response.failure);
            }
        }
        const bool blocked =
            !page.body.empty() &&
            recogniseBlock({ExpectedReply::Page, status, address, finalUrl, contentType, page.body}).blocked();
        // An empty body, a recognised block page and a status outside 200 to 299 all count as a
        // miss. The body is cleared so that the crawler does not read items or links out of an
        // error page.
        if (page.body.empty() || blocked || status < 200 || status >= 300) {
            ++pagesMissing;
            page.body.clear();
        }
        return page;
    };
    IntakeResult crawl = IntakeResult::Nothing;
    {
        LinkIntake intake(list, log, setup_.service, fetcher);
        {
            // Test and publication share one lock. Were they apart, a cancel() falling between
            // them would find no intake to stop and the crawl would run on.
            std::lock_guard lock(intakeMutex_);
            if (cancelled_) {
                outcome.cancelled = true;
                outcome.problem = "已取消";
                return outcome;
            }
            intake_ = &intake;
        }
        intake.crawler().setProgressObserver([this](const CrawlProgress& progress) {
            if (progressObserver_) {
                progressObserver_({ChangeProgress::Stage::Crawl, progress.pagesDone, progress.totalPages});
            }
        });
        intake.setAddressKind(AddressKind::Shop);
        // cancel() may have come since intake_ was published; the crawl is then skipped and the
        // test after the block reports the cancellation.
        if (!cancelled_) {
            crawl = intake.addToListAndWait(LinkIntake::normalisedAddress(setup_.address));
        }
        // The crawler has to be idle before its observer is removed and the intake destroyed,
        // since both the observer and the fetcher use objects of this call.
        intake.crawler().waitUntilIdle();
        intake.crawler().setProgressObserver({});
        // Clearing the pointer under the lock means cancel() is either finished with the intake or
        // finds null. The lock, declared later, is released before the intake is destroyed.
        std::lock_guard lock(intakeMutex_);
        intake_ = nullptr;
    }
    // Tested before the missing pages, so that pages cut short by a cancel are reported as a
    // cancellation and not as an incomplete listing.
    if (cancelled_ || crawl == IntakeResult::Cancelled) {
        outcome.cancelled = true;
        outcome.problem = "已取消";
        return outcome;
    }
    if (crawl != IntakeResult::CrawlStarted) {
        outcome.problem = "没有取到店铺的宝贝列表：" + setup_.address;
        return outcome;
    }
    if (pagesMissing > 0) {
        outcome.problem = "店铺有 " + std::to_string(pagesMissing.load()) +
                          " 页宝贝列表没有取到，列表不完整，不能比较：" + setup_.address;
        return outcome;
    }

    // byId points into this vector, so it must stay unchanged and in scope for as long as rowFor
    // is used.
    const std::vector<ItemRow> crawled = list.rows();
    std::vector<ListedItem> listing;
    std::unordered_map<std::string, const ItemRow*> byId;
    for (const ItemRow& row : crawled) {
        // The first row of an id wins. Crawled ids A, B, A give a listing of A, B and listed = 2.
        if (byId.emplace(row.itemId, &row).second) {
            listing.push_back({row.itemId, row.price, row.name});
        }
    }
    report.listed = static_cast<int>(listing.size());

    Catalogue catalogue(*setup_.store);
    StoreResult<ShopChanges> compared = catalogue.compareShop(report.shop, listing);
    if (!compared) {
        outcome.problem = "数据库读取失败：" + compared.status.message;
        return outcome;
    }
    const ShopChanges& changes = compared.value;
    // Starts a row with what the listing knows of the item; the old and new values are left to the
    // caller. An id the listing lacks keeps an empty address and price.
    auto rowFor = [&byId](ChangeKind kind, const std::string& id, std::string title) {
        ChangeRow row;
        row.kind = kind;
        row.itemId = id;
        row.title = std::move(title);
        if (const auto at = byId.find(id); at != byId.end()) {
            row.address = at->second->address;
            row.price = at->second->price;
        }
        return row;
    };
    // Newly added ids, which have no packaged details to compare and are left out of the detail
    // requests below.
    std::unordered_set<std::string> notKnown;
    for (const ListedItem& item : changes.added) {
        ChangeRow row = rowFor(ChangeKind::New, item.itemId, item.title);
        row.newValue = item.price;
        report.rows.push_back(std::move(row));
        notKnown.insert(item.itemId);
    }
    for (const PriceChange& change : changes.priceChanged) {
        ChangeRow row = rowFor(ChangeKind::PriceChanged, change.itemId, change.title);
        row.oldValue = change.oldPrice;
        row.newValue = change.newPrice;
        report.rows.push_back(std::move(row));
    }
    // Built without rowFor, as these ids are not in the listing. The address stays empty, which is
    // how listRowsOf() knows to skip them.
    for (const PackagedItem& item : changes.gone) {
        ChangeRow row;
        row.kind = ChangeKind::Gone;
        row.itemId = item.itemId;
        row.title = item.title;
        row.oldValue = item.price;
        report.rows.push_back(std::move(row));
    }
    report.unchanged = changes.unchanged;

    if (setup_.details) {
        std::vector<ChangeRow> known;
        for (const ListedItem& item : listing) {
            if (notKnown.count(item.itemId) == 0) {
                // The kind is a placeholder: fetchDetails() copies these rows as templates and
                // sets the kind of each copy. Repriced items are included, since their stock may
                // have changed as well.
                known.push_back(rowFor(ChangeKind::StockChanged, item.itemId, item.title));
            }
        }
        fetchDetails(report, known);
        if (cancelled_) {
            outcome.cancelled = true;
            outcome.problem = "已取消";
            return outcome;
        }
    }
    // Failed details do not spoil the report; they are counted in detailsFailed and the price
    // comparison stands.
    outcome.ok = true;
    return outcome;
}

// Works in two steps: up to five threads fetch the snapshots into found, then, after they are
// joined, this thread alone compares them with the catalogue and changes the report. That way
// neither the report nor the catalogue needs a lock.
void ShopChangeCheck::fetchDetails(ChangeReport& report, const std::vector<ChangeRow>& known)
{
    if (known.empty()) {
        return;
    }
    // Without credentials nothing can be fetched, so the known items all count as failed and the
    // rows found so far stay.
    if (setup_.ring == nullptr || setup_.ring->empty()) {
        report.detailsFailed = static_cast<int>(known.size());
        return;
    }
    Catalogue catalogue(*setup_.store);
    const ItemDetailClient client(setup_.service);
    const CredentialRing& ring = *setup_.ring;
    constexpr int kThreads = 5;
    constexpr int kThrottledRetries = 8;

    struct Found {
        bool fetched = false;
        DetailSnapshot now;
    };
    // Sized in advance and never grown while the threads run. Each index is claimed by one thread,
    // so the slots are written without a lock.
    std::vector<Found> found(known.size());
    std::atomic<std::size_t> next{0};
    std::atomic<int> done{0};
    std::mutex progressMutex;
    auto work = [&](int threadNo) {
        const ScopedHostPacing pacing(setup_.pacing);
        // Threads begin at different credentials to spread the load. The position carries over
        // from item to item, so a thread stays with a credential that works.
        int credential = threadNo;
        for (;;) {
            // The atomic increment hands each index to one thread; a thread ends when it draws an
            // index past the last item.
            const std::size_t i = next++;
            if (i >= known.size() || cancelled_) {
                return;
            }
            XmlDocument document;
            int throttled = 0;
            // The header does not advance attempt, because a throttled reply should not use up a
            // credential. Up to eight throttled replies per item are retried; the ninth falls
            // through and moves on to the next credential, like a failed one. The item is given up
            // after as many attempts as the ring has credentials.
            for (int attempt = 0; attempt < ring.size() && !cancelled_;) {
                const DetailReply reply = client.fetchReply(known[i].itemId, ring.at(credential));
                if (reply.throttled && throttled++ < kThrottledRetries) {
                    continue;  // the same credential once the host's back-off is over
                }
                // A reply may parse and still not describe an item, so it counts as fetched when
                // it carries an item id.
                if (!reply.body.empty() && document.Load(reply.body) &&
                    !document.TextAt(kItemPath + "num_iid").empty()) {
                    found[i].fetched = true;
                    found[i].now = detailSnapshot(document);
                    break;
                }
                ++attempt;
                ++credential;
            }
            // Items that failed count as done too, so that progress still reaches the total. The
            // mutex keeps calls to the observer from overlapping.
            const int count = ++done;
            std::lock_guard lock(progressMutex);
            if (progressObserver_) {
                progressObserver_({ChangeProgress::Stage::Details, count, static_cast<int>(known.size())});
            }
        }
    };
    std::vector<std::thread> threads;
    // No more threads than items: 3 known items start 3 threads, 40 start 5.
    for (int t = 0; t < std::min<int>(kThreads, static_cast<int>(known.size())); ++t) {
        threads.emplace_back(work, t);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Some slots may be unfilled after a cancel and would be miscounted as failures. run() tests
    // the same flag and drops the report.
    if (cancelled_) {
        return;
    }

    // These ids are already outside the unchanged count and must not be subtracted from it again.
    std::unordered_set<std::string> repriced;
    for (const ChangeRow& row : report.rows) {
        if (row.kind == ChangeKind::PriceChanged) {
            repriced.insert(row.itemId);
        }
    }
    std::vector<ChangeRow> stockRows;
    std::vector<ChangeRow> detailRows;
    for (std::size_t i = 0; i < known.size(); ++i) {
        if (!found[i].fetched) {
            ++report.detailsFailed;
            continue;
        }
        StoreResult<std::optional<PackagedItem>> last = catalogue.last(known[i].itemId);
        if (!last || !last.value) {
            continue;
        }
        const PackagedItem& was = *last.value;
        const DetailSnapshot& now = found[i].now;
        // Set by either comparison, so an item with both a stock row and a details row lowers
        // unchanged once: 10 becomes 9, not 8.
        bool changed = false;
        // An empty recorded value means there is nothing to compare with, so it is not a change.
        // Stock is compared as text, as are the hashes below.
        if (!was.stock.empty() && was.stock != now.stock) {
            ChangeRow row = known[i];
            row.kind = ChangeKind::StockChanged;
            row.oldValue = was.stock;
            row.newValue = now.stock;
            stockRows.push_back(std::move(row));
            changed = true;
        }
        const bool description = !was.descriptionHash.empty() && was.descriptionHash != now.descriptionHash;
        const bool skus = !was.skuHash.empty() && was.skuHash != now.skuHash;
        if (description || skus) {
            ChangeRow row = known[i];
            row.kind = ChangeKind::DetailsChanged;
            // The cell names what changed instead of showing hashes. oldValue stays empty,
            // matching the missing old column in valueHeadings().
            row.newValue = description && skus ? "描述、销售属性" : description ? "描述" : "销售属性";
            detailRows.push_back(std::move(row));
            changed = true;
        }
        // An item counted unchanged by its price may have changed otherwise.
        if (changed && repriced.count(known[i].itemId) == 0 && report.unchanged > 0) {
            --report.unchanged;
        }
    }
    // Collected apart and appended in this order, stock before details, to keep the rows in
    // kChangeKinds order.
    for (auto* part : {&stockRows, &detailRows}) {
        for (ChangeRow& row : *part) {
            report.rows.push_back(std::move(row));
        }
    }
}

}  // namespace kestrelo
