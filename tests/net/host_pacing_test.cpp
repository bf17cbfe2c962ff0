// Pacing per host on a virtual clock: turns of the bucket, back-offs with
// and without Retry-After, the rate lowered and raised (AIMD), the run's
// self-pause signal, and an abort that ends a wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "common/manual_clock.h"
#include "net/abort_token.h"
#include "net/host_pacing.h"

using namespace kestrelo;
using namespace std::chrono;
using kestrelo::test::ManualPacingClock;

namespace {

constexpr auto kStart = ManualPacingClock::kStart;

milliseconds sinceStart(PacingClock::TimePoint t) { return duration_cast<milliseconds>(t - kStart); }

PacingPolicy policyAt(double rate, double burst = 1)
{
    PacingPolicy policy;
    policy.maxRequestsPerSecond = rate;
    policy.burst = burst;
    return policy;
}

// Takes a turn, which must be given.
PaceTicket turn(HostPacer& pacer)
{
    const PaceTicket ticket = pacer.acquire();
    EXPECT_TRUE(ticket.granted);
    return ticket;
}

}  // namespace

TEST(HostPacing, TheBucketSpacesTurns)
{
    struct Case {
        double rate;
        double burst;
        std::vector<int> dueMs;  // when each of the turns asked for at once is given
    };
    const Case cases[] = {
        {4, 1, {0, 250, 500, 750, 1000, 1250}},
        {4, 3, {0, 0, 0, 250, 500, 750}},
        {0.5, 1, {0, 2000, 4000}},
        {0, 1, {0, 0, 0, 0, 0, 0, 0, 0}},  // unlimited
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        ManualPacingClock clock;
        HostPacing pacing(policyAt(c.rate, c.burst), clock, 1);
        HostPacer& pacer = pacing.forHost("shop.example.com");
        for (std::size_t i = 0; i < c.dueMs.size(); ++i) {
            EXPECT_EQ(sinceStart(turn(pacer).slot), milliseconds(c.dueMs[i])) << i;
        }
        EXPECT_EQ(sinceStart(clock.now()), milliseconds(c.dueMs.back()));
        if (c.rate == 0) {
            EXPECT_EQ(clock.waits(), 0);
        }
        // A quiet spell fills the bucket to its size, no further.
        clock.advance(60s);
        const auto quietEnd = clock.now();
        for (std::size_t i = 0; i < c.dueMs.size(); ++i) {
            EXPECT_EQ(turn(pacer).slot - quietEnd, milliseconds(c.dueMs[i])) << i;
        }
        EXPECT_EQ(pacer.figures().requests, static_cast<long long>(2 * c.dueMs.size()));
    }
}

TEST(HostPacing, RateByHostAndSettings)
{
    struct Case {
        double setting;
        const char* host;
        double ceiling;
    };
    const Case cases[] = {
        {-1, "127.0.0.1:8080", 0},     {-1, "localhost", 0},         {-1, "[::1]:81", 0},    {-1, "127.0.0.2", 0},
        {-1, "item.taobao.com", 8},    {-1, "127.example.com", 8},   {-1, "10.0.0.1:80", 8}, {0, "item.taobao.com", 0},
        {2.5, "item.taobao.com", 2.5}, {2.5, "127.0.0.1:8080", 2.5},
    };
    for (const Case& c : cases) {
        ServiceConfig config;
        config.maxRequestsPerSecond = c.setting;
        ManualPacingClock clock;
        HostPacing pacing(pacingPolicy(config), clock, 1);
        EXPECT_EQ(pacing.ceilingFor(c.host), c.ceiling) << c.setting << " " << c.host;
        EXPECT_EQ(pacing.forHost(c.host).rate(), c.ceiling) << c.setting << " " << c.host;
    }

    const std::pair<const char*, const char*> keys[] = {
        {"http://Item.Taobao.com/item.htm?id=1", "item.taobao.com"},
        {"HTTP://127.0.0.1:8080/x", "127.0.0.1:8080"},
        {"https://a.example:443/", "a.example"},
        {"https://a.example:80/", "a.example:80"},
        {"http://a.example:80", "a.example"},
        {"127.0.0.1:5/img/x.jpg", "127.0.0.1:5"},
        {"http://user:secret@host.cn/p", "host.cn"},
        {"http://[::1]:81/p?q#f", "[::1]:81"},
        {"http://shop.example?q=1", "shop.example"},
    };
    for (const auto& [url, key] : keys) {
        EXPECT_EQ(hostKey(url), key) << url;
    }
}

TEST(HostPacing, RetryAfterIsHonouredForEveryWorkerAndOnce)
{
    ManualPacingClock clock;
    HostPacing pacing(policyAt(-1), clock, 1);
    HostPacer& pacer = pacing.forUrl("http://item.example.com/item.htm?id=1");
    EXPECT_EQ(pacer.rate(), 8);

    // Five workers' requests in flight are all throttled: one back-off.
    std::vector<PaceTicket> inFlight;
    for (int i = 0; i < 5; ++i) {
        inFlight.push_back(turn(pacer));
    }
    const auto throttledAt = clock.now();
    const HostTrouble first = pacer.onThrottled(inFlight[0], 30s);
    EXPECT_TRUE(first.backedOff);
    EXPECT_TRUE(first.serverAskedWait);
    EXPECT_EQ(first.wait, 30s);
    EXPECT_EQ(first.inARow, 1);
    EXPECT_FALSE(first.pauseRun);
    EXPECT_DOUBLE_EQ(pacer.rate(), 8 * 0.9);
    for (std::size_t i = 1; i < inFlight.size(); ++i) {
        const HostTrouble later = pacer.onThrottled(inFlight[i], 2s);
        EXPECT_FALSE(later.backedOff);
        EXPECT_EQ(later.inARow, 1);
    }
    // A later request of the same batch asks for longer: honoured, once.
    const HostTrouble longer = pacer.onThrottled(inFlight[4], 45s);
    EXPECT_FALSE(longer.backedOff);
    EXPECT_EQ(longer.wait, 45s);
    EXPECT_DOUBLE_EQ(pacer.rate(), 8 * 0.9);

    // Nothing goes to the host until the wait is over, then at the lowered rate.
    const PaceTicket next = turn(pacer);
    EXPECT_EQ(next.slot - throttledAt, 45s);
    EXPECT_EQ(turn(pacer).slot - next.slot, duration_cast<nanoseconds>(duration<double>(1 / (8 * 0.9))));

    const HostFigures figures = pacer.figures();
    EXPECT_EQ(figures.host, "item.example.com");
    EXPECT_EQ(figures.requests, 7);
    EXPECT_EQ(figures.throttled, 6);
    EXPECT_EQ(figures.backoffs, 1);
    EXPECT_EQ(figures.blocks, 0);

    // A wait asked beyond the cap is cut to it.
    const HostTrouble capped = pacer.onThrottled(turn(pacer), hours(2));
    EXPECT_EQ(capped.wait, duration_cast<milliseconds>(kRetryAfterCap));
}

TEST(HostPacing, ABackOffThatBeginsDuringAWaitHoldsTheWaiter)
{
    ManualPacingClock clock;
    HostPacing pacing(policyAt(4), clock, 1);
    HostPacer& pacer = pacing.forHost("shop.example.com");
    const PaceTicket first = turn(pacer);
    // While the next turn waits its 250 ms, the first request is throttled.
    clock.onWait = [&] { pacer.onThrottled(first, 10s); };
    const PaceTicket second = turn(pacer);
    EXPECT_EQ(sinceStart(second.slot), 10s);
    EXPECT_NE(second.epoch, first.epoch);
    EXPECT_EQ(pacer.figures().requests, 2);
}

TEST(HostPacing, ExponentialBackOffWithJitterAndTheSelfPause)
{
    ManualPacingClock clock;
    HostPacing pacing(policyAt(0), clock, 42);
    HostPacer& pacer = pacing.forHost("127.0.0.1:9000");
    // Without Retry-After: 1 s, 2 s, 4 s ... each stretched by up to a half,
    // never beyond the 60 s cap. The fifth in a row asks for the pause.
    const int baseSeconds[] = {1, 2, 4, 8, 16, 32, 60, 60};
    std::vector<milliseconds> waits;
    for (std::size_t i = 0; i < std::size(baseSeconds); ++i) {
        const PaceTicket ticket = turn(pacer);
        const HostTrouble trouble = i % 2 == 0 ? pacer.onBlocked(ticket) : pacer.onThrottled(ticket, std::nullopt);
        const milliseconds base = seconds(baseSeconds[i]);
        EXPECT_TRUE(trouble.backedOff) << i;
        EXPECT_FALSE(trouble.serverAskedWait);
        EXPECT_GE(trouble.wait, base) << i;
        EXPECT_LE(trouble.wait, std::min<milliseconds>(base * 3 / 2, 60s)) << i;
        EXPECT_EQ(trouble.inARow, static_cast<int>(i) + 1);
        EXPECT_EQ(trouble.pauseRun, i + 1 >= 5) << i;
        waits.push_back(trouble.wait);
    }
    EXPECT_EQ(pacer.figures().blocks, 4);
    EXPECT_EQ(pacer.figures().throttled, 4);
    EXPECT_EQ(pacer.figures().backoffs, 8);

    // The jitter is drawn, not fixed: another seed waits otherwise.
    ManualPacingClock otherClock;
    HostPacing other(policyAt(0), otherClock, 43);
    HostPacer& otherPacer = other.forHost("127.0.0.1:9000");
    std::vector<milliseconds> otherWaits;
    for (std::size_t i = 0; i < std::size(baseSeconds); ++i) {
        otherWaits.push_back(otherPacer.onBlocked(turn(otherPacer)).wait);
    }
    EXPECT_NE(waits, otherWaits);

    // A success starts the count again; so does a continued run.
    pacer.onSuccess(turn(pacer));
    EXPECT_EQ(pacer.troublesInARow(), 0);
    HostTrouble again = pacer.onBlocked(turn(pacer));
    EXPECT_EQ(again.inARow, 1);
    EXPECT_LE(again.wait, 1500ms);
    pacing.clearTroubles();
    EXPECT_EQ(pacer.troublesInARow(), 0);

    // A Retry-After that proved too short (0 s, answered with another 429)
    // is stretched to the wait the host would take without one.
    HostPacer& eager = pacing.forHost("127.0.0.1:9001");
    const HostTrouble asked = eager.onThrottled(turn(eager), 0s);
    EXPECT_TRUE(asked.serverAskedWait);
    EXPECT_EQ(asked.wait, 0s);
    const HostTrouble stretched = eager.onThrottled(turn(eager), 0s);
    EXPECT_FALSE(stretched.serverAskedWait);
    EXPECT_GE(stretched.wait, 2s);
    EXPECT_LE(stretched.wait, 3s);
    const HostTrouble longer = eager.onThrottled(turn(eager), 20s);
    EXPECT_TRUE(longer.serverAskedWait);
    EXPECT_EQ(longer.wait, 20s);
    eager.onSuccess(turn(eager));
    EXPECT_EQ(eager.onThrottled(turn(eager), 0s).wait, 0s);

    // A bound of 0 never pauses.
    PacingPolicy never = policyAt(0);
    never.troublesBeforePause = 0;
    HostPacing patient(never, clock, 1);
    HostPacer& patientPacer = patient.forHost("h");
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(patientPacer.onBlocked(turn(patientPacer)).pauseRun);
    }
}

TEST(HostPacing, AimdLowersByAFactorThenClimbsQuicklyToAMarkAndCreepsOn)
{
    ManualPacingClock clock;
    HostPacing pacing(policyAt(10), clock, 1);
    HostPacer& pacer = pacing.forHost("shop.example.com");
    EXPECT_EQ(pacer.rate(), 10);
    pacer.onSuccess(turn(pacer));
    EXPECT_EQ(pacer.rate(), 10);  // never above the ceiling

    const PaceTicket before = turn(pacer);
    pacer.onThrottled(turn(pacer), 0s);
    EXPECT_DOUBLE_EQ(pacer.rate(), 9);
    // A success of a request sent before the back-off says nothing.
    pacer.onSuccess(before);
    EXPECT_DOUBLE_EQ(pacer.rate(), 9);
    // Each success adds step / rate: one second's worth adds the step,
    // 2.5 % of the rate the trouble came at up to the mark (95 % of it),
    // 0.2 % beyond.
    pacer.onSuccess(turn(pacer));
    EXPECT_DOUBLE_EQ(pacer.rate(), 9 + 0.25 / 9);
    const auto successesUntil = [&](double rate) {
        double last = pacer.rate();
        int successes = 0;
        while (pacer.rate() < rate && successes < 100000) {
            pacer.onSuccess(turn(pacer));
            EXPECT_GT(pacer.rate(), last);
            last = pacer.rate();
            ++successes;
        }
        return successes;
    };
    // About (9.5² − 9²) / (2 · 0.25) successes: two seconds' worth.
    const int quick = successesUntil(9.5);
    EXPECT_DOUBLE_EQ(pacer.rate(), 9.5);
    EXPECT_GT(quick, 14);
    EXPECT_LT(quick, 22);
    pacer.onSuccess(turn(pacer));
    EXPECT_DOUBLE_EQ(pacer.rate(), 9.5 + 0.02 / 9.5);
    // About (10² − 9.5²) / (2 · 0.02) successes: half a minute's worth.
    const int slow = successesUntil(10);
    EXPECT_EQ(pacer.rate(), 10);
    EXPECT_GT(slow, 220);
    EXPECT_LT(slow, 260);

    // Trouble while climbing lowers from the rate it came at.
    pacer.onThrottled(turn(pacer), 0s);
    successesUntil(9.2);
    const double at = pacer.rate();
    pacer.onThrottled(turn(pacer), 0s);
    EXPECT_DOUBLE_EQ(pacer.rate(), at * 0.9);
    pacer.onSuccess(turn(pacer));
    EXPECT_DOUBLE_EQ(pacer.rate(), at * 0.9 + at * 0.025 / (at * 0.9));

    // Repeated back-offs lower it to the floor and no further.
    for (int i = 0; i < 60; ++i) {
        pacer.onThrottled(turn(pacer), 0s);
    }
    EXPECT_DOUBLE_EQ(pacer.rate(), 0.1);
}

TEST(HostPacing, AnUnlimitedHostTakesWhatTheServerLetThroughAsItsRate)
{
    ManualPacingClock clock;
    HostPacing loopback(policyAt(-1), clock, 1);

    // The server let ten requests through; the eleventh and the four sent
    // with it before its reply came are refused: one back-off, from 10.
    HostPacer& local = loopback.forHost("127.0.0.1:8080");
    EXPECT_EQ(local.rate(), 0);
    for (int i = 0; i < 10; ++i) {
        local.onSuccess(turn(local));
        clock.advance(2ms);
    }
    EXPECT_EQ(local.rate(), 0);  // successes leave an unlimited host so
    std::vector<PaceTicket> refused;
    for (int i = 0; i < 5; ++i) {
        refused.push_back(turn(local));
    }
    EXPECT_TRUE(local.onThrottled(refused[0], 1s).backedOff);
    for (std::size_t i = 1; i < refused.size(); ++i) {
        EXPECT_FALSE(local.onThrottled(refused[i], 1s).backedOff);
    }
    EXPECT_DOUBLE_EQ(local.rate(), 9);

    // Replies come out of order: the refusal is known before four of the
    // requests the server let through (one of them sent after the refused
    // one). Each of those counts as it comes; requests older than the
    // second before the refusal, and requests after the back-off, do not.
    HostPacer& busy = loopback.forHost("127.0.0.1:8081");
    for (int i = 0; i < 30; ++i) {
        busy.onSuccess(turn(busy));
    }
    clock.advance(1500ms);
    std::vector<PaceTicket> underWay;
    for (int i = 0; i < 10; ++i) {
        underWay.push_back(turn(busy));
        clock.advance(5ms);
    }
    for (int i = 0; i < 6; ++i) {
        busy.onSuccess(underWay[i]);
    }
    const PaceTicket refusal = turn(busy);
    const PaceTicket sentWithIt = turn(busy);
    busy.onThrottled(refusal, 1s);
    EXPECT_DOUBLE_EQ(busy.rate(), 6 * 0.9);
    for (int i = 6; i < 10; ++i) {
        busy.onSuccess(underWay[i]);
    }
    busy.onSuccess(sentWithIt);
    EXPECT_DOUBLE_EQ(busy.rate(), 11 * 0.9);
    clock.advance(1s);
    busy.onSuccess(turn(busy));
    EXPECT_DOUBLE_EQ(busy.rate(), 11 * 0.9 + 11 * 0.025 / (11 * 0.9));

    // A host refused at its very first request goes on at one a second.
    HostPacer& first = loopback.forHost("127.0.0.1:8082");
    first.onThrottled(turn(first), 1s);
    EXPECT_DOUBLE_EQ(first.rate(), 0.9);
}

TEST(HostPacing, AConnectionResetBurstBacksOff)
{
    ManualPacingClock clock;
    HostPacing pacing(policyAt(0), clock, 1);
    HostPacer& pacer = pacing.forHost("h");
    EXPECT_FALSE(pacer.onConnectionReset(turn(pacer)).backedOff);
    EXPECT_FALSE(pacer.onConnectionReset(turn(pacer)).backedOff);
    pacer.onSuccess(turn(pacer));  // the burst is broken
    EXPECT_FALSE(pacer.onConnectionReset(turn(pacer)).backedOff);
    EXPECT_FALSE(pacer.onConnectionReset(turn(pacer)).backedOff);
    const HostTrouble third = pacer.onConnectionReset(turn(pacer));
    EXPECT_TRUE(third.backedOff);
    EXPECT_GE(third.wait, 1s);
    EXPECT_EQ(pacer.figures().backoffs, 1);
}

TEST(HostPacing, WorkersShareOneHostsTurns)
{
    ManualPacingClock clock;
    HostPacing pacing(policyAt(10), clock, 1);
    std::vector<std::vector<PacingClock::TimePoint>> slots(5);
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < slots.size(); ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i) {
                const PaceTicket ticket = pacing.forUrl("http://shop.example.com/page" + std::to_string(i)).acquire();
                if (ticket.granted) {
                    slots[w].push_back(ticket.slot);
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    std::vector<PacingClock::TimePoint> all;
    for (const auto& mine : slots) {
        all.insert(all.end(), mine.begin(), mine.end());
    }
    ASSERT_EQ(all.size(), 100u);
    std::sort(all.begin(), all.end());
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_GE(all[i] - all[i - 1], 100ms) << i;
    }
    EXPECT_EQ(pacing.figures().size(), 1u);
    EXPECT_EQ(pacing.figures()[0].requests, 100);
}

// The steady clock, telling when a wait has begun.
class WatchedClock final : public PacingClock {
public:
    TimePoint now() const override { return steady_.now(); }
    bool waitUntil(TimePoint deadline, const AbortToken* abort) override
    {
        ++waiting;
        return steady_.waitUntil(deadline, abort);
    }
    std::atomic<int> waiting{0};

private:
    SteadyPacingClock steady_;
};

TEST(HostPacing, AnAbortEndsEveryWaitAtOnce)
{
    WatchedClock clock;
    PacingPolicy policy = policyAt(0);
    policy.retryAfterCap = hours(2);
    HostPacing pacing(policy, clock, 1);
    HostPacer& pacer = pacing.forHost("h");
    pacer.onThrottled(turn(pacer), hours(1));

    AbortToken token;
    std::atomic<int> refused{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) {
        workers.emplace_back([&, i] {
            // One names the token, the others wait under their thread's token.
            const ScopedAbortToken scope(&token);
            const PaceTicket ticket = i == 0 ? pacer.acquire(&token) : pacer.acquire();
            if (!ticket.granted) {
                ++refused;
            }
        });
    }
    while (clock.waiting.load() < 3) {
        std::this_thread::yield();
    }
    // Without the abort these threads would wait an hour; the join returns
    // because the abort ended their waits.
    token.abort();
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(refused.load(), 3);
    EXPECT_EQ(pacer.figures().requests, 1);

    // An aborted token is refused before any wait.
    const int waitsBefore = clock.waiting.load();
    EXPECT_FALSE(pacer.acquire(&token).granted);
    EXPECT_EQ(clock.waiting.load(), waitsBefore);
}

TEST(HostPacing, ThreadsInstallTheirPacingAndItemsCountTheirRetries)
{
    EXPECT_EQ(currentHostPacing(), nullptr);
    ManualPacingClock clock;
    HostPacing outer(policyAt(0), clock, 1);
    HostPacing inner(policyAt(0), clock, 2);
    {
        const ScopedHostPacing a(&outer);
        EXPECT_EQ(currentHostPacing(), &outer);
        {
            const ScopedHostPacing b(&inner);
            EXPECT_EQ(currentHostPacing(), &inner);
            std::thread([] { EXPECT_EQ(currentHostPacing(), nullptr); }).join();
        }
        EXPECT_EQ(currentHostPacing(), &outer);
    }
    EXPECT_EQ(currentHostPacing(), nullptr);
    EXPECT_EQ(&outer.forHost("a"), &outer.forHost("a"));
    outer.forHost("c");
    ASSERT_EQ(outer.figures().size(), 2u);
    EXPECT_EQ(outer.figures()[0].host, "a");
    EXPECT_EQ(outer.figures()[1].host, "c");

    ItemRetries retries(2);
    EXPECT_TRUE(retries.spend());
    EXPECT_TRUE(retries.spend());
    EXPECT_FALSE(retries.spend());
    EXPECT_EQ(retries.spent(), 2);
    EXPECT_EQ(retries.throttledFailure(429), "服务限流：429，已重试 2 次");
    EXPECT_EQ(ItemRetries(0).spend(), false);
}

// A tally counts what the pacers did for the threads it is installed on:
// their turns, their 429/503 replies and block pages, and only the
// back-offs their own replies began; another thread on the same host is
// the pacer's business, not the tally's.
TEST(HostPacing, ATallyCountsOnlyItsOwnThreads)
{
    ManualPacingClock clock;
    HostPacing pacing(policyAt(0), clock, 1);
    HostPacer& shop = pacing.forHost("shop.example.com");
    HostPacer& pictures = pacing.forHost("img.example.com");
    HostTally tally;
    EXPECT_EQ(currentHostTally(), nullptr);
    {
        const ScopedHostTally scope(&tally);
        EXPECT_EQ(currentHostTally(), &tally);
        const PaceTicket first = turn(shop);
        const PaceTicket second = turn(shop);  // sent before the back-off below
        EXPECT_TRUE(shop.onThrottled(first, milliseconds(0)).backedOff);
        EXPECT_FALSE(shop.onThrottled(second, milliseconds(0)).backedOff);  // the same back-off
        shop.onSuccess(turn(shop));
        EXPECT_TRUE(pictures.onBlocked(turn(pictures)).backedOff);
        {
            const ScopedHostTally none(nullptr);
            shop.onBlocked(turn(shop));  // not the tally's
        }
        EXPECT_EQ(currentHostTally(), &tally);
        // Another thread on the same host, without a tally.
        std::thread([&shop] {
            EXPECT_EQ(currentHostTally(), nullptr);
            PaceTicket t = shop.acquire();
            shop.onThrottled(t, milliseconds(0));
        }).join();
    }
    EXPECT_EQ(currentHostTally(), nullptr);
    const std::vector<HostFigures> counted = tally.figures();
    ASSERT_EQ(counted.size(), 2u);
    EXPECT_EQ(counted[0], (HostFigures{"img.example.com", 1, 0, 1, 1, 0}));
    EXPECT_EQ(counted[1], (HostFigures{"shop.example.com", 3, 2, 0, 1, 0}));
    // The pacer counted everyone.
    EXPECT_EQ(shop.figures().requests, 5);
    EXPECT_EQ(shop.figures().throttled, 3);
    EXPECT_EQ(shop.figures().blocks, 1);
    tally.clear();
    EXPECT_TRUE(tally.figures().empty());
}
