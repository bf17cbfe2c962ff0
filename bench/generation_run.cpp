// A generation run of 1000 items against the sandbox on loopback, each item
// with 5 main, 2 sale-property and 10 description pictures (18 requests an
// item): wall time against the latency bound and against curl, peak memory,
// and how long a stop takes with requests pending.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "net/item_detail_client.h"
#include "package/generation_run.h"
#include "sandbox/sandbox.h"
#include "sandbox_run.h"

using namespace kestrelo;

namespace {

// Goes into catalogue() as kItems / 10 items for each of 10 shops, so it has to be a multiple of
// 10: 1005 would still give 1000 items, and curlConfig would index past them.
constexpr int kItems = 1000;
constexpr int kRequestsPerItem = 1 + 5 + 2 + 10;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Shared by the three benchmarks, which differ only in latency: 10 shops of 100 items make 1000
// items with 5 + 2 + 10 = 17 pictures each.
sandbox::SandboxOptions catalogue(int latencyMs)
{
    sandbox::SandboxOptions options;
    options.shopCount = 10;
    options.itemsPerShop = kItems / 10;
    options.mainPictures = 5;
    options.propPictures = 2;
    options.descPictures = 10;
    options.latencyMs = latencyMs;
    return options;
}

// The addresses the run asks for, as a curl configuration: the signed
// gateway request of each item and its 17 pictures.
std::string curlConfig(const sandbox::Sandbox& box, int items)
{
    const sandbox::SandboxCredential credential = box.credential(sandbox::ServiceRoute::Gateway, 0);
    std::string config;
    // Appends one transfer. In a curl configuration an output belongs to its url, so each address
    // gets its own /dev/null and curl spends no time storing bodies.
    auto add = [&config](std::string url) {
        std::string escaped;
        // Only spaces are escaped, as a raw one is not valid in a request line: "a b" becomes
        // "a%20b". The rest of the address stays as the caller built it.
        for (const char c : url) {
            escaped += c == ' ' ? std::string("%20") : std::string(1, c);
        }
        config += "url = \"" + escaped + "\"\noutput = \"/dev/null\"\n";
    };
    for (int i = 0; i < items; ++i) {
        // at() throws when more items are asked for than the sandbox holds, instead of reading
        // past the end.
        const sandbox::ItemInfo& item = box.items().at(static_cast<std::size_t>(i));
        add(buildGatewayUrl(box.host(), credential.key, credential.secret, "", "xml", "md5", "taobao.item.get",
                            {{"fields", std::string(GatewayItemFields)}, {"num_iid", item.id}}));
        for (const auto& url : item.mainPictures) {
            add(url);
        }
        for (const auto& url : item.propPictures) {
            add(url);
        }
        for (std::string address : item.descPictures) {
            // Undoes the HTML escaping of description addresses: "a&amp;b" becomes "a&b". The loop
            // variable is a copy, so the sandbox's own item keeps its text.
            for (std::size_t at; (at = address.find("amp;")) != std::string::npos;) {
                address.erase(at, 4);
            }
            // Description addresses are held without a scheme, unlike the main and property
            // pictures, which are passed on as they are.
            add("http://" + address);
        }
    }
    return config;
}

long peakResidentKilobytes()
{
    // The high-water mark of this process, in kilobytes on Linux. It never falls, so it includes
    // whatever ran earlier in the process; curl, a child process, is not counted.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

// 1000 items with 20 ms latency on every request: the lower bound is
// requests x 20 ms / 5 workers.
static void BM_ThousandItemsWithLatency(benchmark::State& state)
{
    const int latencyMs = 20;
    bench::SandboxRun bench;
    if (!bench.start(catalogue(latencyMs), "latency", 2)) {
        state.SkipWithError("sandbox did not start");
        return;
    }
    GenerationRun run(bench.list, bench.log, bench.ring);
    for (auto _ : state) {
        // Filled before the clock starts, so preparing the list is not part of the measured time.
        bench.listItems(kItems);
        // The sandbox's counter runs on, so the requests of this run are the difference between
        // two readings.
        const std::size_t before = bench.box.requestCount("/");
        const auto start = std::chrono::steady_clock::now();
        if (!run.start(bench.setup).started) {
            state.SkipWithError("run did not start");
            return;
        }
        run.wait();
        const double wall = seconds(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(wall);
        const double requests = static_cast<double>(bench.box.requestCount("/") - before);
        // Built from the requests really made, so repeated ones raise the bound too. With 18
        // requests an item: 18,000 * 20 / 1000 / 5 = 72 seconds.
        const double bound = requests * latencyMs / 1000.0 / GenerationRun::kWorkerCount;
        state.counters["requests"] = requests;
        state.counters["wall_s"] = wall;
        state.counters["bound_s"] = bound;
        // 1.0 would mean the workers did nothing but wait for the latency; 79.2 s against a bound
        // of 72 s gives 1.1.
        state.counters["ratio_to_bound"] = wall / bound;
        state.counters["packaged"] = run.summary().successCount;
    }
    state.counters["peak_rss_mb"] = static_cast<double>(peakResidentKilobytes()) / 1024.0;
}
// The count is fixed at one because a run takes over a minute. UseManualTime makes the report use
// the SetIterationTime value, which leaves listItems out.
BENCHMARK(BM_ThousandItemsWithLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same run without latency, against curl --parallel --parallel-max 5
// fetching the same addresses from the same sandbox in the same run.
static void BM_ThousandItemsVersusCurl(benchmark::State& state)
{
    bench::SandboxRun bench;
    if (!bench.start(catalogue(0), "nolatency", 2)) {
        state.SkipWithError("sandbox did not start");
        return;
    }
    const std::string config = (bench.dir / "curl.txt").string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // curl opens it. Written ahead of the loop, it costs neither side any time.
    std::ofstream(config) << curlConfig(bench.box, kItems);
    const std::string curlCommand =
        "curl --parallel --parallel-max 5 --no-progress-meter -s -K " + config + " 2>/dev/null";
    GenerationRun run(bench.list, bench.log, bench.ring);
    for (auto _ : state) {
        bench.listItems(kItems);
        const std::size_t before = bench.box.requestCount("/");
        const auto start = std::chrono::steady_clock::now();
        if (!run.start(bench.setup).started) {
            state.SkipWithError("run did not start");
            return;
        }
        run.wait();
        // Ends the run's time and begins curl's, so the two are measured back to back on the same
        // sandbox.
        const auto middle = std::chrono::steady_clock::now();
        const std::size_t ours = bench.box.requestCount("/") - before;
        // Without --fail curl exits with 0 even on an HTTP error status, so a zero here means only
        // that the transfers went through.
        const int status = std::system(curlCommand.c_str());
        const auto end = std::chrono::steady_clock::now();
        if (status != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        // If the counter reads 0 before, 18,000 after the run and 36,000 after curl, each side
        // made 18,000. The times compare fairly only when the two counts are close.
        const std::size_t theirs = bench.box.requestCount("/") - before - ours;
        state.SetIterationTime(seconds(middle - start));
        state.counters["ours_s"] = seconds(middle - start);
        state.counters["curl_s"] = seconds(end - middle);
        // Above 1 the run was slower than curl.
        state.counters["ratio_to_curl"] = seconds(middle - start) / seconds(end - middle);
        state.counters["ours_requests"] = static_cast<double>(ours);
        state.counters["curl_requests"] = static_cast<double>(theirs);
        state.counters["packaged"] = run.summary().successCount;
    }
    state.counters["peak_rss_mb"] = static_cast<double>(peakResidentKilobytes()) / 1024.0;
}
BENCHMARK(BM_ThousandItemsVersusCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// From the stop to the last worker ended, with five requests pending on a
// slow service.
static void BM_StopWithRequestsPending(benchmark::State& state)
{
    bench::SandboxRun bench;
    // Three seconds of latency keep the requests unanswered through the short waits below, so the
    // stop meets them in flight.
    if (!bench.start(catalogue(3000), "stop", 2)) {
        state.SkipWithError("sandbox did not start");
        return;
    }
    GenerationRun run(bench.list, bench.log, bench.ring);
    double worstMs = 0;
    for (auto _ : state) {
        // Far more items than the five workers, so none runs out of work before the stop.
        bench.listItems(50);
        const std::size_t before = bench.box.requestCount("/router/rest");
        if (!run.start(bench.setup).started) {
            state.SkipWithError("run did not start");
            return;
        }
        // Counts from the reading taken before the start, as earlier iterations have left their
        // own gateway requests in the counter.
        while (bench.box.requestCount("/router/rest") < before + 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start = std::chrono::steady_clock::now();
        run.stop(StopChoice::No);  // returns when the five workers have ended
        const double ms = seconds(std::chrono::steady_clock::now() - start) * 1000.0;
        // SetIterationTime takes seconds, whereas the counter below is kept in milliseconds.
        state.SetIterationTime(ms / 1000.0);
        // The library reports an average over the five iterations; the slowest stop is kept apart
        // so that it is not hidden.
        worstMs = std::max(worstMs, ms);
    }
    state.counters["worst_stop_ms"] = worstMs;
}
BENCHMARK(BM_StopWithRequestsPending)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
