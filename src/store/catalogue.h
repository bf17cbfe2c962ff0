// The catalogue of packaged items: every item a run packaged, with what it
// was then (shop, title, price, stock, hashes of its sale-property
// combinations and of its description), the package and the time. It
// answers which items were packaged before ("only new items"), lists what
// was packaged (by shop, since a date; tab-separated or CSV), and compares
// a shop's listing as crawled now with what was packaged from it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/database.h"

namespace kestrelo {

class Store;

struct PackagedItem {
    std::string itemId;
    std::string shop;   // the shop's key (shopKey) where known, else empty
    std::string title;  // GBK
    std::string price;  // as the shop lists it (before the run's price adjustment)
    std::string stock;
    std::string skuHash;          // contentHash of the sale-property combinations
    std::string descriptionHash;  // contentHash of the description
    std::string packagePath;      // file system bytes
    long long packagedAt = 0;     // seconds since the epoch

    bool operator==(const PackagedItem&) const = default;
};

// The hash recorded for a text (sale properties, a description): MD5 as 32
// lowercase hex digits.
std::string contentHash(std::string_view bytes);

// The key a shop is known by in the catalogue: the host of its address
// with its port if it names one (a shop's home page, one of its categories
// or its search page all give the same key), in lowercase, without scheme,
// path or white space around. Empty when the text holds no host.
std::string shopKey(std::string_view address);

struct CatalogueFilter {
    std::string shop;                // empty: every shop
    std::optional<long long> since;  // packaged at or after (seconds since the epoch)
};

enum class CatalogueFormat { Tab, Csv };

// A catalogue listing: a header line, then one line per item (CR LF line
// ends; GBK). Tab-separated fields hold no tab or line break (such
// characters become spaces); CSV fields are quoted where needed.
std::string catalogueHeader(CatalogueFormat format);
std::string catalogueLine(const PackagedItem& item, CatalogueFormat format);

// "YYYY-MM-DD" as the local midnight starting that day (seconds since the
// epoch); nothing when the text is not such a date.
std::optional<long long> localDayStart(std::string_view date);

// An item of a shop's listing as crawled.
struct ListedItem {
    std::string itemId;
    std::string price;  // may be empty: not compared
    std::string title;  // GBK
};

struct PriceChange {
    std::string itemId;
    std::string title;     // the listing's, else the catalogue's
    std::string oldPrice;  // the last packaged price
    std::string newPrice;  // the listing's
};

struct ShopChanges {
    std::vector<ListedItem> added;          // never packaged, in listing order
    std::vector<PriceChange> priceChanged;  // in listing order
    std::vector<PackagedItem> gone;         // last packaged from this shop, not listed now; by item id
    int unchanged = 0;                      // packaged before, same price (or none listed)
};

class Catalogue {
public:
    explicit Catalogue(Store& store) : store_(store) {}

    // Records the items in one transaction.
    StoreStatus record(const std::vector<PackagedItem>& items);

    // Calls `each` for every packaging that passes the filter, oldest first.
    StoreStatus forEach(const CatalogueFilter& filter, const std::function<void(const PackagedItem&)>& each);

    // Which of the ids were packaged before (in any run of this home).
    StoreResult<std::unordered_set<std::string>> packagedBefore(const std::vector<std::string>& itemIds);

    // The last packaging of an item, if it was ever packaged.
    StoreResult<std::optional<PackagedItem>> last(const std::string& itemId);

    // Compares a shop's listing with the catalogue: items never packaged,
    // items whose listed price differs from their last packaged price
    // (compared as numbers), and items last packaged from `shop` that the
    // listing no longer holds. An id listed twice counts once.
    StoreResult<ShopChanges> compareShop(const std::string& shop, const std::vector<ListedItem>& listing);

    // Items collected from a shop (a crawl of the shop or of one of its
    // categories), remembered in one transaction so that their shop is
    // known when they are packaged; an item collected again takes the
    // later shop.
    StoreStatus rememberCollected(const std::string& shop, const std::vector<std::string>& itemIds);
    // The shops the ids were last collected from; an id never collected
    // from a shop is not in the answer.
    StoreResult<std::unordered_map<std::string, std::string>> collectedShops(const std::vector<std::string>& itemIds);

private:
    Store& store_;
};

// Records the items on a connection already held (inside the caller's
// transaction).
StoreStatus recordPackagedItems(Database& database, const std::vector<PackagedItem>& items);

}  // namespace kestrelo
