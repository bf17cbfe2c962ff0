// A crawl of 50 pages x 40 items from the sandbox with 20 ms latency per
// reply. Lower bound: the search page (20 ms) plus 50 x 20 ms / 5 threads
// = 220 ms; target within 1.2 times that (264 ms).
#include <benchmark/benchmark.h>

#include "intake/link_intake.h"
#include "list/item_list.h"
#include "log/run_log.h"
#include "sandbox/sandbox.h"

namespace {

void BM_CrawlShop_50x40_20ms(benchmark::State& state)
{
    using namespace kestrelo;
    sandbox::Sandbox sb;
    sandbox::SandboxOptions options;
    options.shopCount = static_cast<int>(state.range(0));  // shop n uses layout n
    options.itemsPerShop = 50 * 40;
    options.itemsPerPage = 40;
    options.categoriesPerShop = 1;
    options.latencyMs = 20;
    if (!sb.start(options)) {
        state.SkipWithError("the sandbox did not start");
        return;
    }
    const sandbox::ShopInfo& shop = sb.shops().back();
    ServiceConfig config;
    config.itemHost = sb.host();
    config.mallItemHost = sb.host();
    ItemList list;
    RunLog log;
    LinkIntake intake(list, log, config, defaultPageFetcher());
    intake.setAddressKind(AddressKind::Shop);
    for (auto _ : state) {
        state.PauseTiming();
        list.deleteAll();
        state.ResumeTiming();
        intake.addToListAndWait(shop.address());
        intake.crawler().waitUntilIdle();
    }
    if (list.rowCount() != 2000) {
        state.SkipWithError("the crawl did not collect every item");
    }
    state.counters["rows"] = list.rowCount();
    state.counters["lower_bound_ms"] = 220;
}
BENCHMARK(BM_CrawlShop_50x40_20ms)->DenseRange(1, 4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
