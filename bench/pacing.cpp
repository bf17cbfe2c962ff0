// Runs against a rate-limited service on loopback: how close a 200-item run
// comes to the rate the server allows, how many of its requests the server
// still refuses once the run has backed off the first time (counted by the
// sandbox), and how long a stop takes while the workers wait out a
// server's Retry-After.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/run_log.h"
#include "package/generation_run.h"
#include "sandbox/sandbox.h"
#include "sandbox_run.h"

using namespace kestrelo;

namespace {

constexpr int kItems = 200;
constexpr int kLimit = 10;  // requests a second the sandbox allows one host

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Items whose replies hold no picture: every request of the run is one
// item-detail request to the service's host.
sandbox::SandboxOptions itemsWithoutPictures()
{
    sandbox::SandboxOptions options;
    options.shopCount = 10;
    options.itemsPerShop = kItems / 10;
    options.mainPictures = 0;
    options.propPictures = 0;
    options.descPictures = 0;
    return options;
}

long countLines(const RunLog& log, const std::string& text)
{
    const std::vector<std::string> lines = log.lines();
    return static_cast<long>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

// 200 items against a service that answers more than 10 requests a second
// with 429 (Retry-After: 1). Argument: the client's max_requests_per_second
// (-1: not set, unlimited on loopback as for this machine's own addresses;
// 10: set to the server's limit). Counters: items a minute and their share
// of the 600 a minute the limit allows, failed items, and the share of the
// requests after the first 429 that were refused as well.
static void BM_RateLimitedRun(benchmark::State& state)
{
    bench::SandboxRun bench;
    if (!bench.start(itemsWithoutPictures(), "ratelimit", 2)) {
        state.SkipWithError("sandbox did not start");
        return;
    }
    bench.setup.fixed.descPictureMode = DescPictureMode::Off;
    bench.setup.service.maxRequestsPerSecond = static_cast<double>(state.range(0));
    sandbox::Knobs knobs = bench.box.knobs();
    knobs.rateLimit = kLimit;
    knobs.retryAfterSeconds = 1;
    bench.box.setKnobs(knobs);
    // Means over the iterations.
    double perMinuteSum = 0;
    double refusedAfterSum = 0;
    double failedSum = 0;
    double requestsSum = 0;
    double throttledSum = 0;
    double backoffsSum = 0;
    double worstShare = 100;
    int runs = 0;
    for (auto _ : state) {
        bench.listItems(kItems);
        // The last run's requests leave the server's window first.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        bench.box.clearRequests();
        GenerationRun run(bench.list, bench.log, bench.ring);
        const auto begin = std::chrono::steady_clock::now();
        if (!run.start(bench.setup).started) {
            state.SkipWithError("run did not start");
            return;
        }
        run.wait();
        const double took = seconds(std::chrono::steady_clock::now() - begin);
        state.SetIterationTime(took);
        const RunSummary summary = run.summary();
        const std::vector<sandbox::RecordedRequest> requests = bench.box.requests();
        const auto first = std::find_if(requests.begin(), requests.end(),
                                        [](const sandbox::RecordedRequest& r) { return r.refusedStatus == 429; });
        const long long throttled = std::count_if(
            requests.begin(), requests.end(), [](const sandbox::RecordedRequest& r) { return r.refusedStatus == 429; });
        long long after = 0;
        long long refusedAfter = 0;
        if (first != requests.end()) {
            for (auto r = first + 1; r != requests.end(); ++r) {
                ++after;
                refusedAfter += r->refusedStatus == 429 ? 1 : 0;
            }
        }
        const double perMinute = summary.successCount * 60.0 / took;
        ++runs;
        perMinuteSum += perMinute;
        worstShare = std::min(worstShare, perMinute * 100.0 / (kLimit * 60.0));
        failedSum += summary.failureCount;
        requestsSum += static_cast<double>(requests.size());
        throttledSum += static_cast<double>(throttled);
        refusedAfterSum += after == 0 ? 0.0 : static_cast<double>(refusedAfter) * 100.0 / static_cast<double>(after);
        backoffsSum += summary.hosts.empty() ? 0.0 : static_cast<double>(summary.hosts[0].backoffs);
    }
    if (runs > 0) {
        state.counters["items_per_min"] = perMinuteSum / runs;
        state.counters["pct_of_allowed"] = perMinuteSum / runs * 100.0 / (kLimit * 60.0);
        state.counters["worst_pct_of_allowed"] = worstShare;
        state.counters["failed"] = failedSum / runs;
        state.counters["requests"] = requestsSum / runs;
        state.counters["throttled"] = throttledSum / runs;
        state.counters["pct_refused_after_first"] = refusedAfterSum / runs;
        state.counters["backoffs"] = backoffsSum / runs;
    }
}
BENCHMARK(BM_RateLimitedRun)->Arg(-1)->Arg(kLimit)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

// A stop ("是") while every worker waits out a 240 s Retry-After: from the
// call to its return (workers ended, the finished rows written). Counters:
// the median and the longest of the iterations, in milliseconds.
static void BM_StopDuringABackOff(benchmark::State& state)
{
    bench::SandboxRun bench;
    if (!bench.start(itemsWithoutPictures(), "backoffstop", 2)) {
        state.SkipWithError("sandbox did not start");
        return;
    }
    bench.setup.fixed.descPictureMode = DescPictureMode::Off;
    sandbox::Knobs knobs = bench.box.knobs();
    knobs.rateLimit = 1;
    knobs.retryAfterSeconds = 240;
    bench.box.setKnobs(knobs);
    std::vector<double> stops;
    for (auto _ : state) {
        bench.listItems(5);
        const long retriesBefore = countLines(bench.log, "稍后重试");
        GenerationRun run(bench.list, bench.log, bench.ring);
        if (!run.start(bench.setup).started) {
            state.SkipWithError("run did not start");
            return;
        }
        while (countLines(bench.log, "稍后重试") == retriesBefore) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The workers are in their wait for the host.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto start = std::chrono::steady_clock::now();
        run.stop(StopChoice::Yes);
        const double took = seconds(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(took);
        stops.push_back(took * 1000.0);
    }
    state.counters["median_stop_ms"] = median(stops);
    state.counters["max_stop_ms"] = stops.empty() ? 0.0 : *std::max_element(stops.begin(), stops.end());
}
BENCHMARK(BM_StopDuringABackOff)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
