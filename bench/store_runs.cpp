// What the home's store costs and saves a generation run of 1,000 items
// (5 main, 2 sale-property and 10 description pictures each) against the
// sandbox on loopback at 20 ms latency on every request, the runs side by
// side in one process:
//   - BM_StoreOverhead: the same run without a store and with one (the
//     journal of every finished row, the pictures remembered). Target: the
//     store adds at most 2 % to the run's wall time.
//   - BM_SecondRunFromTheCache: a second run over the same items with the
//     picture cache. Targets: no picture request, wall time at most 40 % of
//     the first run's.
//   - BM_ResumedRun: `kestrelo-cli generate` killed with SIGKILL halfway
//     through and run again. Targets: item requests = the items it had not
//     finished, and no picture fetched by the killed run fetched again.
// KESTRELO_BENCH_ITEMS (at most 1000) runs fewer items.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "package/generation_run.h"
#include "sandbox/sandbox.h"
#include "sandbox_run.h"
#include "store/store.h"
#include "support/gbk.h"

extern char** environ;

using namespace kestrelo;
namespace fs = std::filesystem;

namespace {

constexpr int kLatencyMs = 20;

int itemCount()
{
    const char* value = std::getenv("KESTRELO_BENCH_ITEMS");
    const int items = value && *value ? std::atoi(value) : 1000;
    return items < 10 ? 10 : (items > 1000 ? 1000 : items);
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

sandbox::SandboxOptions catalogue(int items)
{
    sandbox::SandboxOptions options;
    options.shopCount = 10;
    options.itemsPerShop = (items + 9) / 10;
    options.mainPictures = 5;
    options.propPictures = 2;
    options.descPictures = 10;
    options.latencyMs = kLatencyMs;
    return options;
}

struct Counted {
    std::size_t details = 0;
    std::size_t pictures = 0;
};

// The sandbox's counts since its requests were last cleared (its counts
// are kept whole; only its record of each request is bounded).
Counted countRequests(const sandbox::Sandbox& box)
{
    Counted counted;
    counted.details = box.requestCount("/router/rest") + box.requestCount("/item_get") +
                      box.requestCount("/office/outUserDelegate/outService4getItem.run");
    counted.pictures = box.requestCount("/img/");
    return counted;
}

// The request targets of the items' pictures, as the run asks for them.
std::vector<std::string> pictureTargets(const sandbox::Sandbox& box, int items)
{
    std::vector<std::string> targets;
    const auto pathOf = [](std::string address) {
        if (address.starts_with("http://")) {
            address.erase(0, 7);
        }
        for (std::size_t at; (at = address.find("amp;")) != std::string::npos;) {
            address.erase(at, 4);
        }
        const std::size_t slash = address.find('/');
        return slash == std::string::npos ? std::string("/") : address.substr(slash);
    };
    for (int i = 0; i < items; ++i) {
        const sandbox::ItemInfo& item = box.items().at(static_cast<std::size_t>(i));
        for (const auto* addresses : {&item.mainPictures, &item.propPictures, &item.descPictures}) {
            for (const std::string& address : *addresses) {
                targets.push_back(pathOf(address));
            }
        }
    }
    return targets;
}

// One run into its own package and picture folder; its wall time, or a
// negative number when it did not start.
double timedRun(bench::SandboxRun& bench, GenerationRun& run, const std::string& name, int items)
{
    bench.listItems(items);
    RunSetup setup = bench.setup;
    setup.packagePath = (bench.dir / (name + ".csv")).string();
    setup.pictureFolder = (bench.dir / name).string();
    setup.listPath = (bench.dir / "list.txt").string();
    const auto start = std::chrono::steady_clock::now();
    if (!run.start(setup).started) {
        return -1;
    }
    run.wait();
    return seconds(std::chrono::steady_clock::now() - start);
}

}  // namespace

// Without the store, then with it (a fresh one), one after the other.
static void BM_StoreOverhead(benchmark::State& state)
{
    const int items = itemCount();
    bench::SandboxRun bench;
    if (!bench.start(catalogue(items), "store-overhead", 2)) {
        state.SkipWithError("sandbox did not start");
        return;
    }
    for (auto _ : state) {
        GenerationRun without(bench.list, bench.log, bench.ring);
        const double bare = timedRun(bench, without, "bare", items);
        const fs::path home = bench.dir / ("home" + std::to_string(state.iterations()));
        fs::create_directories(home);
        StoreOpening opening = Store::open(home);
        if (bare < 0 || !opening.store) {
            state.SkipWithError("a run did not start or the store did not open");
            return;
        }
        GenerationRun with(bench.list, bench.log, bench.ring);
        with.setStore(opening.store.get());
        const double stored = timedRun(bench, with, "stored", items);
        if (stored < 0 || with.summary().successCount != items || without.summary().successCount != items) {
            state.SkipWithError("a run did not package every item");
            return;
        }
        state.SetIterationTime(stored);
        state.counters["without_store_s"] = bare;
        state.counters["with_store_s"] = stored;
        state.counters["overhead_pct"] = (stored - bare) / bare * 100.0;
        state.counters["target_pct"] = 2;
    }
}
BENCHMARK(BM_StoreOverhead)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A first run that fills the cache, then a second over the same items.
static void BM_SecondRunFromTheCache(benchmark::State& state)
{
    const int items = itemCount();
    bench::SandboxRun bench;
    if (!bench.start(catalogue(items), "store-cache", 2)) {
        state.SkipWithError("sandbox did not start");
        return;
    }
    for (auto _ : state) {
        const fs::path home = bench.dir / ("home" + std::to_string(state.iterations()));
        fs::create_directories(home);
        StoreOpening opening = Store::open(home);
        if (!opening.store) {
            state.SkipWithError("the store did not open");
            return;
        }
        GenerationRun run(bench.list, bench.log, bench.ring);
        run.setStore(opening.store.get());
        bench.box.clearRequests();
        const double first = timedRun(bench, run, "first", items);
        const Counted firstRequests = countRequests(bench.box);
        bench.box.clearRequests();
        const double second = timedRun(bench, run, "second", items);
        const Counted secondRequests = countRequests(bench.box);
        if (first < 0 || second < 0 || run.summary().successCount != items) {
            state.SkipWithError("a run did not package every item");
            return;
        }
        state.SetIterationTime(second);
        state.counters["first_s"] = first;
        state.counters["second_s"] = second;
        state.counters["second_pct_of_first"] = second / first * 100.0;
        state.counters["target_pct"] = 40;
        state.counters["first_picture_requests"] = static_cast<double>(firstRequests.pictures);
        state.counters["second_picture_requests"] = static_cast<double>(secondRequests.pictures);
        state.counters["second_item_requests"] = static_cast<double>(secondRequests.details);
    }
}
BENCHMARK(BM_SecondRunFromTheCache)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

namespace {

// kestrelo-cli generate over the home's list; killed with SIGKILL once the
// sandbox has had `killAfter` item requests (0: runs to its end). The exit
// status, 128 + SIGKILL when killed.
int generate(const sandbox::Sandbox& box, const fs::path& home, const fs::path& out, std::size_t killAfter)
{
    const std::string homeText = home.string();
    const std::string outText = out.string();
    const std::string log = (home / "run.log").string();
    std::vector<std::string> args = {KESTRELO_CLI_EXE, "--home", homeText, "generate", "--out", outText};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (killAfter > 0) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (countRequests(box).details >= killAfter) {
            ::kill(pid, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The number the continued run said it took over; -1 when it said none.
int continuedCount(const fs::path& log)
{
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string said = gbkToUtf8("继续上次没有完成的生成：已完成 ");  // the command line writes UTF-8
    const std::size_t at = text.find(said);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + said.size());
}

}  // namespace

static void BM_ResumedRun(benchmark::State& state)
{
    const int items = itemCount();
    bench::SandboxRun bench;
    if (!bench.start(catalogue(items), "store-resume", 2)) {
        state.SkipWithError("sandbox did not start");
        return;
    }
    for (auto _ : state) {
        const fs::path home = bench.dir / ("home" + std::to_string(state.iterations()));
        fs::create_directories(home / "options");
        std::ofstream(home / "options" / "options.ini") << bench.box.serviceSection() << "[DL_PIC]\r\ndownload=真\r\n";
        {
            std::ofstream credentials(home / "options" / "credentials");
            for (const auto& credential : bench.box.credentials()) {
                credentials << credential.key << " " << credential.secret << "\n";
            }
        }
        fs::permissions(home / "options" / "credentials", fs::perms::owner_read | fs::perms::owner_write);
        std::string list;
        for (int i = 0; i < items; ++i) {
            const sandbox::ItemInfo& item = bench.box.items().at(static_cast<std::size_t>(i));
            list += item.title + "||" + item.id + "||" + item.price + "||" + bench.box.itemAddress(item.id) + "\r\n";
        }
        std::ofstream(home / "list.txt", std::ios::binary) << list;
        const fs::path out = home / "pack.csv";

        bench.box.clearRequests();
        const int killed = generate(bench.box, home, out, static_cast<std::size_t>(items / 2));
        const std::vector<std::string> targets = pictureTargets(bench.box, items);
        std::vector<char> fetchedBefore;
        for (const std::string& target : targets) {
            fetchedBefore.push_back(bench.box.requestCount(target) > 0 ? 1 : 0);
        }
        bench.box.clearRequests();
        const auto start = std::chrono::steady_clock::now();
        const int resumed = generate(bench.box, home, out, 0);
        const double wall = seconds(std::chrono::steady_clock::now() - start);
        const int continued = continuedCount(home / "run.log");
        const Counted counted = countRequests(bench.box);
        std::size_t again = 0;
        for (std::size_t t = 0; t < targets.size(); ++t) {
            again += fetchedBefore[t] != 0 && bench.box.requestCount(targets[t]) > 0 ? 1 : 0;
        }
        if (killed != 128 + SIGKILL || resumed != 0 || continued <= 0) {
            const std::string why = "the run was not killed part-way and continued to its end (statuses " +
                                    std::to_string(killed) + ", " + std::to_string(resumed) + "; continued " +
                                    std::to_string(continued) + ")";
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(wall);
        state.counters["continued_items"] = continued;
        state.counters["unfinished_items"] = items - continued;
        state.counters["item_requests"] = static_cast<double>(counted.details);
        state.counters["pictures_fetched_again"] = static_cast<double>(again);
        state.counters["picture_requests"] = static_cast<double>(counted.pictures);
    }
}
BENCHMARK(BM_ResumedRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
