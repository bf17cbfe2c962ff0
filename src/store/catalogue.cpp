/*
 * Appends a row to packaged for each packaging of an item and keeps in item the id of the latest
 * one, then lists, looks up and compares from those tables. recordPackagedItems writes both, and
 * queries for an item's last state join them on that id. A third table, collected, holds the shop
 * an id was crawled from, for rememberCollected and collectedShops. The Catalogue methods hold
 * store access as a local while they use the connection. The free functions turn rows into export
 * lines, prices into comparable integers and addresses into shop keys.
 */
#include "store/catalogue.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <unordered_map>

#include "store/store.h"
#include "support/gbk.h"
#include "support/md5_hex.h"
#include "support/numbers.h"
#include "support/text_cut.h"

namespace kestrelo {

namespace {

// Copies nine consecutive columns starting at first, with the statement standing on a row. The
// SELECT lists in forEach, last and compareShop follow this order, so a column moved here must
// move there too. bytes returns copies, so the item outlives the next step or reset.
PackagedItem readItem(const Statement& statement, int first)
{
    PackagedItem item;
    item.itemId = statement.bytes(first + 0);
    item.shop = statement.bytes(first + 1);
    item.title = statement.bytes(first + 2);
    item.price = statement.bytes(first + 3);
    item.stock = statement.bytes(first + 4);
    item.skuHash = statement.bytes(first + 5);
    item.descriptionHash = statement.bytes(first + 6);
    item.packagePath = statement.bytes(first + 7);
    item.packagedAt = statement.integer(first + 8);
    return item;
}

// A price as a whole number of ten-thousandths ("12", "12.5", "12.50"),
// or nothing when it is not a plain decimal.
std::optional<long long> priceUnits(std::string_view text)
{
    const std::string trimmed = trimSpaces(text);
    long long whole = 0;
    long long fraction = 0;
    int wholeDigits = 0;
    int fractionDigits = 0;
    bool point = false;
    for (char c : trimmed) {
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            if (point) {
                // Digits after the fourth pass only as zeros, so "1.50000" equals "1.5" while
                // "1.50001" gives nothing instead of being rounded.
                if (++fractionDigits > 4) {
                    if (c != '0') {
                        return std::nullopt;
                    }
                    continue;
                }
                fraction = fraction * 10 + (c - '0');
            } else {
                // Twelve whole digits, leading zeros included, keep the scaled result below 10 to
                // the 16th, within long long.
                if (++wholeDigits > 12) {
                    return std::nullopt;
                }
                whole = whole * 10 + (c - '0');
            }
        } else {
            return std::nullopt;
        }
    }
    if (wholeDigits == 0 || (point && fractionDigits == 0)) {
        return std::nullopt;
    }
    // Pads the fraction to four digits: "12.5" arrives with whole 12 and fraction 5, three rounds
    // make that 5000, and the result is 125000, as for "12.50".
    for (int n = std::min(fractionDigits, 4); n < 4; ++n) {
        fraction *= 10;
    }
    return whole * 10000 + fraction;
}

// Compares by value when both texts parse, so "12" equals "12.00". If either does not, such as
// "10-20", the trimmed texts must match exactly.
bool samePrice(std::string_view listed, std::string_view packaged)
{
    const auto a = priceUnits(listed);
    const auto b = priceUnits(packaged);
    if (a && b) {
        return *a == *b;
    }
    return trimSpaces(listed) == trimSpaces(packaged);
}

std::string timeText(long long seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string tabField(std::string_view text)
{
    std::string field(text);
    std::replace_if(
        field.begin(), field.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
    return field;
}

// Quotes are doubled; a field with a comma, quote or line break is quoted.
// GBK trail bytes are never '"', ',' or line breaks, so bytes can be looked
// at one by one.
std::string csvField(std::string_view text)
{
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string field = "\"";
    for (char c : text) {
        if (c == '"') {
            field += '"';
        }
        field += c;
    }
    return field + "\"";
}

// Fields are cleaned or quoted before joining, so only the separators added here split the line
// for a reader of the format.
std::string joinLine(const std::vector<std::string>& fields, CatalogueFormat format)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            line += format == CatalogueFormat::Tab ? '\t' : ',';
        }
        line += format == CatalogueFormat::Tab ? tabField(fields[i]) : csvField(fields[i]);
    }
    return line + "\r\n";
}

}  // namespace

std::string contentHash(std::string_view bytes) { return md5Hex(bytes); }

std::string shopKey(std::string_view address)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!address.empty() && blank(address.front())) {
        address.remove_prefix(1);
    }
    if (const auto scheme = address.find("://"); scheme != std::string_view::npos) {
        address.remove_prefix(scheme + 3);
    }
    // Without a path, query, fragment or blank, end is npos and substr takes the rest. A port
    // survives because ':' is not a stop character: "Shop:80/list" gives "shop:80".
    const auto end = address.find_first_of("/?# \t\r\n");
    std::string key(address.substr(0, end));
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return key;
}

std::string catalogueHeader(CatalogueFormat format)
{
    return joinLine({"时间", "宝贝ID", "店铺", "宝贝名称", "价格", "库存", "销售属性哈希", "描述哈希", "数据包"},
                    format);
}

std::string catalogueLine(const PackagedItem& item, CatalogueFormat format)
{
    return joinLine({timeText(item.packagedAt), item.itemId, item.shop, item.title, item.price, item.stock,
                     item.skuHash, item.descriptionHash, utf8ToGbk(item.packagePath)},
                    format);
}

std::optional<long long> localDayStart(std::string_view date)
{
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') {
        return std::nullopt;
    }
    const auto year = readWholeNumber(date.substr(0, 4), 1970, 9999);
    const auto month = readWholeNumber(date.substr(5, 2), 1, 12);
    const auto day = readWholeNumber(date.substr(8, 2), 1, 31);
    if (!year || !month || !day) {
        return std::nullopt;
    }
    std::tm local{};
    local.tm_year = static_cast<int>(*year - 1900);
    local.tm_mon = static_cast<int>(*month - 1);
    local.tm_mday = static_cast<int>(*day);
    // A negative value lets mktime work out whether summer time applies on that day; a fixed 0
    // would put midnight an hour off in summer where clocks change.
    local.tm_isdst = -1;
    const std::time_t start = std::mktime(&local);
    // mktime moves 31 February on to March: such a day does not exist.
    if (start == static_cast<std::time_t>(-1) || local.tm_mday != static_cast<int>(*day) ||
        local.tm_mon != static_cast<int>(*month - 1)) {
        return std::nullopt;
    }
    return static_cast<long long>(start);
}

// Adds one packaged row per element and points the item's last at it. An early return destroys the
// transaction uncommitted, which rolls back the rows inserted so far. Inside a caller's
// transaction this is a savepoint, so the caller still decides whether the rows stay. An id given
// twice gets two packaged rows, and last ends on the later one.
StoreStatus recordPackagedItems(Database& db, const std::vector<PackagedItem>& items)
{
    if (items.empty()) {
        return {};
    }
    Transaction transaction(db);
    if (!transaction.status()) {
        return transaction.status();
    }
    StoreResult<Statement> add = db.prepare(
        "INSERT INTO packaged(item_id, shop, title, price, stock, sku_hash, description_hash, package_path,"
        " packaged_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    // The item's last packaging; its shop stays known when a later
    // packaging did not know it.
    StoreResult<Statement> last = db.prepare(
        "INSERT INTO item(item_id, shop, last) VALUES(?1, ?2, ?3) ON CONFLICT(item_id) DO UPDATE SET"
        " last = excluded.last, shop = CASE WHEN excluded.shop <> '' THEN excluded.shop ELSE item.shop END");
    if (!add) {
        return add.status;
    }
    if (!last) {
        return last.status;
    }
    for (const PackagedItem& item : items) {
        add.value.bindText(1, item.itemId)
            .bindText(2, item.shop)
            .bindBytes(3, item.title)
            .bindText(4, item.price)
            .bindText(5, item.stock)
            .bindText(6, item.skuHash)
            .bindText(7, item.descriptionHash)
            .bindBytes(8, item.packagePath)
            .bind(9, item.packagedAt);
        if (StoreStatus done = add.value.run(); !done) {
            return done;
        }
        // The row id is read before this statement runs, because its own insert into item could
        // replace the connection's last insert id.
        last.value.bindText(1, item.itemId).bindText(2, item.shop).bind(3, db.lastInsertId());
        if (StoreStatus done = last.value.run(); !done) {
            return done;
        }
    }
    return transaction.commit();
}

StoreStatus Catalogue::record(const std::vector<PackagedItem>& items)
{
    Store::Access access = store_.access();
    return recordPackagedItems(access.database(), items);
}

// Passes rows on as they are stepped, without gathering them first. The callback runs while store
// access is held and the query is open, and its argument is a temporary, so it must copy what it
// keeps. If a step fails midway, items already passed on are not taken back.
StoreStatus Catalogue::forEach(const CatalogueFilter& filter, const std::function<void(const PackagedItem&)>& each)
{
    Store::Access access = store_.access();
    Database& db = access.database();
    // One statement for every filter: an absent part matches everything.
    StoreResult<Statement> query = db.prepare(
        "SELECT item_id, shop, title, price, stock, sku_hash, description_hash, package_path, packaged_at"
        " FROM packaged WHERE (?1 = '' OR shop = ?1) AND packaged_at >= ?2 ORDER BY packaged_at, id");
    if (!query) {
        return query.status;
    }
    // An empty filter.shop binds as '' and not as NULL, since a std::string's data pointer is
    // never null; that makes the shop condition true for every row. A missing since becomes the
    // lowest long long, which no stored integer is below.
    query.value.bindText(1, filter.shop).bind(2, filter.since.value_or(std::numeric_limits<long long>::min()));
    for (;;) {
        StoreResult<bool> row = query.value.next();
        if (!row) {
            return row.status;
        }
        if (!row.value) {
            return {};
        }
        each(readItem(query.value, 0));
    }
}

StoreResult<std::unordered_set<std::string>> Catalogue::packagedBefore(const std::vector<std::string>& itemIds)
{
    Store::Access access = store_.access();
    Database& db = access.database();
    StoreResult<Statement> known = db.prepare("SELECT 1 FROM item WHERE item_id = ?1");
    if (!known) {
        return known.status;
    }
    std::unordered_set<std::string> before;
    for (const std::string& id : itemIds) {
        StoreResult<bool> row = known.value.bindText(1, id).next();
        if (!row) {
            return row.status;
        }
        if (row.value) {
            before.insert(id);
        }
        // SQLite refuses new bindings on a statement that was stepped and not reset, so this runs
        // after a miss as well as a hit.
        known.value.reset();
    }
    return before;
}

// An id that was never packaged gives an ok status with an empty optional, so callers must check
// the status and the value separately.
StoreResult<std::optional<PackagedItem>> Catalogue::last(const std::string& itemId)
{
    Store::Access access = store_.access();
    Database& db = access.database();
    StoreResult<Statement> query = db.prepare(
        "SELECT p.item_id, p.shop, p.title, p.price, p.stock, p.sku_hash, p.description_hash, p.package_path,"
        " p.packaged_at FROM item i JOIN packaged p ON p.id = i.last WHERE i.item_id = ?1");
    if (!query) {
        return query.status;
    }
    StoreResult<bool> row = query.value.bindText(1, itemId).next();
    if (!row) {
        return row.status;
    }
    if (!row.value) {
        return std::optional<PackagedItem>();
    }
    return std::optional<PackagedItem>(readItem(query.value, 0));
}

// Loads the shop's last packagings into a map, then walks the listing and marks the entries it
// meets; those left unmarked are gone. Ids outside the map are looked up singly, as they may have
// been packaged under another shop. An empty listing therefore reports all the shop's items as
// gone.
StoreResult<ShopChanges> Catalogue::compareShop(const std::string& shop, const std::vector<ListedItem>& listing)
{
    Store::Access access = store_.access();
    Database& db = access.database();
    // One snapshot for the whole comparison.
    const ReadSnapshot snapshot(db);
    if (!snapshot.status()) {
        return snapshot.status();
    }

    // The shop's items in one pass over its index: most listed items are
    // among them, and the rest of them are the gone ones.
    StoreResult<Statement> ofShop =
        db.prepare("SELECT i.item_id, p.price, p.title FROM item i JOIN packaged p ON p.id = i.last WHERE i.shop = ?1");
    // A listed item packaged from elsewhere (or without a known shop).
    StoreResult<Statement> elsewhere =
        db.prepare("SELECT p.price, p.title FROM item i JOIN packaged p ON p.id = i.last WHERE i.item_id = ?1");
    StoreResult<Statement> whole = db.prepare(
        "SELECT p.item_id, p.shop, p.title, p.price, p.stock, p.sku_hash, p.description_hash, p.package_path,"
        " p.packaged_at FROM item i JOIN packaged p ON p.id = i.last WHERE i.item_id = ?1");
    for (StoreResult<Statement>* statement : {&ofShop, &elsewhere, &whole}) {
        if (!*statement) {
            return statement->status;
        }
    }

    struct Known {
        std::string price;
        std::string title;
        bool listed = false;
    };
    std::unordered_map<std::string, Known> known;
    ofShop.value.bindText(1, shop);
    for (;;) {
        StoreResult<bool> row = ofShop.value.next();
        if (!row) {
            return row.status;
        }
        if (!row.value) {
            break;
        }
        known.emplace(ofShop.value.bytes(0), Known{ofShop.value.bytes(1), ofShop.value.bytes(2)});
    }

    ShopChanges changes;
    // The views point into listing, which outlives this set and does not change meanwhile.
    std::unordered_set<std::string_view> seen;
    seen.reserve(listing.size() * 2);
    for (const ListedItem& item : listing) {
        // The first entry of an id decides: listed at "10" and again at "12", it is compared at
        // "10".
        if (!seen.insert(item.itemId).second) {
            continue;
        }
        std::string oldPrice;
        std::string oldTitle;
        if (auto at = known.find(item.itemId); at != known.end()) {
            at->second.listed = true;
            oldPrice = at->second.price;
            oldTitle = at->second.title;
        } else {
            StoreResult<bool> row = elsewhere.value.bindText(1, item.itemId).next();
            if (!row) {
                return row.status;
            }
            const bool packaged = row.value;
            if (packaged) {
                oldPrice = elsewhere.value.bytes(0);
                oldTitle = elsewhere.value.bytes(1);
            }
            // Reset before branching, so the continue below also leaves the statement ready for
            // the next id. Price and title are copied out first because a reset ends access to the
            // row.
            elsewhere.value.reset();
            if (!packaged) {
                changes.added.push_back(item);
                continue;
            }
        }
        // Against a last price of "12.50" (125000 units), a listed "12.5" is unchanged and "12.8"
        // (128000) is a change. An empty listed price counts as unchanged.
        if (!item.price.empty() && !samePrice(item.price, oldPrice)) {
            changes.priceChanged.push_back(
                {item.itemId, item.title.empty() ? std::move(oldTitle) : item.title, std::move(oldPrice), item.price});
        } else {
            ++changes.unchanged;
        }
    }

    std::vector<std::string> gone;
    for (const auto& [id, entry] : known) {
        if (!entry.listed) {
            gone.push_back(id);
        }
    }
    // The map yields entries in no fixed order, so sorting makes the result repeatable. Ids
    // compare as text: "10" comes before "9".
    std::sort(gone.begin(), gone.end());
    for (const std::string& id : gone) {
        // Full rows are fetched for gone items alone; the first pass read just price and title.
        // The shared snapshot keeps both reads on the same packaging.
        StoreResult<bool> row = whole.value.bindText(1, id).next();
        if (!row) {
            return row.status;
        }
        if (row.value) {
            changes.gone.push_back(readItem(whole.value, 0));
        }
        whole.value.reset();
    }
    return changes;
}

// Stamps the whole batch with one time and upserts by id. Unlike the item upsert in
// recordPackagedItems, the given shop replaces the old one even when empty. A failure on one id
// rolls back the batch.
StoreStatus Catalogue::rememberCollected(const std::string& shop, const std::vector<std::string>& itemIds)
{
    if (itemIds.empty()) {
        return {};
    }
    Store::Access access = store_.access();
    Database& db = access.database();
    Transaction transaction(db);
    if (!transaction.status()) {
        return transaction.status();
    }
    StoreResult<Statement> remember = db.prepare(
        "INSERT INTO collected(item_id, shop, collected_at) VALUES(?1, ?2, ?3) ON CONFLICT(item_id) DO UPDATE SET"
        " shop = excluded.shop, collected_at = excluded.collected_at");
    if (!remember) {
        return remember.status;
    }
    const long long now = static_cast<long long>(std::time(nullptr));
    for (const std::string& id : itemIds) {
        if (StoreStatus done = remember.value.bindText(1, id).bindText(2, shop).bind(3, now).run(); !done) {
            return done;
        }
    }
    return transaction.commit();
}

// An id without a row gets no entry and is not a failure; a repeated id writes the same key again.
StoreResult<std::unordered_map<std::string, std::string>> Catalogue::collectedShops(
    const std::vector<std::string>& itemIds)
{
    Store::Access access = store_.access();
    Database& db = access.database();
    StoreResult<Statement> query = db.prepare("SELECT shop FROM collected WHERE item_id = ?1");
    if (!query) {
        return query.status;
    }
    std::unordered_map<std::string, std::string> shops;
    for (const std::string& id : itemIds) {
        StoreResult<bool> row = query.value.bindText(1, id).next();
        if (!row) {
            return row.status;
        }
        if (row.value) {
            shops[id] = query.value.bytes(0);
        }
        query.value.reset();
    }
    return shops;
}

}  // namespace kestrelo
