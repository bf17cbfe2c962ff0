// Pacing per host: how fast the program may ask one server, and how it
// backs off when the server says "not now".
//
// HostPacing holds one HostPacer per host ("host[:port]"), shared by every
// thread that talks to that host (generation workers, crawler threads,
// picture downloads). A request first takes its turn with acquire(), which
// waits for a token of the host's bucket and for the end of any back-off;
// the reply is then reported (onSuccess, onThrottled, onBlocked,
// onConnectionReset). A 429 or 503 reply, a block page or a burst of
// connection resets makes the host back off: nothing is sent to it until
// the server's Retry-After has passed (capped; when a back-off follows
// another with no success between, at least the wait it would have without
// one), or else an exponential wait with jitter. The host's rate is
// lowered (multiplied by a factor) and raised after successes (additive
// steps: quickly back to just below the rate the trouble came at, then
// slowly), for as long as the pacer lives. A host without a limit that is
// throttled takes what the server let through in the second before the
// refused request as the rate it allows. Replies to requests sent before
// the back-off began do not back it off again: five workers throttled at
// once are one back-off.
//
// Every wait watches an AbortToken and ends at once when it fires. The
// clock is injected, so tests run on a virtual one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "net/retry_after.h"
#include "net/service_config.h"

namespace kestrelo {

class AbortToken;

// What pacing reads the time from and waits on.
class PacingClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~PacingClock() = default;
    virtual TimePoint now() const = 0;
    // Waits until `deadline`. False when `abort` (when not null) has fired
    // or fires meanwhile: the wait then ends at once.
    virtual bool waitUntil(TimePoint deadline, const AbortToken* abort) = 0;
};

// The steady clock; a wait is an event wait that an abort wakes.
class SteadyPacingClock final : public PacingClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    bool waitUntil(TimePoint deadline, const AbortToken* abort) override;
};

// One steady clock for the process.
PacingClock& steadyPacingClock();

// Requests a second to a host that is not on this machine, unless the
// settings say otherwise.
inline constexpr double kDefaultRemoteRate = 8.0;

struct PacingPolicy {
    // Requests a second to any one host; 0: unlimited; below 0: the default
    // (unlimited for this machine's own addresses, kDefaultRemoteRate for
    // every other host).
    double maxRequestsPerSecond = -1;
    // Requests a host may take at once after a quiet spell (the bucket's
    // size).
    double burst = 1;
    // Waits without a Retry-After: the first, doubled for each further
    // back-off in a row, up to the cap, each stretched by a random part of
    // up to half of it.
    std::chrono::milliseconds firstBackoff{1000};
    std::chrono::milliseconds backoffCap{60000};
    std::chrono::milliseconds retryAfterCap = kRetryAfterCap;
    // The rate after a back-off: the rate the trouble came at times this
    // factor.
    double decrease = 0.9;
    // After a back-off the rate climbs back quickly to a mark just below the
    // rate the trouble came at, then creeps on towards the ceiling. The
    // mark is this share of that rate; the climbs are shares of it a second
    // of successful requests (each success adds step / rate).
    double recoverShare = 0.95;
    double recoverPerSecond = 0.025;
    double creepPerSecond = 0.002;
    double lowestRate = 0.1;  // requests a second; never slower than this
    // Connection resets in a row that count as the server pushing back.
    int resetsInABurst = 3;
    // Back-offs in a row on one host after which the run should pause
    // itself; 0: never.
    int troublesBeforePause = 5;
    // Retries one item may spend on replies that ask it to wait.
    int retriesPerItem = 8;
};

// The policy the [SERVICE] settings ask for.
PacingPolicy pacingPolicy(const ServiceConfig& config);

// "host[:port]" of an address, in lower case, without user information and
// without the scheme's default port; an address without "http://" starts
// with the host.
std::string hostKey(std::string_view url);

// Whether the host (as hostKey gives it) is this machine: localhost, ::1 or
// an address 127.x.x.x.
bool isLoopbackHost(std::string_view host);

// A turn taken with HostPacer::acquire, handed back with the reply.
struct PaceTicket {
    bool granted = false;           // false: the wait was aborted; send nothing
    std::uint64_t epoch = 0;        // the host's back-off count when the turn was given
    PacingClock::TimePoint slot{};  // the moment the turn was due
};

// What a reply that asks the client to wait did to the host.
struct HostTrouble {
    // This reply began a back-off. False when the request was sent before
    // the host's current back-off began (that one already covers it), or for
    // a reset short of a burst.
    bool backedOff = false;
    // How long from now nothing is sent to the host.
    std::chrono::milliseconds wait{0};
    bool serverAskedWait = false;  // the wait is the server's Retry-After
    int inARow = 0;                // back-offs in a row on this host
    bool pauseRun = false;         // inARow reached the policy's bound
};

struct HostFigures {
    std::string host;
    long long requests = 0;   // turns given
    long long throttled = 0;  // 429 and 503 replies
    long long blocks = 0;     // block pages
    long long backoffs = 0;   // back-offs begun
    double rate = 0;          // requests a second now; 0: unlimited
    bool operator==(const HostFigures&) const = default;
};

// The figures of the requests some threads sent (a generation run's
// workers), host by host. A pacer's own figures count everyone who talks
// to its host; a tally installed on a thread (ScopedHostTally) counts only
// what the pacers did for that thread: the turns it was given, the 429 and
// 503 replies and block pages it got, and the back-offs its replies began.
class HostTally {
public:
    void requested(const std::string& host);
    void throttled(const std::string& host);
    void blocked(const std::string& host);
    void backedOff(const std::string& host);
    void clear();
    // Every host asked so far, by host name (rate 0: not kept here).
    std::vector<HostFigures> figures() const;

private:
    HostFigures& of(const std::string& host);  // mutex_ held

    mutable std::mutex mutex_;
    std::map<std::string, HostFigures, std::less<>> hosts_;
};

// Installs `tally` as the calling thread's tally until the guard is
// destroyed (the previous one is restored then).
class ScopedHostTally {
public:
    explicit ScopedHostTally(HostTally* tally) noexcept;
    ~ScopedHostTally();
    ScopedHostTally(const ScopedHostTally&) = delete;
    ScopedHostTally& operator=(const ScopedHostTally&) = delete;

private:
    HostTally* previous_;
};

// The calling thread's tally, or nullptr.
HostTally* currentHostTally() noexcept;

class HostPacer {
public:
    // `ceiling`: the most requests a second (0: unlimited).
    HostPacer(std::string host, double ceiling, const PacingPolicy& policy, PacingClock& clock, std::uint64_t seed);
    HostPacer(const HostPacer&) = delete;
    HostPacer& operator=(const HostPacer&) = delete;

    // Waits for the host's turn (a token of its bucket, the end of any
    // back-off). Returns at once, not granted, when `abort` (nullptr: the
    // thread's current token) fires before or during the wait.
    PaceTicket acquire(const AbortToken* abort = nullptr);

    // The reply came and was what was asked for.
    void onSuccess(const PaceTicket& ticket);
    // A 429 or 503 reply, with what its Retry-After asked for.
    HostTrouble onThrottled(const PaceTicket& ticket, std::optional<std::chrono::milliseconds> retryAfter);
    // A block page (a verification, login or refusal page).
    HostTrouble onBlocked(const PaceTicket& ticket);
    // The connection was reset; a burst of these backs off.
    HostTrouble onConnectionReset(const PaceTicket& ticket);

    // Forgets the back-offs in a row (a run continued after pausing
    // itself); the lowered rate stays.
    void clearTroubles();

    const std::string& host() const { return host_; }
    double rate() const;  // requests a second now; 0: unlimited
    int troublesInARow() const;
    PacingClock::TimePoint quietUntil() const;
    HostFigures figures() const;

private:
    using Duration = PacingClock::TimePoint::duration;
    HostTrouble backOff(const PaceTicket& ticket, std::optional<std::chrono::milliseconds> asked);  // mutex_ held
    void grant(PaceTicket& ticket);                                                                 // mutex_ held

    const std::string host_;
    const double ceiling_;
    const PacingPolicy policy_;
    PacingClock& clock_;

    mutable std::mutex mutex_;
    std::mt19937_64 random_;
    double rate_;                       // 0: unlimited
    double troubleRate_ = 0;            // the rate the last back-off came at; 0: none yet
    PacingClock::TimePoint nextDue_{};  // when the next turn is due at the current rate
    PacingClock::TimePoint quietUntil_{};
    std::uint64_t epoch_ = 0;
    int inARow_ = 0;
    int resetsInARow_ = 0;
    // Until the first back-off: the slots of the successful turns of the
    // last second. From it until the next: the successes of the requests
    // sent since estimateSince_ still count towards troubleRate_.
    std::deque<PacingClock::TimePoint> recentSuccesses_;
    bool estimating_ = false;
    PacingClock::TimePoint estimateSince_{};
    int estimateCount_ = 0;
    HostFigures figures_;
};

// The pacers of every host the process talks to.
class HostPacing {
public:
    explicit HostPacing(PacingPolicy policy = {}, PacingClock& clock = steadyPacingClock(),
                        std::uint64_t seed = std::random_device{}());
    HostPacing(const HostPacing&) = delete;
    HostPacing& operator=(const HostPacing&) = delete;

    // The pacer of a host ("host[:port]", as hostKey gives it), made on
    // first use; it lives as long as this object.
    HostPacer& forHost(std::string_view host);
    // The pacer of an address's host.
    HostPacer& forUrl(std::string_view url) { return forHost(hostKey(url)); }

    // The most requests a second the policy allows a host (0: unlimited).
    double ceilingFor(std::string_view host) const;

    // Every host's back-offs in a row forgotten.
    void clearTroubles();
    // The figures of every host asked so far, by host name.
    std::vector<HostFigures> figures() const;
    const PacingPolicy& policy() const { return policy_; }

private:
    const PacingPolicy policy_;
    PacingClock& clock_;
    const std::uint64_t seed_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<HostPacer>, std::less<>> pacers_;
};

// Installs `pacing` as the calling thread's pacing until the guard is
// destroyed (the previous one is restored then), as ScopedAbortToken does
// for the abort token.
class ScopedHostPacing {
public:
    explicit ScopedHostPacing(HostPacing* pacing) noexcept;
    ~ScopedHostPacing();
    ScopedHostPacing(const ScopedHostPacing&) = delete;
    ScopedHostPacing& operator=(const ScopedHostPacing&) = delete;

private:
    HostPacing* previous_;
};

// The calling thread's pacing, or nullptr (requests go unpaced).
HostPacing* currentHostPacing() noexcept;

// The retries one item may spend on replies that ask it to wait; they do
// not count as the item's failure until the bound is spent.
class ItemRetries {
public:
    explicit ItemRetries(int bound) : bound_(bound) {}
    // Takes one retry; false when the bound is spent (the item fails).
    bool spend();
    int spent() const { return spent_; }
    // Why the item failed when the server kept throttling it (GBK):
    // "服务限流：429，已重试 N 次".
    std::string throttledFailure(long status) const;

private:
    int bound_;
    int spent_ = 0;
};

}  // namespace kestrelo
