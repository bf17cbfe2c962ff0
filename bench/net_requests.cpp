// Request throughput, CPU per request and abort latency of the network
// layer against the sandbox on loopback. The baseline is libcurl's multi
// interface driven in process (curl_multi_loop.h); the curl tool, whose
// start-up is inside its timing, is a second line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <time.h>

#include "curl_multi_loop.h"
#include "net/abort_token.h"
#include "net/bounded_requester.h"
#include "sandbox/sandbox.h"

using namespace kestrelo;

namespace {

constexpr int kRequests = 2000;
constexpr int kThreads = 5;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Starts `box` as one shop of `count` items answering after `latencyMs`;
// the items' page addresses, or false when the sandbox did not start.
bool startShop(sandbox::Sandbox& box, int count, int latencyMs, std::vector<std::string>& urls)
{
    sandbox::SandboxOptions options;
    options.shopCount = 1;
    options.itemsPerShop = count;
    options.latencyMs = latencyMs;
    if (!box.start(options)) {
        return false;
    }
    urls.clear();
    for (const auto& item : box.items()) {
        urls.push_back(box.itemAddress(item.id));
    }
    return true;
}

}  // namespace

// 2000 small GETs (item pages) from 5 threads through BoundedRequester,
// against the in-process libcurl multi loop (one thread, 5 at a time) and
// curl --parallel --parallel-max 5 fetching the same addresses from the
// same server in the same run.
static void BM_SmallGetsVersusCurlParallel(benchmark::State& state)
{
    sandbox::Sandbox box;
    std::vector<std::string> urls;
    if (!startShop(box, kRequests, 0, urls)) {
        state.SkipWithError("sandbox did not start");
        return;
    }
    const std::string config = "/tmp/kestrelo_bench_urls_" + std::to_string(::getpid()) + ".txt";
    {
        std::ofstream out(config);
        for (const auto& url : urls) {
            out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
        }
    }
    const std::string curlCommand =
        "curl --parallel --parallel-max 5 --no-progress-meter -s -K " + config + " 2>/dev/null";

    std::vector<kestrelo::bench::LoopRequest> loopRequests;
    for (const auto& url : urls) {
        loopRequests.push_back({url, "GET", {}});
    }
    double oursSeconds = 0;
    double loopSeconds = 0;
    double curlSeconds = 0;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        std::atomic<int> next{0};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = next++; i < kRequests; i = next++) {
                    if (BoundedRequester::request(urls[static_cast<std::size_t>(i)]).body.empty()) {
                        ++failures;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        const auto middle = std::chrono::steady_clock::now();
        failures += kestrelo::bench::runCurlMultiLoop(loopRequests, kThreads);
        const auto looped = std::chrono::steady_clock::now();
        const int status = std::system(curlCommand.c_str());
        const auto end = std::chrono::steady_clock::now();
        if (status != 0) {
            state.SkipWithError("curl failed");
            break;
        }
        oursSeconds += seconds(middle - start);
        loopSeconds += seconds(looped - middle);
        curlSeconds += seconds(end - looped);
        state.SetIterationTime(seconds(middle - start));
    }
    std::remove(config.c_str());
    const double runs = static_cast<double>(state.iterations());
    if (runs > 0 && oursSeconds > 0 && curlSeconds > 0) {
        state.counters["ours_req_per_s"] = kRequests * runs / oursSeconds;
        state.counters["loop_req_per_s"] = kRequests * runs / loopSeconds;
        state.counters["curl_tool_req_per_s"] = kRequests * runs / curlSeconds;
        state.counters["throughput_vs_loop"] = loopSeconds / oursSeconds;
        state.counters["throughput_vs_curl_tool"] = curlSeconds / oursSeconds;
    }
    state.counters["failures"] = failures.load();
}
BENCHMARK(BM_SmallGetsVersusCurlParallel)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU time of the requesting threads per request, 5 threads, with the
// server's latency as the argument (ms): waiting must cost nothing. The
// multi loop's thread is measured on the same addresses: what a wake-up
// costs on this machine shows in both.
static void BM_CpuPerRequestAtLatency(benchmark::State& state)
{
    const int latencyMs = static_cast<int>(state.range(0));
    constexpr int kCount = 500;
    sandbox::Sandbox box;
    std::vector<std::string> urls;
    if (!startShop(box, kCount, latencyMs, urls)) {
        state.SkipWithError("sandbox did not start");
        return;
    }
    std::vector<kestrelo::bench::LoopRequest> loopRequests;
    for (const auto& url : urls) {
        loopRequests.push_back({url, "GET", {}});
    }
    double cpu = 0;
    double loopCpu = 0;
    int done = 0;
    for (auto _ : state) {
        std::atomic<int> next{0};
        std::vector<double> used(kThreads, 0.0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const double begin = threadCpuSeconds();
                for (int i = next++; i < kCount; i = next++) {
                    BoundedRequester::request(urls[static_cast<std::size_t>(i)]);
                }
                used[static_cast<std::size_t>(t)] = threadCpuSeconds() - begin;
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (double u : used) {
            cpu += u;
        }
        done += kCount;
        // The baseline on the same addresses: one thread, five at a time.
        const double loopBegin = threadCpuSeconds();
        kestrelo::bench::runCurlMultiLoop(loopRequests, kThreads);
        loopCpu += threadCpuSeconds() - loopBegin;
    }
    state.counters["cpu_us_per_request"] = cpu / done * 1e6;
    state.counters["loop_cpu_us_per_request"] = loopCpu / done * 1e6;
}
BENCHMARK(BM_CpuPerRequestAtLatency)->Arg(0)->Arg(20)->Iterations(3)->Unit(benchmark::kMillisecond);

// A stop ends 5 requests pending on a server that never answers. The
// latency is the time from the stop until the last of the five requests
// has returned to its caller; the threads' own ending and joining is
// reported beside it.
static void BM_AbortLatencyFivePending(benchmark::State& state)
{
    sandbox::Sandbox box;
    sandbox::SandboxOptions options;
    options.shopCount = 0;
    options.itemsPerShop = 0;
    if (!box.start(options)) {
        state.SkipWithError("sandbox did not start");
        return;
    }
    sandbox::Knobs knobs;
    knobs.hang = sandbox::AllTargets;
    box.setKnobs(knobs);
    using Clock = std::chrono::steady_clock;
    double worstMs = 0;
    double worstJoinedMs = 0;
    double totalMs = 0;
    for (auto _ : state) {
        const std::size_t before = box.requestCount("/");
        AbortToken token;
        std::vector<Clock::time_point> returned(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ScopedAbortToken scope(&token);
                BoundedRequester::request(box.itemAddress(std::to_string(t)));
                returned[static_cast<std::size_t>(t)] = Clock::now();
            });
        }
        while (box.requestCount("/") < before + kThreads) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto start = Clock::now();
        token.abort();
        for (auto& thread : threads) {
            thread.join();
        }
        const auto joined = Clock::now();
        const double elapsed = seconds(*std::max_element(returned.begin(), returned.end()) - start);
        worstMs = std::max(worstMs, elapsed * 1000.0);
        worstJoinedMs = std::max(worstJoinedMs, seconds(joined - start) * 1000.0);
        totalMs += elapsed * 1000.0;
        state.SetIterationTime(elapsed);
    }
    state.counters["worst_ms"] = worstMs;
    state.counters["mean_ms"] = totalMs / static_cast<double>(state.iterations());
    state.counters["worst_joined_ms"] = worstJoinedMs;
}
BENCHMARK(BM_AbortLatencyFivePending)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
