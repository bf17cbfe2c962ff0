// A generation run of 500 items at 0 latency (each item 1 detail request,
// 5 main, 2 sale-property and 10 description pictures) against the
// in-process libcurl multi loop fetching exactly the requests the run made
// (the sandbox records them), from the same sandbox in the same process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "curl_multi_loop.h"
#include "package/generation_run.h"
#include "sandbox/sandbox.h"
#include "sandbox_run.h"

using namespace kestrelo;
namespace fs = std::filesystem;

namespace {

constexpr int kItems = 500;  // 9,000 requests: within what the sandbox records

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

static void BM_RunVersusMultiLoop(benchmark::State& state)
{
    sandbox::SandboxOptions options;
    options.shopCount = 5;
    options.itemsPerShop = kItems / 5;
    options.mainPictures = 5;
    options.propPictures = 2;
    options.descPictures = 10;
    bench::SandboxRun fixture;
    if (!fixture.start(options, "loop", 1)) {
        state.SkipWithError("sandbox did not start");
        return;
    }
    sandbox::Sandbox& box = fixture.box;
    const fs::path& dir = fixture.dir;
    GenerationRun run(fixture.list, fixture.log, fixture.ring);
    for (auto _ : state) {
        fixture.listItems(kItems);
        fs::remove_all(dir / "pack");
        box.clearRequests();
        const auto start = std::chrono::steady_clock::now();
        if (!run.start(fixture.setup).started) {
            state.SkipWithError("run did not start");
            break;
        }
        run.wait();
        const double ours = seconds(std::chrono::steady_clock::now() - start);

        std::vector<bench::LoopRequest> requests;
        for (const sandbox::RecordedRequest& recorded : box.requests()) {
            requests.push_back({"http://127.0.0.1:" + std::to_string(recorded.port) + recorded.target, recorded.method,
                                recorded.body});
        }
        const auto looped = std::chrono::steady_clock::now();
        const int failures = bench::runCurlMultiLoop(requests, GenerationRun::kWorkerCount);
        const double loop = seconds(std::chrono::steady_clock::now() - looped);
        // The same with every body stored in a file, as the run stores its
        // pictures: how much of the difference is the disk.
        fs::create_directories(dir / "loop");
        const auto stored = std::chrono::steady_clock::now();
        bench::runCurlMultiLoop(requests, GenerationRun::kWorkerCount, (dir / "loop").string());
        const double loopWithFiles = seconds(std::chrono::steady_clock::now() - stored);
        fs::remove_all(dir / "loop");
        state.SetIterationTime(ours);
        state.counters["run_s"] = ours;
        state.counters["loop_s"] = loop;
        state.counters["run_to_loop"] = ours / loop;
        state.counters["loop_with_files_s"] = loopWithFiles;
        state.counters["run_to_loop_with_files"] = ours / loopWithFiles;
        state.counters["requests"] = static_cast<double>(requests.size());
        state.counters["loop_failures"] = failures;
        state.counters["packaged"] = run.summary().successCount;
    }
}
BENCHMARK(BM_RunVersusMultiLoop)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
