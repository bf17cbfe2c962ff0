// The home's store at the sizes a shop owner reaches after years of weekly
// runs: a catalogue of 1,000,000 packagings (20 shops of 50,000 items) in a
// real database file.
//   - A shop's listing of 48,000 items compared with it (45,000 known, one
//     in twenty at another price, 3,000 new; 5,000 packaged items gone).
//     Target: at most 1 s.
//   - "Only new items": which of the same 48,000 ids were packaged before.
//   - The integrity check an open runs after an unclean end (quick check).
//   - A run's journal entry for one finished row of ~40 KB with its
//     pictures (one transaction), the store's cost per item of a run.
// The catalogue is built once per process (a few seconds) in a scratch
// folder and removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/catalogue.h"
#include "store/run_journal.h"
#include "store/store.h"

using namespace kestrelo;
namespace fs = std::filesystem;

namespace {

constexpr int kShops = 20;
constexpr int kItemsPerShop = 50000;
constexpr int kListed = 48000;
constexpr int kGone = kItemsPerShop - (kListed - 3000);  // packaged from shop 0, not listed

std::string shopAddress(int shop) { return "https://shop" + std::to_string(100000 + shop) + ".taobao.com"; }
std::string itemId(int shop, int n) { return std::to_string(500000000000LL + shop * 1000000LL + n); }

// One home for the whole process.
class BigCatalogue {
public:
    static BigCatalogue& instance()
    {
        static BigCatalogue catalogue;
        return catalogue;
    }
    ~BigCatalogue()
    {
        store_.reset();
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    Store* store() { return store_.get(); }
    const std::vector<ListedItem>& listing() const { return listing_; }

private:
    BigCatalogue()
    {
        std::string pattern = (fs::temp_directory_path() / "kestrelo-bench-store-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        home_ = pattern;
        StoreOpening opening = Store::open(home_);
        if (!opening.store) {
            return;
        }
        Catalogue catalogue(*opening.store);
        std::vector<PackagedItem> batch;
        for (int shop = 0; shop < kShops; ++shop) {
            batch.clear();
            for (int n = 0; n < kItemsPerShop; ++n) {
                PackagedItem item;
                item.itemId = itemId(shop, n);
                item.shop = shopAddress(shop);
                item.title = "item title number " + std::to_string(n) + " of a shop with a rather long name";
                item.price = std::to_string(10 + n % 500) + ".00";
                item.stock = std::to_string(n % 100);
                item.skuHash = contentHash(item.itemId + "sku");
                item.descriptionHash = contentHash(item.itemId + "desc");
                item.packagePath = "/home/owner/.local/share/kestrelo/csv17000" + std::to_string(shop) + ".csv";
                item.packagedAt = 1700000000LL + shop * 86400LL + n;
                batch.push_back(std::move(item));
            }
            if (!catalogue.record(batch)) {
                return;
            }
        }
        // Shop 0 as crawled now: its items from kGone on (one in twenty at
        // a new price), then 3,000 new ones.
        for (int n = kGone; n < kItemsPerShop; ++n) {
            const int price = 10 + n % 500 + (n % 20 == 0 ? 1 : 0);
            listing_.push_back({itemId(0, n), std::to_string(price) + ".00", "title"});
        }
        for (int n = 0; n < 3000; ++n) {
            listing_.push_back({itemId(0, kItemsPerShop + n), "99.00", "new title"});
        }
        store_ = std::move(opening.store);
    }

    fs::path home_;
    std::unique_ptr<Store> store_;
    std::vector<ListedItem> listing_;
};

void BM_CompareShop_48000_Against_1000000(benchmark::State& state)
{
    BigCatalogue& big = BigCatalogue::instance();
    if (big.store() == nullptr) {
        state.SkipWithError("the catalogue could not be built");
        return;
    }
    Catalogue catalogue(*big.store());
    ShopChanges last;
    for (auto _ : state) {
        StoreResult<ShopChanges> changes = catalogue.compareShop(shopAddress(0), big.listing());
        if (!changes) {
            state.SkipWithError(changes.message().c_str());
            return;
        }
        last = std::move(changes.value);
    }
    if (last.added.size() != 3000 || last.gone.size() != static_cast<std::size_t>(kGone) ||
        last.priceChanged.size() != static_cast<std::size_t>((kListed - 3000) / 20)) {
        state.SkipWithError("the comparison found other changes than were made");
    }
    state.counters["new"] = static_cast<double>(last.added.size());
    state.counters["changed"] = static_cast<double>(last.priceChanged.size());
    state.counters["gone"] = static_cast<double>(last.gone.size());
    state.counters["target_ms"] = 1000;
}
BENCHMARK(BM_CompareShop_48000_Against_1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PackagedBefore_48000(benchmark::State& state)
{
    BigCatalogue& big = BigCatalogue::instance();
    if (big.store() == nullptr) {
        state.SkipWithError("the catalogue could not be built");
        return;
    }
    std::vector<std::string> ids;
    for (const ListedItem& item : big.listing()) {
        ids.push_back(item.itemId);
    }
    Catalogue catalogue(*big.store());
    std::size_t known = 0;
    for (auto _ : state) {
        StoreResult<std::unordered_set<std::string>> before = catalogue.packagedBefore(ids);
        if (!before) {
            state.SkipWithError(before.message().c_str());
            return;
        }
        known = before.value.size();
    }
    if (known != static_cast<std::size_t>(kListed - 3000)) {
        state.SkipWithError("wrong count of items packaged before");
    }
}
BENCHMARK(BM_PackagedBefore_48000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The check an open runs after a use that did not end cleanly, over the
// whole catalogue.
void BM_QuickCheck_1000000(benchmark::State& state)
{
    BigCatalogue& big = BigCatalogue::instance();
    if (big.store() == nullptr) {
        state.SkipWithError("the catalogue could not be built");
        return;
    }
    for (auto _ : state) {
        Store::Access access = big.store()->access();
        if (!access.database().execute("PRAGMA quick_check")) {
            state.SkipWithError("the check failed");
            return;
        }
    }
}
BENCHMARK(BM_QuickCheck_1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One journal entry: a row of ~40 KB and 8 picture files.
void BM_JournalRow_40KB(benchmark::State& state)
{
    BigCatalogue& big = BigCatalogue::instance();
    if (big.store() == nullptr) {
        state.SkipWithError("the catalogue could not be built");
        return;
    }
    RunJournal journal(*big.store());
    StoreResult<long long> run = journal.start("/home/owner/list.txt", "/home/owner/csv1.csv", 1000000);
    if (!run) {
        state.SkipWithError(run.message().c_str());
        return;
    }
    FinishedRow row;
    row.itemId = "600000000001";
    row.listLine = "item title||600000000001||59.00||https://item.taobao.com/item.htm?id=600000000001";
    row.rowText = std::string(40000, 'r');
    for (int p = 0; p < 8; ++p) {
        row.pictureFiles.push_back("/home/owner/csv1/0123456789abcdef0123456789abcde" + std::to_string(p) + ".tbi");
    }
    int position = 0;
    for (auto _ : state) {
        row.position = position++;
        if (!journal.recordRow(run.value, row)) {
            state.SkipWithError("the row was not recorded");
            return;
        }
    }
    journal.discard(run.value);
}
BENCHMARK(BM_JournalRow_40KB)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
