// List operations on lists the size of whole shops: deleting a scattered
// selection (every other row selected), with and without an observer that
// hears every deleted row, removing duplicates and removing rows without an
// id.
#include <benchmark/benchmark.h>

#include <string>

#include "list/item_list.h"

using namespace kestrelo;

namespace {

// Counts what a table model would mirror.
class CountingObserver : public ItemListObserver {
public:
    void rowDeleted(int /*index*/) override { ++deleted; }
    long deleted = 0;
};

void fill(ItemList& list, int rows)
{
    std::vector<ItemRow> all;
    all.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        const std::string id = std::to_string(5000000000LL + i);
        all.push_back({"item title number " + std::to_string(i) + " with some words", "59.00",
                       "http://item.example.com/item.htm?id=" + id, id});
    }
    list.replaceAll(std::move(all));
}

// Argument 0: rows; argument 1: 1 with an observer.
void BM_DeleteEveryOtherRow(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    ItemList list;
    CountingObserver observer;
    for (auto _ : state) {
        state.PauseTiming();
        list.setObserver(nullptr);
        fill(list, rows);
        for (int i = 0; i < rows; i += 2) {
            list.selectRow(i);
        }
        if (state.range(1) == 1) {
            list.setObserver(&observer);
        }
        state.ResumeTiming();
        const int removed = list.deleteSelected();
        benchmark::DoNotOptimize(removed);
    }
    state.counters["rows"] = rows;
}
BENCHMARK(BM_DeleteEveryOtherRow)
    ->Args({16000, 0})
    ->Args({64000, 0})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_DeleteDuplicates(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    ItemList list;
    for (auto _ : state) {
        state.PauseTiming();
        fill(list, rows / 2);
        for (int i = 0; i < rows / 2; ++i) {
            list.appendRow(list.row(i));
        }
        state.ResumeTiming();
        const int removed = list.deleteDuplicates();
        benchmark::DoNotOptimize(removed);
    }
}
BENCHMARK(BM_DeleteDuplicates)->Arg(100000)->Unit(benchmark::kMillisecond);

// A run's first step on a list where every other row has no id.
void BM_DeleteRowsWithoutId(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    ItemList list;
    for (auto _ : state) {
        state.PauseTiming();
        fill(list, rows);
        std::vector<ItemRow> all = list.rows();
        for (std::size_t i = 1; i < all.size(); i += 2) {
            all[i].itemId.clear();
        }
        list.replaceAll(std::move(all));
        state.ResumeTiming();
        const int removed = list.deleteRowsWithoutId();
        benchmark::DoNotOptimize(removed);
    }
}
BENCHMARK(BM_DeleteRowsWithoutId)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
