// The shop change report: a shop's listing as crawled now against the
// catalogue of packaged items. What is new (never packaged), which prices
// changed, what is gone from the shop and, when the details are fetched as
// well, whose stock changed and whose description or sale properties
// changed. Both front ends run it through ShopChangeCheck and write the
// report with changeReportCsv and changeReportHtml.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/credential_ring.h"
#include "intake/intake_types.h"
#include "list/item_list.h"
#include "net/service_config.h"

namespace kestrelo {

class HostPacing;
class Store;
class XmlDocument;

enum class ChangeKind { New, PriceChanged, Gone, StockChanged, DetailsChanged };

inline constexpr ChangeKind kChangeKinds[] = {ChangeKind::New, ChangeKind::PriceChanged, ChangeKind::Gone,
                                              ChangeKind::StockChanged, ChangeKind::DetailsChanged};

// The kind's name in the report (GBK).
std::string changeKindName(ChangeKind kind);

struct ChangeRow {
    ChangeKind kind = ChangeKind::New;
    std::string itemId;
    std::string title;     // GBK
    std::string oldValue;  // the price, stock or hashes packaged last; empty for new items
    std::string newValue;  // the listing's price, the stock now, the hashes now; empty for gone items
    // The item's row for the list: its page address and the listing's
    // price (empty for gone items, which the listing no longer holds).
    std::string address;
    std::string price;
};

struct ChangeReport {
    std::string address;   // the shop's address as given (GBK)
    std::string shop;      // its key in the catalogue
    long long madeAt = 0;  // seconds since the epoch
    int listed = 0;        // items the crawl found (each id once)
    int unchanged = 0;     // packaged before, nothing changed
    bool details = false;  // stock, descriptions and sale properties were compared
    int detailsFailed = 0;
    std::vector<ChangeRow> rows;  // by kind (in kChangeKinds order), then listing order (gone: by id)

    int count(ChangeKind kind) const;
};

// The report as the seller's CSV: GBK, CR LF, a header line and one row
// per change (kind, item id, title, old, new); texts in double quotes.
std::string changeReportCsv(const ChangeReport& report);
// The report as one self-contained HTML page (UTF-8, style inline): a
// summary and one table per kind.
std::string changeReportHtml(const ChangeReport& report);
// The summary lines (GBK) both front ends show.
std::vector<std::string> changeReportSummary(const ChangeReport& report);

// The list rows of the report's rows of these kinds (gone items have none),
// each item once.
std::vector<ItemRow> listRowsOf(const ChangeReport& report, const std::vector<ChangeKind>& kinds);

// What the catalogue compares of an item's detail reply: its stock and the
// hashes of its sale-property combinations and of its description, made as
// a run makes them when it records the item (package/catalogue_entry.h).
struct DetailSnapshot {
    std::string stock;
    std::string skuHash;
    std::string descriptionHash;
};
DetailSnapshot detailSnapshot(const XmlDocument& reply);

struct ShopChangeSetup {
    std::string address;  // GBK, as typed
    bool details = false;
    ServiceConfig service;
    PageFetcher fetcher;                   // empty: the real network
    Store* store = nullptr;                // the home's store; required
    const CredentialRing* ring = nullptr;  // for the details
    HostPacing* pacing = nullptr;          // for the details; null: none
};

// How far a check has come.
struct ChangeProgress {
    enum class Stage { Crawl, Details } stage = Stage::Crawl;
    int done = 0;
    int total = 0;
};

struct ShopChangeOutcome {
    bool ok = false;
    std::string problem;  // GBK: why there is no report
    bool cancelled = false;
    ChangeReport report;
};

// One check of one shop. run() blocks; cancel() from another thread makes
// it end soon without a report.
class ShopChangeCheck {
public:
    explicit ShopChangeCheck(ShopChangeSetup setup);
    ShopChangeCheck(const ShopChangeCheck&) = delete;
    ShopChangeCheck& operator=(const ShopChangeCheck&) = delete;

    // Lines the crawl logs (GBK), as they come; called on the crawl's threads.
    void setLogObserver(std::function<void(const std::string&)> observer) { logObserver_ = std::move(observer); }
    void setProgressObserver(std::function<void(const ChangeProgress&)> observer)
    {
        progressObserver_ = std::move(observer);
    }

    // The store to compare with, when it was not known at construction
    // (before run()).
    void setStore(Store* store) { setup_.store = store; }

    ShopChangeOutcome run();
    void cancel();

private:
    void fetchDetails(ChangeReport& report, const std::vector<ChangeRow>& known);

    ShopChangeSetup setup_;
    std::function<void(const std::string&)> logObserver_;
    std::function<void(const ChangeProgress&)> progressObserver_;
    std::atomic<bool> cancelled_{false};
    std::mutex intakeMutex_;
    class LinkIntake* intake_ = nullptr;  // while the crawl runs
};

}  // namespace kestrelo
