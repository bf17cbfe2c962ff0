// Formatting and assembling the rows of a full run (1000 items) into the
// package file's bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "package/package_file.h"

using namespace kestrelo;

namespace {

ItemRecord sampleRecord()
{
    ItemRecord r;
    r.title = "sample item title with some length to it";
    r.cid = "50000671";
    r.seller_cids = "1,2,3";
    r.location_state = "zhejiang";
    r.location_city = "hangzhou";
    r.price = "59.9";
    r.num = "100";
    r.cateProps = std::string(600, '1') + ";";
    r.skuProps = std::string(2000, '2') + ";";
    r.description = std::string(30000, 'd');
    r.wireless_desc = std::string(5000, 'w');
    r.picture = std::string(400, 'p') + "|;";
    r.num_id = "123456789012";
    r.propAlias = ";";
    return r;
}

void BM_FormatAndAssemble1000Rows(benchmark::State& state)
{
    const ItemRecord record = sampleRecord();
    const auto layout = state.range(0) == 4 ? PackageFormat::Layout4X : PackageFormat::Layout5X;
    for (auto _ : state) {
        std::string rows;
        for (int i = 0; i < 1000; ++i) {
            rows += formatPackageRow(record, layout);
        }
        std::string text = packageFileText(layout, rows);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FormatAndAssemble1000Rows)->Arg(4)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
