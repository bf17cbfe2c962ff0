// Formatting the rows of a full run (1000 items of about 40 KB), alone and
// assembled into the package file's bytes. Every case warms up first, so
// that its figure does not depend on what ran before it in this process
// (the allocator's free pages); run one case alone with
// --benchmark_filter=BM_Format1000Rows/5 to see it in a process of its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "package/package_file.h"

using namespace kestrelo;

namespace {

// A description as shops write them: Chinese text between tags and picture
// addresses, with quote pairs, to about `size` bytes.
std::string chineseDescription(std::size_t size)
{
    const std::string piece =
        "<p><span style=\"\"font-size:14px\"\">【商品名称】纯棉短袖T恤 夏季新款 宽松百搭</span></p>\r\n"
        "<p>面料：棉,聚酯纤维 尺寸误差±1cm，请以实物为准，谢谢！</p>\r\n"
        "<p><IMG align=\"\"absmiddle\"\" src=\"\"http://img01.example.com/imgextra/i1/123/T1abc_!!0-item_pic.jpg\"\" /></p>\r\n";
    std::string text;
    while (text.size() + piece.size() <= size) {
        text += piece;
    }
    return text;
}

ItemRecord sampleRecord(bool chinese = false)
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
    if (chinese) {
        r.title = "纯棉短袖T恤 夏季新款 宽松百搭 男女同款";
        r.location_state = "浙江";
        r.location_city = "杭州";
        r.description = chineseDescription(30000);
        r.wireless_desc = chineseDescription(5000);
    }
    return r;
}

// What a run does with each row: format it, hand it on, let it go.
// Second argument 1: Chinese descriptions instead of ASCII filler.
void BM_Format1000Rows(benchmark::State& state)
{
    const ItemRecord record = sampleRecord(state.range(1) == 1);
    const auto layout = state.range(0) == 4 ? PackageFormat::Layout4X : PackageFormat::Layout5X;
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            std::string row = formatPackageRow(record, layout);
            bytes += row.size();
            benchmark::DoNotOptimize(row);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Format1000Rows)
    ->Args({4, 0})
    ->Args({5, 0})
    ->Args({4, 1})
    ->Args({5, 1})
    ->MinWarmUpTime(0.5)
    ->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_FormatAndAssemble1000Rows)->Arg(4)->Arg(5)->MinWarmUpTime(0.5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
