// The run's own logic with a scripted item-detail service: claiming,
// credential rotation and retries, finishRun, pause, stop, start checks.
// The real service, pictures and front end are exercised in tests/e2e.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/scratch_folder.h"
#include "common/test_files.h"
#include "config/credential_ring.h"
#include "list/item_list.h"
#include "log/run_log.h"
#include "net/abort_token.h"
#include "package/generation_context.h"
#include "package/generation_run.h"
#include "package/package_file.h"
#include "support/gbk.h"

using namespace kestrelo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestrelo::test::readFile;

namespace {

// The title is built the same way as the row name in addItems, so a test can look for a list row
// in the package by its name. It is the reply for items that should succeed, and it names no
// picture, which lets makeRun treat a picture request as a failure.
std::string itemReply(const std::string& id)
{
    return "<?xml version=\"1.0\" encoding=\"gb2312\"?><item_get_response><item><title>宝贝" + id +
           "</title><num_iid>" + id + "</num_iid><price>10.00</price></item></item_get_response>";
}

// This is well-formed XML that carries an error instead of an item, so it takes the retry path
// with the next credential. The message text matters too: the log is expected to repeat it as the
// reason for the failure.
const std::string kErrorReply =
    "<?xml version=\"1.0\"?><error_response><code>7</code><msg>App Call Limited</msg></error_response>";

// Counts lines that contain the text, so a line holding it twice still counts once. Short texts
// can match more than one kind of line, and that is why some callers pass the leading space and
// the closing line break as well.
int countLines(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The scripted service: answers by a policy, records who asked for what,
// and can hold every request until released (a transfer in flight, which
// an abort ends at once).
class ScriptedService {
public:
    using Policy = std::function<DetailReply(const std::string& id, const std::string& key, int call)>;

    // With no policy given, fetch answers every id with itemReply, which is the plain run where
    // nothing fails.
    explicit ScriptedService(Policy policy = {}) : policy_(std::move(policy)) {}

    // The request is recorded first, then held if asked, and answered last. The policy runs after
    // the lock is released, so a policy may block until other items have been answered without
    // stopping the other workers from getting in.
    DetailReply fetch(const std::string& id, const ApiCredential& credential)
    {
        int call = 0;
        {
            std::unique_lock lock(mutex_);
            // Counting starts at 1, so a policy that fails while call is 1 fails just the first
            // request for that id and answers the retry.
            call = ++calls_[id];
            byThread_[std::this_thread::get_id()].push_back({id, credential.key});
            ++inFlight_;
            changed_.notify_all();
            const AbortToken* token = currentAbortToken();
            // The token is not tied to this condition variable, so an abort alone does not wake
            // the wait; poke has to be called for the token to be looked at again. Without a token
            // only release ends the wait. When nothing is held the wait returns at once and keeps
            // the lock.
            changed_.wait(lock, [&] { return !holding_ || (token && token->aborted()); });
            --inFlight_;
            if (token && token->aborted()) {
                return {};  // a transfer ended by the stop
            }
        }
        return policy_ ? policy_(id, credential.key, call) : itemReply(id);
    }

    void hold()
    {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        changed_.notify_all();
    }
    // Wakes held requests so they can look at their abort token.
    void poke() { changed_.notify_all(); }
    // Usable only after hold: otherwise fetch raises and lowers inFlight_ under a single lock and
    // the count is never seen from outside. It has no time limit, so the list needs at least as
    // many items as the count asked for.
    void waitInFlight(int count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return inFlight_ >= count; });
    }
    // Asking about an id that was never requested adds an entry of 0 to the map, which leaves
    // totalCalls unchanged.
    int calls(const std::string& id)
    {
        std::lock_guard lock(mutex_);
        return calls_[id];
    }
    int totalCalls()
    {
        std::lock_guard lock(mutex_);
        int total = 0;
        for (const auto& entry : calls_) {
            total += entry.second;
        }
        return total;
    }
    // Per worker thread, the (item id, credential key) of every request.
    std::map<std::thread::id, std::vector<std::pair<std::string, std::string>>> requestsByThread()
    {
        std::lock_guard lock(mutex_);
        return byThread_;
    }

private:
    Policy policy_;
    // Guards the call counts, the per-thread record, holding_ and inFlight_. The policy is called
    // without it, so a policy that shares data between workers has to bring its own atomics or
    // mutex.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> calls_;
    std::map<std::thread::id, std::vector<std::pair<std::string, std::string>>> byThread_;
    bool holding_ = false;
    int inFlight_ = 0;
};

// Records the notifications of a run and checks at each one that the commands passed along are
// those runCommands gives for the same state. Notifications may come from different threads, hence
// the lock; the tests read the fields directly once the run has ended or stopped.
class StateRecorder : public GenerationRunObserver {
public:
    void stateChanged(RunState state, const RunCommands& commands) override
    {
        std::lock_guard lock(mutex_);
        states.push_back(state);
        EXPECT_EQ(commands, runCommands(state));
    }
    void summaryReady(const RunSummary&) override
    {
        std::lock_guard lock(mutex_);
        ++summaries;
    }
    std::mutex mutex_;
    std::vector<RunState> states;
    int summaries = 0;
};

// Holds what a run works on: list, log, credentials, setup and observer. A test fills the list,
// creates its service, then the run, and starts it. The service is declared before the run,
// because the run's network refers to it and locals are destroyed in reverse order.
class GenerationRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setup_.packagePath = (dir_ / "pack.csv").string();
        setup_.pictureFolder = (dir_ / "pack").string();
        // Description pictures are off by default so that a run needs no picture folder content;
        // tests about pictures switch the mode on for themselves.
        setup_.fixed.layout = PackageFormat::Layout5X;
        setup_.fixed.descPictureMode = DescPictureMode::Off;
    }

    // Keys are numbered from 1 in ring order, so the key recorded with a request shows the
    // position it was taken from. Tests call this before makeRun, which hands the ring to the run.
    void useRing(int size)
    {
        std::vector<ApiCredential> credentials;
        for (int i = 1; i <= size; ++i) {
            credentials.push_back({"key" + std::to_string(i), "secret"});
        }
        ring_ = CredentialRing(credentials);
    }
    // Ids are consecutive and rows are appended, never replaced. The row name equals the title in
    // itemReply, which ties list rows to package rows.
    void addItems(int count, int firstId = 1001)
    {
        for (int i = 0; i < count; ++i) {
            const std::string id = std::to_string(firstId + i);
            list_.appendRow("宝贝" + id, "10.00", "http://item/" + id, id);
        }
    }
    // Builds a run that is ready to start, with the scripted service as its item source and the
    // fixture's recorder as observer. Both can be replaced before start, which the picture test
    // does with the network and the racing test with the observer.
    std::unique_ptr<GenerationRun> makeRun(ScriptedService& service)
    {
        auto run = std::make_unique<GenerationRun>(list_, log_, ring_);
        RunNetwork network;
        network.fetchReply = [&service](const std::string& id, const ApiCredential& credential) {
            return service.fetch(id, credential);
        };
        // Replies from itemReply lead to no picture and the mode is off, so a call here means the
        // run asked for something it had no reason to fetch. An empty result is still returned so
        // that the worker can go on after the failure is noted.
        network.pictures.fetchPicture = [](std::string_view) {
            ADD_FAILURE() << "no description picture expected";
            return PictureFetchResult{};
        };
        network.pictures.fetchBytes = [](const std::string&) {
            ADD_FAILURE() << "no item picture expected";
            return PictureDownload{};
        };
        run->setNetwork(network);
        run->setObserver(&states_);
        return run;
    }
    std::string package() { return readFile(dir_ / "pack.csv"); }
    std::vector<std::string> lines() { return log_.lines(); }

    // Must stay above dir_, since members are initialized in the order they are declared and dir_
    // takes its value from this folder.
    test::ScratchFolder scratch_{"run"};
    const fs::path dir_ = scratch_.path();
    ItemList list_;
    RunLog log_;
    // One credential by default. Even so, an error reply is fetched a second time, as the first
    // case of the retry test shows.
    CredentialRing ring_{std::vector<ApiCredential>{{"key1", "secret"}}};
    RunSetup setup_;
    StateRecorder states_;
};

// There are fewer rows than workers, so some workers find nothing to claim while others are still
// busy. The run must nevertheless end exactly once, which is why the end line, the write line, the
// Idle state and the summary are each counted.
TEST_F(GenerationRunTest, ThreeRowsFiveWorkersFinishOnceAndPackageEveryItem)
{
    addItems(3);
    ScriptedService service;
    auto run = makeRun(service);
    ASSERT_TRUE(run->start(setup_).started);
    run->wait();

    EXPECT_EQ(countLines(lines(), "正在写文件..."), 1);
    EXPECT_EQ(countLines(lines(), " 文件写成功！"), 1);
    EXPECT_EQ(countLines(lines(), " 个宝贝 下载完成！"), 4);  // three items and the end line
    EXPECT_EQ(countLines(lines(), "下载完成！成功： 3 失败：0 正在写文件..."), 1);
    for (const char* id : {"1001", "1002", "1003"}) {
        EXPECT_EQ(service.calls(id), 1) << id;
    }
    const RunSummary summary = run->summary();
    EXPECT_EQ(summary.total, 3);
    EXPECT_EQ(summary.successCount, 3);
    EXPECT_EQ(summary.failureCount, 0);
    EXPECT_TRUE(summary.written);
    // Rows that reached the package leave the list, so after a full success it is empty.
    EXPECT_EQ(list_.rowCount(), 0);

    const std::string bytes = package();
    // Searching backwards from position 0 can only match at the very start, so this checks that
    // the file begins with the header.
    EXPECT_EQ(bytes.rfind(packageHeader(PackageFormat::Layout5X), 0), 0u);
    // Three line breaks come before the item rows and each item adds one. The later counts of 3 +
    // 25 and 3 + successes rest on the same base.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 3 + 3);
    for (const char* title : {"\"宝贝1001\",", "\"宝贝1002\",", "\"宝贝1003\","}) {
        EXPECT_NE(bytes.find(title), std::string::npos) << title;
    }
    EXPECT_EQ(states_.states, (std::vector<RunState>{RunState::Running, RunState::Idle}));
    EXPECT_EQ(states_.summaries, 1);
}

// The package holds its rows in the list's order whatever order the items
// finish in: here the first item ends last (after every other one) and the
// third one fails.
TEST_F(GenerationRunTest, RowsAreWrittenInTheListsOrder)
{
    addItems(8);
    std::atomic<int> othersEnded{0};
    // Item 1001 occupies one worker until the other seven have been answered, so completion order
    // is the reverse of list order for it. The 20 second bound turns a run that never gets there
    // into a failed expectation instead of a hang.
    ScriptedService service([&](const std::string& id, const std::string&, int) -> DetailReply {
        if (id == "1001") {
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (othersEnded.load() < 7 && std::chrono::steady_clock::now() < bound) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            EXPECT_EQ(othersEnded.load(), 7);
            return itemReply(id);
        }
        ++othersEnded;
        return id == "1003" ? std::string() : itemReply(id);
    });
    auto run = makeRun(service);
    ASSERT_TRUE(run->start(setup_).started);
    run->wait();
    EXPECT_EQ(run->summary().successCount, 7);
    const std::string bytes = package();
    // Each title must start strictly after the one before it. Zero works as the first bound
    // because the header precedes the rows, so no title can be found at position 0.
    std::size_t previous = 0;
    for (const char* id : {"1001", "1002", "1004", "1005", "1006", "1007", "1008"}) {
        const std::size_t at = bytes.find("\"宝贝" + std::string(id) + "\",");
        ASSERT_NE(at, std::string::npos) << id;
        EXPECT_GT(at, previous) << id << " out of the list's order";
        previous = at;
    }
    EXPECT_EQ(bytes.find("\"宝贝1003\","), std::string::npos);
}

// Four rows go in and two have no id. Those two are dropped before numbering, so row d, fourth in
// the list, is announced as 2/2, and the total is 2 with one success and one failure.
TEST_F(GenerationRunTest, RowsWithoutIdAreRemovedAndCounted)
{
    list_.appendRow("a", "1", "http://a", "2001");
    list_.appendRow("b", "1", "http://b", "");
    list_.appendRow("c", "1", "http://c", "");
    list_.appendRow("d", "1", "http://d", "2002");
    ScriptedService service([](const std::string& id, const std::string&, int) {
        return id == "2002" ? std::string() : itemReply(id);  // 2002 fails
    });
    auto run = makeRun(service);
    ASSERT_TRUE(run->start(setup_).started);
    run->wait();
    ASSERT_FALSE(lines().empty());
    EXPECT_NE(lines().front().find("  去除空ID宝贝【实际宝贝数量为2  个宝贝】\r\n"), std::string::npos);
    EXPECT_EQ(countLines(lines(), "  开始下载 第：2/2 个宝贝:d\r\n"), 1);
    // The failed item keeps its row; the packaged one is gone.
    ASSERT_EQ(list_.rowCount(), 1);
    EXPECT_EQ(list_.cellText(0, 0), "d");
    const RunSummary summary = run->summary();
    EXPECT_EQ(summary.total, 2);
    EXPECT_EQ(summary.successCount, 1);
    EXPECT_EQ(summary.failureCount, 1);
}

// The start checks count rows, not ids, so this run starts, removes both rows and ends with 0/0.
// The end line still says a file is being written, yet no package may appear and the summary must
// say nothing was written.
TEST_F(GenerationRunTest, AllRowsWithoutIdWriteNoPackage)
{
    list_.appendRow("a", "1", "http://a", "");
    list_.appendRow("b", "1", "http://b", "");
    ScriptedService service;
    auto run = makeRun(service);
    ASSERT_TRUE(run->start(setup_).started);
    run->wait();
    EXPECT_EQ(service.totalCalls(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "pack.csv"));
    EXPECT_FALSE(run->summary().written);
    EXPECT_EQ(countLines(lines(), " 第：0/0 个宝贝 下载完成！成功： 0 失败：0 正在写文件...\r\n"), 1);
    EXPECT_EQ(list_.rowCount(), 0);
    EXPECT_EQ(run->summary().total, 0);
}

// One run object goes through three refusals and then a real start, which shows that a refused
// start leaves it usable. A refusal reaches the caller through the result only: no log line, no
// request, and no row taken from the list.
TEST_F(GenerationRunTest, StartChecks)
{
    ScriptedService service;
    auto run = makeRun(service);
    // Empty list: nothing happens.
    GenerationRun::StartResult result = run->start(setup_);
    EXPECT_FALSE(result.started);
    // An empty list is refused silently: the empty message means there is nothing to show the
    // user.
    EXPECT_TRUE(result.message.empty());

    addItems(1);
    RunSetup noPath = setup_;
    noPath.packagePath.clear();
    result = run->start(noPath);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.message, "请检查保存的文件名是否正确！");

    // These join the one row added above, which puts the list exactly one over the limit; deleting
    // a row afterwards tests the limit itself.
    addItems(1000, 5000);  // 1001 rows
    result = run->start(setup_);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.message, "每次采集数量不超过1000个，如超过，请按帮助拆分为几次分别采集！");
    EXPECT_EQ(list_.rowCount(), 1001);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(service.totalCalls(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "pack.csv"));

    list_.deleteRow(0);  // 1000 rows are allowed
    ASSERT_TRUE(run->start(setup_).started);
    run->wait();
    EXPECT_EQ(run->summary().successCount, 1000);
    EXPECT_EQ(list_.rowCount(), 0);
    EXPECT_EQ(service.totalCalls(), 1000);
}

// The position in the ring belongs to the worker. Requests 0, 1, 2 and 3 of one thread must use
// key1, key2, key3 and key1 again. If the workers shared a position, a thread's own sequence would
// have gaps whenever another worker took a key in between.
TEST_F(GenerationRunTest, EachWorkerRotatesTheRingForItself)
{
    useRing(3);
    addItems(40);
    ScriptedService service;
    auto run = makeRun(service);
    ASSERT_TRUE(run->start(setup_).started);
    run->wait();
    const auto byThread = service.requestsByThread();
    // An upper bound only, because a worker that finds no item left to claim makes no request and
    // does not show up in the map.
    EXPECT_LE(byThread.size(), 5u);
    for (const auto& [thread, requests] : byThread) {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].second, "key" + std::to_string(i % 3 + 1)) << "request " << i;
        }
    }
}

// In these cases a ring of n credentials allows at most n retries, so n + 1 fetches. With two
// credentials and endless errors there are three fetches, two retry lines and one give-up line.
// With one credential the give-up line is written although the second reply is good and gets
// packaged.
TEST_F(GenerationRunTest, ErrorReplyIsRetriedWithTheNextCredentials)
{
    struct Case {
        int ring;
        int errorsBeforeSuccess;  // replies that are errors before a good one
        int expectedFetches;
        int retryLines;
        int giveUpLines;
        bool packaged;
    };
    const Case cases[] = {
        {1, 1, 2, 1, 1, true},     // one credential: fetched twice, goes on with the second reply
        {2, 1, 2, 1, 0, true},     // second credential answers
        {2, 100, 3, 2, 1, false},  // every reply an error: the last one is kept, no row
        {3, 2, 3, 2, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("ring " + std::to_string(c.ring) + " errors " + std::to_string(c.errorsBeforeSuccess));
        useRing(c.ring);
        // A case that fails keeps its row, so the list is cleared to leave exactly one item
        // numbered 1/1 for the next case.
        list_.deleteAll();
        // The log is shared by the cases of this loop, so its length is taken first and only the
        // lines added after it are counted.
        const std::size_t before = lines().size();
        addItems(1, 3001);
        ScriptedService service([&](const std::string& id, const std::string&, int call) {
            return call <= c.errorsBeforeSuccess ? kErrorReply : itemReply(id);
        });
        auto run = makeRun(service);
        ASSERT_TRUE(run->start(setup_).started);
        run->wait();
        const std::vector<std::string> all = lines();
        const std::vector<std::string> these(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(service.calls("3001"), c.expectedFetches);
        EXPECT_EQ(countLines(these, "  第1个宝贝下载失败！正在重试！\r\n"), c.retryLines);
        EXPECT_EQ(countLines(these, "  第1个宝贝下载失败！####################请联系工具开始页下方的在线客服！\r\n"),
                  c.giveUpLines);
        EXPECT_EQ(run->summary().successCount, c.packaged ? 1 : 0);
        EXPECT_EQ(run->summary().failureCount, c.packaged ? 0 : 1);
        EXPECT_EQ(list_.rowCount(), c.packaged ? 0 : 1);
        // The line that ends an item appears once whether the item was packaged or not, and
        // retries do not repeat it.
        EXPECT_EQ(countLines(these, " 第：1/1 个宝贝 下载完成！\r\n"), 1);
    }
}

TEST_F(GenerationRunTest, RetriesMoveTheWorkersPositionAndGiveUpRestartsIt)
{
    // One item at a time per worker is not guaranteed, so look at one
    // worker's own sequence: after a retry its next item takes the next
    // credential; after a give-up it starts again from the first.
    useRing(3);
    addItems(30);
    // Among ids 1001 to 1030, five are multiples of 7 and fail for good. Six are multiples of 5,
    // but 1015 is both and is caught by the first test, so five items need exactly one retry.
    ScriptedService service([](const std::string& id, const std::string&, int call) {
        const int n = std::stoi(id);
        if (n % 7 == 0) {
            return kErrorReply;  // always an error: give up after three retries
        }
        if (n % 5 == 0 && call == 1) {
            return kErrorReply;  // one retry
        }
        return itemReply(id);
    });
    auto run = makeRun(service);
    ASSERT_TRUE(run->start(setup_).started);
    run->wait();
    // Replay each worker's requests with the rotation rule: every request
    // (first or retry) takes the next credential; after a give-up the
    // worker's position starts again at the first.
    for (const auto& [thread, requests] : service.requestsByThread()) {
        // Position 0 stands for before the first credential, so the next request moves to key1. A
        // worker's recorded requests are in the order it made them, which is what makes the replay
        // possible.
        int position = 0;
        std::string previousId;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const auto& [id, key] = requests[i];
            // A give-up from position 0 uses key1, key2, key3 and key1. Without the reset the next
            // item would be expected to use key2; with it the next item starts at key1. The check
            // waits for the id to change because retries of the same item must keep rotating.
            if (id != previousId && !previousId.empty() && std::stoi(previousId) % 7 == 0) {
                position = 0;
            }
            position = position == 3 ? 1 : position + 1;
            EXPECT_EQ(key, "key" + std::to_string(position)) << "request " << i << " for " << id;
            previousId = id;
        }
    }
    const RunSummary summary = run->summary();
    EXPECT_EQ(summary.total, 30);
    EXPECT_EQ(summary.failureCount, 5);  // 1001, 1008, 1015, 1022, 1029
    EXPECT_EQ(countLines(lines(), "请联系工具开始页下方的在线客服！"), 5);
}

TEST_F(GenerationRunTest, PauseHoldsTheWorkersAndContinueLosesNothing)
{
    addItems(25);
    ScriptedService service;
    // Held before the start so that the first five requests cannot complete. The pause then falls
    // at a known point, with five transfers open and nothing done, and the log line can be
    // compared with exactly 0/25.
    service.hold();
    auto run = makeRun(service);
    ASSERT_TRUE(run->start(setup_).started);
    service.waitInFlight(5);
    run->pauseOrContinue();
    EXPECT_EQ(run->state(), RunState::Paused);
    EXPECT_EQ(countLines(lines(), " 已暂停：已处理 0/25 个宝贝\r\n"), 1);
    EXPECT_TRUE(run->commands().showsContinue);
    service.release();
    // The five transfers under way complete; then nothing more is asked.
    std::this_thread::sleep_for(100ms);
    const int during = service.totalCalls();
    EXPECT_EQ(during, 5);
    const std::size_t linesDuringPause = lines().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(service.totalCalls(), during);
    EXPECT_EQ(lines().size(), linesDuringPause);
    run->pauseOrContinue();
    EXPECT_EQ(run->state(), RunState::Running);
    EXPECT_EQ(countLines(lines(), " 继续处理：已处理 "), 1);
    run->wait();
    EXPECT_EQ(countLines(lines(), " 已暂停："), 1);
    const RunSummary summary = run->summary();
    EXPECT_FALSE(summary.stopped);
    EXPECT_EQ(summary.unprocessedCount, 0);
    for (int i = 0; i < 25; ++i) {
        // Exactly one call for each id shows both that no item was lost in the pause and that none
        // was asked for again after it.
        EXPECT_EQ(service.calls(std::to_string(1001 + i)), 1);
    }
    EXPECT_EQ(run->summary().successCount, 25);
    const std::string bytes = package();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 3 + 25);
    EXPECT_EQ(states_.states,
              (std::vector<RunState>{RunState::Running, RunState::Paused, RunState::Running, RunState::Idle}));
}

TEST_F(GenerationRunTest, StopWithYesDuringPauseWritesWhatWasFinished)
{
    addItems(20);
    std::mutex askedMutex;
    std::set<std::string> asked;
    std::atomic<bool> pauseAsked{false};
    ScriptedService service([&](const std::string& id, const std::string&, int) {
        // Items after the sixth wait for the pause, so that the run cannot
        // finish before it however fast the workers are; the failing item's
        // further tries never wait, so that it ends before the pause.
        bool later = false;
        {
            std::lock_guard lock(askedMutex);
            // The insert comes first so that the size already includes this id: the seventh
            // different id is the first to wait. For an id seen before, insert reports false and
            // the size is not even looked at.
            later = asked.insert(id).second && asked.size() > 6;
        }
        if (later) {
            while (!pauseAsked) {
                std::this_thread::sleep_for(1ms);
            }
        }
        // The third item (among the first five asked) is tried and fails.
        return id == "1003" ? std::string() : itemReply(id);
    });
    auto run = makeRun(service);
    ASSERT_TRUE(run->start(setup_).started);
    // Let some items finish, the failing one among them, then pause.
    for (RunProgress now = run->progress(); now.done < 6 || now.done == now.successes; now = run->progress()) {
        std::this_thread::yield();
    }
    run->pauseOrContinue();
    // Set only after the pause is in force, so the replies let go here arrive in a run that is
    // already paused.
    pauseAsked = true;
    std::this_thread::sleep_for(50ms);
    // Taken after a short wait so that transfers under way at the pause are included. These
    // figures are the reference for the stop, which must not add to them. With 11 done and 10
    // successes there would be 1 failure, 9 unprocessed and 10 rows left.
    const RunProgress paused = run->progress();
    // Cancel must change nothing: the run stays paused and can still be stopped afterwards.
    run->stop(StopChoice::Cancel);
    EXPECT_EQ(run->state(), RunState::Paused);
    run->stop(StopChoice::Yes);
    // Stop returns with the run already idle and the package written, so the log length taken next
    // is expected to be final.
    EXPECT_EQ(run->state(), RunState::Idle);
    const std::size_t linesAtStop = lines().size();

    const RunSummary summary = run->summary();
    EXPECT_EQ(summary.successCount, paused.successes);
    // Failures are the items tried that failed; the rest were never done.
    EXPECT_GE(summary.failureCount, 1);
    EXPECT_EQ(summary.failureCount, paused.done - paused.successes);
    EXPECT_EQ(summary.unprocessedCount, 20 - paused.done);
    EXPECT_EQ(summary.successCount + summary.failureCount + summary.unprocessedCount, 20);
    EXPECT_TRUE(summary.stopped);
    EXPECT_TRUE(summary.written);
    EXPECT_EQ(summary.packagePath, setup_.packagePath);
    EXPECT_EQ(list_.rowCount(), 20 - paused.successes);
    // Pause and stop each wrote one line, the stop with the same figures.
    EXPECT_EQ(countLines(lines(), " 已暂停：已处理 " + std::to_string(paused.done) + "/20 个宝贝\r\n"), 1);
    EXPECT_EQ(countLines(lines(), " 已停止：成功 " + std::to_string(summary.successCount) + " 个，失败 " +
                                      std::to_string(summary.failureCount) + " 个，未处理 " +
                                      std::to_string(summary.unprocessedCount) + " 个，写入已完成的宝贝\r\n"),
              1);
    const std::string bytes = package();
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 3 + paused.successes);
    // Every row still in the list is one that is not in the package.
    for (const ItemRow& row : list_.rows()) {
        // The closing quote is part of the search, so a name can match only a complete field and
        // not the beginning of a longer one.
        EXPECT_EQ(bytes.find("\"" + row.name + "\""), std::string::npos) << row.name;
    }
    // The write's line is followed only by the run's pace (this network
    // is not paced: no host figures).
    const std::vector<std::string> atStop = lines();
    ASSERT_GE(atStop.size(), 2u);
    const std::string& written = atStop[atStop.size() - 2];
    // Checks that the line ends with this text: the position found must be the line's length minus
    // the text's length.
    EXPECT_EQ(written.find(" 文件写成功！"), written.size() - std::string(" 文件写成功！\r\n").size());
    EXPECT_NE(atStop.back().find(" 速度：每分钟 "), std::string::npos) << atStop.back();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lines().size(), linesAtStop);
    // This belongs to the end line of a run that went through its whole list; a stopped run writes
    // its own line instead.
    EXPECT_EQ(countLines(lines(), "正在写文件..."), 0);
    EXPECT_EQ(states_.summaries, 1);
}

// Five transfers are open when the stop comes. They must end through their abort token, not by
// getting a reply, and the run must leave the list and the disk as they were. The same run object
// and service are then used for a complete second run.
TEST_F(GenerationRunTest, StopWithNoEndsTransfersInFlightAndWritesNothing)
{
    addItems(12);
    ScriptedService service;
    service.hold();
    auto run = makeRun(service);
    ASSERT_TRUE(run->start(setup_).started);
    service.waitInFlight(5);
    // A separate thread is needed because stop does not return before the workers have left their
    // transfers, and held transfers notice the abort only when woken. It pokes repeatedly since a
    // single wake could come before the abort is set.
    std::thread poker([&] {
        // The scripted transfers look at their abort token when woken.
        while (run->state() != RunState::Idle) {
            service.poke();
            std::this_thread::sleep_for(1ms);
        }
    });
    run->stop(StopChoice::No);
    const std::size_t linesAtStop = lines().size();
    poker.join();
    EXPECT_EQ(run->state(), RunState::Idle);
    EXPECT_FALSE(fs::exists(dir_ / "pack.csv"));
    EXPECT_EQ(list_.rowCount(), 12);
    EXPECT_TRUE(run->summary().abandoned);
    EXPECT_FALSE(run->summary().written);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lines().size(), linesAtStop);
    EXPECT_EQ(countLines(lines(), "下载完成"), 0);
    // A run given up sends no summary to the observer, although summary() can still be asked and
    // says that it was abandoned.
    EXPECT_EQ(states_.summaries, 0);
    // A new run can start afterwards and finishes normally.
    service.release();
    ASSERT_TRUE(run->start(setup_).started);
    run->wait();
    EXPECT_EQ(run->summary().successCount, 12);
}

// The stop comes 0 to 1073 microseconds after the start, in steps of 37, against lists of three to
// six items, with Yes and No taking turns. It may land before, during or after the normal end, so
// the counts have an upper bound of one rather than a fixed value.
TEST_F(GenerationRunTest, StopRacingTheEndOfRunEndsItOnce)
{
    for (int round = 0; round < 30; ++round) {
        // Ids of different rounds do not overlap, because a round uses at most six of the ten
        // numbers reserved for it.
        addItems(3 + round % 4, 7000 + round * 10);
        ScriptedService service;
        StateRecorder recorder;
        auto run = makeRun(service);
        run->setObserver(&recorder);
        const std::size_t before = lines().size();
        ASSERT_TRUE(run->start(setup_).started);
        std::this_thread::sleep_for(std::chrono::microseconds(round * 37));
        run->stop(round % 2 ? StopChoice::Yes : StopChoice::No);
        run->wait();
        const std::vector<std::string> all = lines();
        const std::vector<std::string> these(all.begin() + static_cast<long>(before), all.end());
        EXPECT_LE(countLines(these, " 文件写成功！"), 1);
        EXPECT_LE(countLines(these, "正在写文件..."), 1);
        EXPECT_LE(recorder.summaries, 1);
        EXPECT_EQ(recorder.states.back(), RunState::Idle);
        // A run stopped with No, or stopped early, leaves rows behind; they must not join the next
        // round's items.
        list_.deleteAll();
    }
}

// A run in which every item fails writes nothing: an older package keeps
// its bytes, the log says why, and every row stays listed.
TEST_F(GenerationRunTest, ARunThatPackagesNothingKeepsAnOlderPackage)
{
    addItems(3);
    ASSERT_TRUE(kestrelo::test::writeFile(dir_ / "pack.csv", "older package\r\n"));
    // The reply is present but cannot be parsed, so every item fails without a record and the run
    // reaches its end with nothing to package.
    ScriptedService service([](const std::string&, const std::string&, int) { return std::string("<broken"); });
    auto run = makeRun(service);
    ASSERT_TRUE(run->start(setup_).started);
    ASSERT_TRUE(run->waitFor(10s));
    EXPECT_EQ(package(), "older package\r\n");
    EXPECT_EQ(countLines(lines(), " 文件写成功！"), 0);
    EXPECT_EQ(countLines(lines(), " 没有写数据包：没有一个宝贝获取成功！" + setup_.packagePath + " 没有改变\r\n"), 1);
    const RunSummary summary = run->summary();
    EXPECT_FALSE(summary.written);
    EXPECT_EQ(summary.writeProblem, "没有一个宝贝获取成功，没有写数据包");
    EXPECT_EQ(summary.failureCount, 3);
    EXPECT_EQ(list_.rowCount(), 3);
}

// The reason given is the failing call's own: here a file size limit.
TEST_F(GenerationRunTest, AFailedPackageWriteGivesTheSystemsReason)
{
    addItems(2);
    ScriptedService service;
    auto run = makeRun(service);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Going over the file size limit raises this signal, whose default action ends the process.
    // Ignored, the write fails with EFBIG instead, and that is the error the run has to report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Only the soft limit is lowered, so it can be raised again without privileges. A package is
    // longer than 64 bytes, so its write cannot complete.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcomes are kept in variables because an ASSERT returns from the test at once, and the
    // limit and the signal handler apply to the whole process and must be restored first.
    const bool started = run->start(setup_).started;
    const bool ended = started && run->waitFor(10s);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(ended);
    const RunSummary summary = run->summary();
    EXPECT_FALSE(summary.written);
    EXPECT_EQ(summary.writeProblem, fileProblemText(EFBIG));
    EXPECT_EQ(countLines(lines(), " 文件写失败！" + setup_.packagePath + " " + fileProblemText(EFBIG)), 1);
    // Nothing is left under the package's name, not even the part that fitted within the limit.
    EXPECT_FALSE(fs::exists(dir_ / "pack.csv"));
    EXPECT_EQ(list_.rowCount(), 2);
}

// An item whose reply gives no record is not logged as fetched: one line
// says why instead.
TEST_F(GenerationRunTest, AnItemThatWasNotFetchedSaysWhyAndNotThatItWasFetched)
{
    // Each case runs one item against one kind of useless reply and compares the complete log
    // line, so the reason has to match word for word.
    struct Case {
        const char* what;
        std::function<DetailReply()> reply;
        std::string reason;
    };
    // A transfer that brought no reply but knows why: the given text is expected in the log after
    // the general wording.
    const auto failed = [](const char* why) {
        DetailReply reply;
        reply.failure = why;
        return reply;
    };
    // A reply that did arrive, with an HTTP status. With 404 the body is present but is not item
    // data, with 502 it is empty, and the two are reported differently.
    const auto withStatus = [](long status, std::string body) {
        DetailReply reply(std::move(body));
        reply.status = status;
        return reply;
    };
    const std::vector<Case> cases = {
        {"no reply at once", [] { return std::string(); }, "没有收到回复（连接被拒绝、中断或服务出错）"},
        {"refused", [&] { return failed("连接被拒绝"); }, "没有收到回复：连接被拒绝"},
        {"reset", [&] { return failed("连接被中断"); }, "没有收到回复：连接被中断"},
        {"over the cap", [&] { return failed("回复超过 32 MB 的上限，已放弃"); },
         "没有收到回复：回复超过 32 MB 的上限，已放弃"},
        {"an error page", [&] { return withStatus(404, "<html>404 Not Found"); }, "服务返回 HTTP 404，不是宝贝信息"},
        {"an empty error", [&] { return withStatus(502, ""); }, "服务返回 HTTP 502，回复是空的"},
        {"no reply within the bound",
         [] {
             // As long as the time limit set below. The reply is the same empty text as in the
             // first case, so the time it took is what makes it a timeout rather than a missing
             // reply.
             std::this_thread::sleep_for(1s);
             return std::string();
         },
         "等待 1 秒后超时，没有收到回复"},
        {"a page that is not XML", [] { return std::string("<html>404 Not Found"); }, "回复无法解析"},
        {"an error reply", [] { return kErrorReply; }, "服务返回错误：App Call Limited"},
        {"an item without a title",
         [] { return std::string("<item_get_response><item><num_iid>1</num_iid></item></item_get_response>"); },
         "回复中没有宝贝标题"},
    };
    // Kept at one second so that the timeout case stays short; the other replies come back at once
    // and are well within it.
    setup_.service.requestTimeoutSeconds = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        list_.deleteAll();
        const std::size_t from = lines().size();
        addItems(1);
        ScriptedService service([&](const std::string&, const std::string&, int) { return c.reply(); });
        auto run = makeRun(service);
        ASSERT_TRUE(run->start(setup_).started);
        ASSERT_TRUE(run->waitFor(20s));
        const std::vector<std::string> all = lines();
        const std::vector<std::string> mine(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
        // Neither wording for a fetched item may appear, since the item ended without a usable
        // record.
        EXPECT_EQ(countLines(mine, "获取成功 第："), 0);
        EXPECT_EQ(countLines(mine, "成功获取 第："), 0);
        EXPECT_EQ(countLines(mine, "  获取失败 第：1/1 个宝贝：" + c.reason + "\r\n"), 1)
            << ::testing::PrintToString(mine);
        EXPECT_EQ(run->summary().failureCount, 1);
    }
}

TEST_F(GenerationRunTest, PackageThatCannotBeWrittenKeepsTheRows)
{
    addItems(4);
    list_.selectRow(2);  // chosen by the user before the run
    // The parent folder does not exist, so the package cannot be created there, though the items
    // themselves are fetched normally.
    setup_.packagePath = (dir_ / "missing" / "pack.csv").string();
    ScriptedService service;
    auto run = makeRun(service);
    ASSERT_TRUE(run->start(setup_).started);
    run->wait();
    EXPECT_EQ(countLines(lines(), " 文件写成功！"), 0);
    const std::string failure = " 文件写失败！" + setup_.packagePath + " ";
    EXPECT_EQ(countLines(lines(), failure), 1);
    EXPECT_EQ(list_.rowCount(), 4);
    // A run selects the rows it packages. After the failed write that selection has to be gone and
    // the user's own must be left, at the same index because no row was removed.
    EXPECT_EQ(list_.selectedRows(), std::vector<int>{2});
    const RunSummary summary = run->summary();
    EXPECT_FALSE(summary.written);
    EXPECT_FALSE(summary.writeProblem.empty());
    // Successes count items that were fetched and prepared, so they stay at four even though no
    // file was written; the written flag tells the two apart.
    EXPECT_EQ(summary.successCount, 4);
}

}  // namespace

namespace {

TEST_F(GenerationRunTest, ItemThatFailsUnforeseenIsLoggedAndTheRunGoesOn)
{
    addItems(3);
    // The exception passes out of fetch into the worker, after the service has released its lock,
    // so the other workers are not blocked by it. The run must catch it, charge it to this one
    // item and carry on.
    ScriptedService service([](const std::string& id, const std::string&, int) -> std::string {
        if (id == "1002") {
            throw std::runtime_error("reply lost");
        }
        return itemReply(id);
    });
    auto run = makeRun(service);
    ASSERT_TRUE(run->start(setup_).started);
    ASSERT_TRUE(run->waitFor(10s));
    EXPECT_EQ(countLines(lines(), " 第：2/3 个宝贝 出错，已跳过：reply lost\r\n"), 1);
    EXPECT_EQ(countLines(lines(), "下载完成！成功： 2 失败：1 正在写文件..."), 1);
    const RunSummary summary = run->summary();
    EXPECT_EQ(summary.successCount, 2);
    EXPECT_TRUE(summary.written);
    ASSERT_EQ(list_.rowCount(), 1);
    // Column 3 is the id, the fourth value given to appendRow.
    EXPECT_EQ(list_.cellText(0, 3), "1002");
    // The skipped item counts as done as well; otherwise progress would stop at 2 of 3.
    EXPECT_EQ(run->progress().done, 3);
}

// A picture folder that cannot be made (a name over the system's limit, a
// file in its place, a missing parent) is reported, not thrown, and the run
// does not start: no request, no log line, the list as it was.
TEST_F(GenerationRunTest, PictureFolderThatCannotBeMadeStopsTheRunBeforeItStarts)
{
    ASSERT_TRUE(kestrelo::test::writeFile(dir_ / "file", "x"));
    struct Case {
        fs::path folder;
        std::string reason;
    };
    // Three system errors are provoked: a name of 300 bytes where common file systems allow 255, a
    // plain file where the folder should be, and a folder whose parent is missing. The last one
    // shows that missing parents are not created along the way.
    const std::vector<Case> cases = {
        {dir_ / std::string(300, 'p'), fileProblemText(ENAMETOOLONG)},
        {dir_ / "file", fileProblemText(EEXIST)},
        {dir_ / "missing" / "pack", fileProblemText(ENOENT)},
    };
    for (const Case& c : cases) {
        list_.deleteAll();
        addItems(2);
        // A run that starts removes rows without an id, so finding three rows afterwards shows
        // that the folder is checked before the list is touched.
        list_.appendRow("no id", "1", "http://x", "");
        setup_.pictureFolder = c.folder.string();
        ScriptedService service;
        auto run = makeRun(service);
        const GenerationRun::StartResult started = run->start(setup_);
        EXPECT_FALSE(started.started) << c.folder;
        EXPECT_EQ(started.message, "图片目录创建失败 " + setup_.pictureFolder + " " + c.reason + "，没有开始生成");
        EXPECT_EQ(service.totalCalls(), 0);
        EXPECT_TRUE(lines().empty());
        EXPECT_EQ(list_.rowCount(), 3);
        EXPECT_FALSE(fs::exists(dir_ / "pack.csv"));
    }
}

// A picture folder the GBK package could not refer to (description
// pictures on), or whose deepest picture path would pass the system's
// limit, keeps the run from starting, before any request.
TEST_F(GenerationRunTest, PictureFoldersTheRunCouldNotUseAreRefusedAtStart)
{
    struct Case {
        // Only this part of the message is checked. For a character it is the code point of the
        // one that GBK lacks.
        fs::path folder;
        DescPictureMode mode;
        std::string says;
    };
    std::string deep = dir_.string();
    // Each step adds 201 characters, so the path ends up between 3900 and 4100 long. Every single
    // name stays within the usual 255 byte limit, which leaves the total length as the reason for
    // the refusal.
    while (deep.size() < 3900) {
        deep += "/" + std::string(200, 'd');
    }
    const std::vector<Case> cases = {
        {dir_ / "\xF0\x9F\x98\x80", DescPictureMode::All, "U+1F600"},
        {dir_ / "caf\xC3\xA9\xC3\xA4", DescPictureMode::TaobaoOnly, "U+00E4"},
        {deep, DescPictureMode::All, "图片目录路径过长"},
    };
    for (const Case& c : cases) {
        list_.deleteAll();
        addItems(2);
        setup_.pictureFolder = c.folder.string();
        setup_.fixed.descPictureMode = c.mode;
        ScriptedService service;
        auto run = makeRun(service);
        const GenerationRun::StartResult started = run->start(setup_);
        EXPECT_FALSE(started.started) << c.says;
        EXPECT_NE(started.message.find(c.says), std::string::npos) << started.message;
        EXPECT_EQ(service.totalCalls(), 0);
        EXPECT_FALSE(fs::exists(c.folder));
        EXPECT_EQ(list_.rowCount(), 2);
    }
}

TEST_F(GenerationRunTest, LongTitleKeepsItsDescriptionPicturesInAShortenedFolder)
{
    std::string title;
    // The title is 120 characters, 360 bytes in UTF-8 but 240 in GBK. A folder named after it
    // would pass a 255 byte limit when measured in GBK and exceed it on a UTF-8 disk, so the name
    // has to be shortened by its length on disk.
    for (int i = 0; i < 120; ++i) {
        title += "宝";
    }
    list_.appendRow(title, "10.00", "http://item/1001", "1001");
    setup_.fixed.descPictureMode = DescPictureMode::All;
    const std::string desc = "<desc><![CDATA[<p class=\"c\"><IMG src=\"http://img.taobao.com/d.jpg\"></p>]]></desc>";
    ScriptedService service([&](const std::string& id, const std::string&, int) {
        return "<?xml version=\"1.0\" encoding=\"gb2312\"?><item_get_response><item><title>" + title + "</title>" +
               desc + "<num_iid>" + id + "</num_iid><price>10.00</price></item></item_get_response>";
    });
    // makeRun installs picture functions that fail the test, so they are replaced before the start
    // with ones that supply a picture.
    auto run = makeRun(service);
    RunNetwork network;
    network.fetchReply = [&service](const std::string& id, const ApiCredential& credential) {
        return service.fetch(id, credential);
    };
    network.pictures.fetchPicture = [](std::string_view address) {
        PictureFetchResult result;
        result.fileName = "0123456789abcdef.jpg";
        // The address is put into the bytes so that the file read back later proves which picture
        // was stored. It arrives without its scheme, as the comparison at the end shows.
        result.bytes = "\xFF\xD8\xFF picture " + std::string(address);
        result.usable = true;
        return result;
    };
    network.pictures.fetchBytes = [](const std::string&) { return PictureDownload{}; };
    run->setNetwork(network);
    ASSERT_TRUE(run->start(setup_).started);
    ASSERT_TRUE(run->waitFor(10s));
    EXPECT_EQ(run->summary().successCount, 1);

    const std::string bytes = package();
    // The description is a quoted CSV field, in which a quote is written twice, so the search text
    // doubles the quotes around the class and the address.
    const std::string prefix = "<p class=\"\"c\"\"><IMG src=\"\"file://" + setup_.pictureFolder + "/";
    const std::size_t at = bytes.find(prefix);
    ASSERT_NE(at, std::string::npos) << bytes;
    const std::size_t end = bytes.find("\"\">", at + prefix.size());
    ASSERT_NE(end, std::string::npos);
    // Skips the seven characters of the scheme, which leaves the plain path up to the doubled
    // quote that closes the attribute.
    const std::size_t pathStart = bytes.find("file://", at) + 7;
    const std::string path = bytes.substr(pathStart, end - pathStart);
    // Following the path from the package to a real file checks that the shortened name is used
    // both in the text and on disk.
    EXPECT_EQ(readFile(fsPath(path)), "\xFF\xD8\xFF picture img.taobao.com/d.jpg");
    // Measured on the name as the disk holds it, in bytes, where 255 is the common limit for one
    // folder name.
    EXPECT_LE(fsPath(path).parent_path().filename().string().size(), 255u);
}

}  // namespace

namespace {

// Rows already on their way to the package when a stop answers No: the
// older package keeps its bytes, nothing the run made is left beside it
// (its picture folder included), an older picture folder keeps what it
// held, the rows the run selected are no longer selected and one line
// says what happened.
TEST_F(GenerationRunTest, StopWithNoAfterFinishedRowsLeavesNoTrace)
{
    for (const bool olderFolder : {false, true}) {
        SCOPED_TRACE(olderFolder);
        // Starts from an empty folder so that nothing from the first round can hide or imitate
        // leftovers in the second.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        list_.deleteAll();
        const std::size_t linesBefore = lines().size();
        if (olderFolder) {
            fs::create_directories(dir_ / "pack" / "older");
            ASSERT_TRUE(kestrelo::test::writeFile(dir_ / "pack" / "older.tbi", "older picture"));
        }
        addItems(12);
        // The last row is chosen, away from the first items claimed, so that it stays distinct
        // from the rows the run selects.
        list_.selectRow(11);  // the user's own selection
        ASSERT_TRUE(kestrelo::test::writeFile(dir_ / "pack.csv", "older package\r\n"));
        std::atomic<int> answered{0};
        ScriptedService service([&answered](const std::string& id, const std::string&, int) {
            // The value before the increment is compared, so the first three requests get an item
            // and the rest wait for the stop. This fixes the figures at 3 done and 9 open
            // whichever ids come first.
            if (answered.fetch_add(1) < 3) {
                return itemReply(id);
            }
            const AbortToken* token = currentAbortToken();
            while (token && !token->aborted()) {
                std::this_thread::sleep_for(1ms);
            }
            return std::string();
        });
        auto run = makeRun(service);
        ASSERT_TRUE(run->start(setup_).started);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (run->progress().done < 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(run->progress().successes, 3);
        // Progress can reach three before the rows show as selected, so the selection is waited
        // for separately. The same deadline covers both loops.
        while (list_.selectedRows().size() < 4 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(list_.selectedRows().size(), 4u);  // three packaged rows and the user's
        run->stop(StopChoice::No);
        EXPECT_EQ(package(), "older package\r\n");
        std::vector<std::string> names;
        // Lists everything below the folder, including subfolders, so a temporary file or an empty
        // picture folder would show up. The names are sorted because directory iteration has no
        // fixed order.
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            names.push_back(fs::relative(entry.path(), dir_).string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, olderFolder ? (std::vector<std::string>{"pack", "pack.csv", "pack/older", "pack/older.tbi"})
                                     : (std::vector<std::string>{"pack.csv"}));
        EXPECT_EQ(list_.rowCount(), 12);
        // The three rows the run had selected are released and the user's selection survives.
        EXPECT_EQ(list_.selectedRows(), std::vector<int>{11});
        const std::vector<std::string> all = lines();
        const std::vector<std::string> these(all.begin() + static_cast<long>(linesBefore), all.end());
        EXPECT_EQ(countLines(these, " 已停止，没有写数据包：已处理的 3/12 个宝贝不保存，" + setup_.packagePath +
                                        " 没有改变\r\n"),
                  1);
        EXPECT_EQ(countLines(these, "已停止"), 1);
        const RunSummary summary = run->summary();
        EXPECT_TRUE(summary.abandoned);
        EXPECT_TRUE(summary.stopped);
        EXPECT_EQ(summary.successCount, 3);
        EXPECT_EQ(summary.failureCount, 0);
        // Items whose transfer was cut off by the stop count as never processed, not as failed,
        // which keeps failures at zero.
        EXPECT_EQ(summary.unprocessedCount, 9);
    }
}

// Pictures written by a run given up go; so does a description folder
// the run made, while a file that was there before stays.
TEST(CreatedFiles, RemovesWhatWasMadeAndNothingElse)
{
    const test::ScratchFolder scratch("created");
    const fs::path dir = scratch.path();
    fs::create_directories(dir / "pictures");
    ASSERT_TRUE(kestrelo::test::writeFile(dir / "pictures" / "older.tbi", "older"));
    CreatedFiles created;
    WorkerContext context;
    // The context reports the files and folders it makes to this record. It is the only field the
    // test sets, as writing and making folders need no running worker here.
    context.created = &created;
    const std::string pictures = utf8ToGbk((dir / "pictures").string());
    ASSERT_TRUE(context.makeFolder(pictures + "/描述"));
    ASSERT_TRUE(context.writeFile(pictures + "/描述/a.jpg", "a"));
    ASSERT_TRUE(context.writeFile(pictures + "/new.tbi", "new"));
    ASSERT_TRUE(context.writeFile(pictures + "/older.tbi", "replaced"));  // there before: not the run's own
    ASSERT_TRUE(context.makeFolder(pictures + "/描述"));                  // there already: made once
    created.removeAll();
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    // The older file stays although the run overwrote it, because what decides is whether the file
    // existed before, not who wrote it last. The new picture and the description folder with its
    // file are gone.
    EXPECT_EQ(names, (std::vector<std::string>{"pictures", "pictures/older.tbi"}));
    created.removeAll();  // forgets: nothing more to do
    EXPECT_TRUE(fs::exists(dir / "pictures" / "older.tbi"));
}

// The run clock stands while the run is paused.
TEST(RunClock, CountsWorkingTimeOnly)
{
    using std::chrono::milliseconds;
    struct Step {
        enum { Pause, Resume } what;
        int at;  // ms after the start
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int readAt;
        int elapsed;
    };
    // With two pauses the clock runs from 0 to 1000, 2000 to 3000 and 6000 to 8000, giving 4000. A
    // second pause within a pause does not move its beginning: the clock runs from 0 to 1000 and
    // 4000 to 5000, giving 2000. A resume without a pause has no effect.
    const Case cases[] = {
        {"never paused", {}, 5000, 5000},
        {"paused: stands", {{Step::Pause, 2000}}, 9000, 2000},
        {"paused and resumed", {{Step::Pause, 2000}, {Step::Resume, 7000}}, 9000, 4000},
        {"two pauses",
         {{Step::Pause, 1000}, {Step::Resume, 2000}, {Step::Pause, 3000}, {Step::Resume, 6000}},
         8000,
         4000},
        {"pause twice counts once", {{Step::Pause, 1000}, {Step::Pause, 3000}, {Step::Resume, 4000}}, 5000, 2000},
        {"resume without pause", {{Step::Resume, 1000}}, 3000, 3000},
    };
    // Any start other than zero would do; it makes a clock that forgot to subtract its starting
    // point give a wrong result.
    const RunClock::Time begin{std::chrono::hours(1)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunClock clock;
        EXPECT_EQ(clock.elapsed(begin + milliseconds(c.readAt)), milliseconds(0));  // not started
        clock.start(begin);
        for (const Step& step : c.steps) {
            if (step.what == Step::Pause) {
                clock.pause(begin + milliseconds(step.at));
            } else {
                clock.resume(begin + milliseconds(step.at));
            }
        }
        EXPECT_EQ(clock.elapsed(begin + milliseconds(c.readAt)), milliseconds(c.elapsed));
        // A new start forgets the earlier pauses.
        clock.start(begin);
        // Restarting must also clear a pause that is still open, as in the case that ends paused:
        // read at 9000 it now gives 9000 instead of 2000.
        EXPECT_EQ(clock.elapsed(begin + milliseconds(c.readAt)), milliseconds(c.readAt));
    }
}

}  // namespace
