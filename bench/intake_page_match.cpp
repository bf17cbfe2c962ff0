// Page matching of a 300 KB result page. Target: under 5 ms with all four
// layouts tried.
#include <benchmark/benchmark.h>

#include <string>

#include "intake/page_layouts.h"

namespace {

// A page near 300 KB whose items are written in layout 4, so layouts 1 to 3
// are tried and fail first; with `matching` false no layout matches.
std::string page(bool matching)
{
    std::string listing;
    int n = 0;
    // The size is checked before each item, so the listing ends at or just past 307,200 bytes, by
    // less than one item; the wrapper added at the return comes on top.
    while (listing.size() < 300 * 1024) {
        const std::string id = std::to_string(1000000 + n++);
        listing += "<div class=\"item\"><dl><dt class=\"photo\"><a href=\"http://detail.tmall.com/item.htm?id=" + id +
                   "\"><img src=\"http://img.example/" + id + ".jpg\" alt=\"宝贝\"></a></dt><dd class=\"detail\">";
        if (matching) {
            listing += "<a class=\"item-name\" data-spm=\"d" + id +
                       "\"\n href=\"http://detail.tmall.com/item.htm?id=" + id +
                       "&rn=abc\" target=\"_blank\">新款宝贝 " + id + "</a>";
        } else {
            // Only this link differs from the matching page, so both pages have the same
            // surrounding markup and nearly the same size, and their timings can be compared.
            listing +=
                "<a class=\"name\" href=\"http://detail.tmall.com/item.htm?id=" + id + "\">新款宝贝 " + id + "</a>";
        }
        // n was already raised when the id was built: the first item has id 1000000 and price
        // 1.00, and the 500th wraps to 0.00.
        listing += "<div class=\"attribute\"><span class=\"c-price\">" + std::to_string(n % 500) +
                   ".00</span><span class=\"s-price\">99.00</span></div></dd></dl></div>\n";
    }
    return "<html><head><title>店铺</title></head><body><div class=\"filter\">综合排序 销量</div>" + listing +
           "<div class=\"pagination\">共 10 页 到第 <input> 页</div></body></html>";
}

void BM_MatchPage_Layout4(benchmark::State& state)
{
    // Built once outside the loop, so that only matching is timed.
    const std::string text = page(true);
    std::size_t found = 0;
    for (auto _ : state) {
        // The result is destroyed inside the loop, so freeing its items counts towards the time.
        const kestrelo::PageItems items = kestrelo::matchItemPage(text);
        found = items.items.size();
        benchmark::DoNotOptimize(items);
    }
    // A count of zero here reveals that the page no longer matches, which the timing alone would
    // not show.
    state.counters["items"] = static_cast<double>(found);
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_MatchPage_Layout4)->Unit(benchmark::kMillisecond);

void BM_MatchPage_NoLayout(benchmark::State& state)
{
    const std::string text = page(false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kestrelo::matchItemPage(text));
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_MatchPage_NoLayout)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
