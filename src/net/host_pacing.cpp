/*
 * Spaces out the requests to a host and slows them down when the host pushes back. HostPacing
 * keeps one HostPacer per host; a caller takes a ticket with acquire, sends its request and
 * reports the result with the same ticket through onSuccess, onThrottled, onBlocked or
 * onConnectionReset. Each back-off starts a new epoch, and comparing it with the ticket's shows
 * whether a reply belongs to the time before. Thread-local scopes select the pacing and the tally
 * in force. Locks are taken in the order pacing, pacer, tally, and no pacer lock is held during a
 * wait.
 */
#include "net/host_pacing.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>

#include "net/abort_token.h"

namespace kestrelo {
namespace {

using std::chrono::milliseconds;
using TimePoint = PacingClock::TimePoint;

// Set and restored by the scope objects further down. Being per thread, they need no lock, but a
// worker thread starts with neither.
thread_local HostPacing* tCurrentPacing = nullptr;
thread_local HostTally* tCurrentTally = nullptr;

// Wakes a pacing wait when its token is aborted.
class PacingWaiter final : public AbortListener {
public:
    // The flag is set under the mutex so that the wake-up cannot fall between the waiter's check
    // of woken and its going to sleep, where the notification would be lost.
    void wake() noexcept override
    {
        {
            std::lock_guard lock(mutex);
            woken = true;
        }
        woken_.notify_all();
    }

    std::mutex mutex;
    bool woken = false;
    std::condition_variable woken_;
};

bool aborted(const AbortToken* token) { return token != nullptr && token->aborted(); }

// Changes A to Z and leaves other bytes alone, independent of the locale.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text is lowered but the prefix is not, so the prefix has to be passed in lower case.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lowerAscii(text[i]) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// The host of "host[:port]" without the port (an IPv6 address without its
// brackets).
std::string_view hostWithoutPort(std::string_view host)
{
    // In "[::1]:8080" the bracket closes at index 4, so substr(1, 3) yields "::1". Cutting at the
    // first colon, as for other hosts, would break such an address.
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        return close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
    }
    return host.substr(0, host.find(':'));
}

// The rate must be above 0; acquire checks that first. A rate of 4 per second gives 250 ms.
PacingClock::TimePoint::duration intervalOf(double rate)
{
    return std::chrono::duration_cast<PacingClock::TimePoint::duration>(std::chrono::duration<double>(1.0 / rate));
}

}  // namespace

bool SteadyPacingClock::waitUntil(TimePoint deadline, const AbortToken* abort)
{
    PacingWaiter waiter;
    // Listen first: an abort after this is either seen below or wakes us.
    const AbortListening listening(abort, &waiter);
    if (aborted(abort)) {
        return false;
    }
    // The predicate is tested before sleeping and after each wake-up, so an abort that came before
    // this line and a spurious wake-up are both handled. The token is asked again at the end, as
    // an abort can coincide with the deadline.
    std::unique_lock lock(waiter.mutex);
    waiter.woken_.wait_until(lock, deadline, [&waiter] { return waiter.woken; });
    return !aborted(abort);
}

PacingClock& steadyPacingClock()
{
    static SteadyPacingClock clock;
    return clock;
}

// Carries over the two settings a user can change; the other values keep the policy's defaults.
PacingPolicy pacingPolicy(const ServiceConfig& config)
{
    PacingPolicy policy;
    policy.maxRequestsPerSecond = config.maxRequestsPerSecond;
    policy.troublesBeforePause = config.pauseAfterBlocks;
    return policy;
}

std::string hostKey(std::string_view url)
{
    std::string_view defaultPort = ":80";
    if (startsWithIgnoringCase(url, "http://")) {
        url.remove_prefix(7);
    } else if (startsWithIgnoringCase(url, "https://")) {
        url.remove_prefix(8);
        defaultPort = ":443";
    }
    // The path and query are cut off before looking for "@", since one in there would otherwise be
    // taken for the end of the user part.
    std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string key;
    key.reserve(authority.size());
    for (const char c : authority) {
        key.push_back(lowerAscii(c));
    }
    if (key.ends_with(defaultPort)) {
        key.resize(key.size() - defaultPort.size());
    }
    return key;
}

bool isLoopbackHost(std::string_view host)
{
    const std::string_view name = hostWithoutPort(host);
    if (name == "localhost" || name == "::1") {
        return true;
    }
    // 127.x.x.x written as an address, not a name that begins so.
    return name.starts_with("127.") &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// A ceiling of 0 means unlimited, and the rate starts at the ceiling. The first back-off gives
// even an unlimited host a finite rate.
HostPacer::HostPacer(std::string host, double ceiling, const PacingPolicy& policy, PacingClock& clock,
                     std::uint64_t seed)
    : host_(std::move(host)), ceiling_(ceiling), policy_(policy), clock_(clock), random_(seed), rate_(ceiling)
{
    figures_.host = host_;
    figures_.rate = rate_;
}

// Reserves a turn under the lock, then waits for it without the lock so that other threads can
// queue up or report replies meanwhile. A ticket that is not granted means the wait was aborted
// and nothing may be sent.
PaceTicket HostPacer::acquire(const AbortToken* abort)
{
    if (abort == nullptr) {
        abort = currentAbortToken();
    }
    for (;;) {
        PaceTicket ticket;
        {
            std::lock_guard lock(mutex_);
            if (aborted(abort)) {
                return {};
            }
            const TimePoint now = clock_.now();
            ticket.slot = std::max(now, quietUntil_);
            if (rate_ > 0) {
                // The turn is due one interval after the one before it; a
                // quiet host may take `burst` turns at once.
                const auto interval = intervalOf(rate_);
                const auto tolerance =
                    std::chrono::duration_cast<Duration>((std::max(policy_.burst, 1.0) - 1) * interval);
                // With 2 requests per second and a burst of 3 the tolerance is 2 × 500 ms = 1 s.
                // On an idle host at second 10, three calls get slot 10 while nextDue_ moves to
                // 10.5, 11 and 11.5; the fourth gets 10.5.
                ticket.slot = std::max(ticket.slot, nextDue_ - tolerance);
                // Moved on before the wait starts, so callers arriving together get different
                // turns. An aborted wait does not give its turn back.
                nextDue_ = std::max(nextDue_, ticket.slot) + interval;
            }
            // Noted at reservation and used twice: after the wait, to see whether the turn still
            // stands, and by the reports, to date the request.
            ticket.epoch = epoch_;
            if (ticket.slot <= now) {
                grant(ticket);
                return ticket;
            }
        }
        if (!clock_.waitUntil(ticket.slot, abort)) {
            return {};
        }
        std::lock_guard lock(mutex_);
        // The quiet time is checked besides the epoch because a later Retry-After can extend it
        // without starting a new epoch. A turn that fails the test goes round the loop for a new
        // one, where an abort is noticed too.
        const TimePoint now = clock_.now();
        // A back-off that began during the wait sends this turn behind it.
        if (ticket.epoch == epoch_ && now >= quietUntil_ && !aborted(abort)) {
            grant(ticket);
            return ticket;
        }
    }
}

// Must be called with mutex_ held. Counting happens here and not at the reservation, so aborted
// waits do not appear in the figures.
void HostPacer::grant(PaceTicket& ticket)
{
    ++figures_.requests;
    if (HostTally* tally = currentHostTally()) {
        tally->requested(host_);
    }
    ticket.granted = true;
}

void HostPacer::onSuccess(const PaceTicket& ticket)
{
    std::lock_guard lock(mutex_);
    // Holds for replies to requests of the epoch the back-off ended, while the rate is still being
    // estimated. If 8 successes were known and a ninth comes in late, the trouble rate becomes 9
    // and, with a decrease of 0.5, the rate rises from 4 to 4.5.
    if (estimating_ && ticket.epoch + 1 == epoch_ && ticket.slot >= estimateSince_) {
        // A request the server let through in the second of the refusal.
        troubleRate_ = static_cast<double>(++estimateCount_);
        rate_ = std::max(rate_, troubleRate_ * policy_.decrease);
        figures_.rate = rate_;
    }
    if (ticket.epoch != epoch_) {
        return;  // sent before the last back-off: says nothing about now
    }
    // A success from the current epoch ends both runs, so the next trouble starts again at the
    // shortest wait.
    inARow_ = 0;
    resetsInARow_ = 0;
    // Keeps the slots of about the last second, measured from this ticket's slot. The limit of
    // 4096 entries stops the list from growing with a very fast host.
    if (rate_ == 0) {
        // Unlimited so far: remember what the server let through lately.
        while (!recentSuccesses_.empty() &&
               (ticket.slot - recentSuccesses_.front() >= std::chrono::seconds(1) || recentSuccesses_.size() >= 4096)) {
            recentSuccesses_.pop_front();
        }
        recentSuccesses_.push_back(ticket.slot);
    } else if (rate_ != ceiling_ && troubleRate_ > 0) {
        // One second's worth of successes raises the rate by the step: a
        // quick one up to the mark below the rate the trouble came at, a
        // small one beyond it.
        const double mark = troubleRate_ * policy_.recoverShare;
        // Dividing by the rate makes the gain per second independent of it. With a trouble rate of
        // 10, a recoverPerSecond of 0.1 and a rate of 5, a success adds 10 × 0.1 / 5 = 0.2, so
        // five of them in a second add about 1. The min stops the quick rise exactly at the mark.
        if (rate_ < mark) {
            rate_ = std::min(mark, rate_ + troubleRate_ * policy_.recoverPerSecond / rate_);
        } else {
            rate_ += troubleRate_ * policy_.creepPerSecond / rate_;
        }
        // Clamping makes the rate equal to the ceiling exactly, which the comparison above relies
        // on to stop raising it. Without a ceiling the slow rise goes on.
        if (ceiling_ > 0) {
            rate_ = std::min(rate_, ceiling_);
        }
        figures_.rate = rate_;
    }
}

HostTrouble HostPacer::onThrottled(const PaceTicket& ticket, std::optional<milliseconds> retryAfter)
{
    std::lock_guard lock(mutex_);
    ++figures_.throttled;
    if (HostTally* tally = currentHostTally()) {
        tally->throttled(host_);
    }
    // Limits how long a server can silence the run. A missing value stays missing, so that backOff
    // works out a wait of its own.
    if (retryAfter) {
        retryAfter = std::min(*retryAfter, policy_.retryAfterCap);
    }
    return backOff(ticket, retryAfter);
}

// A block page names no waiting time, so the pacer's own growing wait applies.
HostTrouble HostPacer::onBlocked(const PaceTicket& ticket)
{
    std::lock_guard lock(mutex_);
    ++figures_.blocks;
    if (HostTally* tally = currentHostTally()) {
        tally->blocked(host_);
    }
    return backOff(ticket, std::nullopt);
}

HostTrouble HostPacer::onConnectionReset(const PaceTicket& ticket)
{
    std::lock_guard lock(mutex_);
    // A single reset can be chance, so it is counted without slowing the host. A burst length
    // below 1 is taken as 1, and then each reset backs off.
    if (++resetsInARow_ < std::max(policy_.resetsInABurst, 1)) {
        HostTrouble trouble;
        trouble.inARow = inARow_;
        // Reports what is left of a quiet time already under way, or 0, without extending it.
        trouble.wait = std::max(milliseconds{0}, std::chrono::ceil<milliseconds>(quietUntil_ - clock_.now()));
        return trouble;
    }
    // The next burst is counted from the beginning, whether or not the back-off below takes
    // effect.
    resetsInARow_ = 0;
    return backOff(ticket, std::nullopt);
}

// Must be called with mutex_ held. It sets the quiet time, the lower rate and the new epoch
// together, so that no caller sees one without the others.
HostTrouble HostPacer::backOff(const PaceTicket& ticket, std::optional<milliseconds> asked)
{
    const TimePoint now = clock_.now();
    HostTrouble trouble;
    trouble.inARow = inARow_;
    // Requests refused together count once. If ten tickets of epoch 4 are refused, the first moves
    // the epoch to 5 and the other nine end here, without doubling the wait or cutting the rate
    // again.
    if (ticket.epoch != epoch_) {
        // The back-off under way already covers this request; a longer wait
        // the server asks for is still honoured.
        if (asked) {
            quietUntil_ = std::max(quietUntil_, now + *asked);
            nextDue_ = std::max(nextDue_, quietUntil_);
        }
        trouble.wait = std::max(milliseconds{0}, std::chrono::ceil<milliseconds>(quietUntil_ - now));
        return trouble;
    }
    ++inARow_;
    ++epoch_;
    ++figures_.backoffs;
    if (HostTally* tally = currentHostTally()) {
        tally->backedOff(host_);
    }
    // 1 s, 2 s, 4 s ... up to the cap, each stretched by up to a half.
    const auto ownWait = [this] {
        // With a first wait of 1000 ms, the third trouble in a row gives 1000 × 4 = 4000 ms, and a
        // stretch of 1.25 makes it 5000. The cap is applied again after stretching, so it is a
        // true upper bound; the limit of 30 doublings keeps the power in a sensible range.
        const int doublings = std::min(inARow_ - 1, 30);
        const double base = std::min(static_cast<double>(policy_.firstBackoff.count()) * std::ldexp(1.0, doublings),
                                     static_cast<double>(policy_.backoffCap.count()));
        const double stretch = std::uniform_real_distribution<double>(1.0, 1.5)(random_);
        return milliseconds{
            static_cast<milliseconds::rep>(std::min(base * stretch, static_cast<double>(policy_.backoffCap.count())))};
    };
    milliseconds wait{0};
    if (asked) {
        wait = *asked;
        trouble.serverAskedWait = true;
        // The server's wait was too short the last time (a Retry-After of
        // 0, say): its own grows as a wait without one would.
        if (inARow_ > 1) {
            // On a second trouble with a Retry-After of 0, the own wait of at least two first
            // steps, as far as the cap allows, wins. serverAskedWait is then cleared because the
            // length no longer comes from the server.
            const milliseconds own = ownWait();
            if (own > wait) {
                wait = own;
                trouble.serverAskedWait = false;
            }
        }
    } else {
        wait = ownWait();
    }
    // A quiet time that already reaches further is not shortened by a smaller new wait.
    quietUntil_ = std::max(quietUntil_, now + wait);
    // Slower from now on: the rate the trouble came at times the factor.
    // An unlimited host's is what the server let through in the second
    // before the refused request: the successes known now, and those of
    // requests still under way as their replies come (onSuccess).
    estimating_ = rate_ == 0;
    // The estimate counts successes whose slots lie within the second before the refused one; with
    // 12 of them the trouble rate starts at 12. With none it is taken as 1, so that the rate has
    // something to be derived from. The list is emptied because it serves unlimited hosts.
    if (estimating_) {
        estimateSince_ = ticket.slot - std::chrono::seconds(1);
        estimateCount_ = static_cast<int>(std::count_if(recentSuccesses_.begin(), recentSuccesses_.end(),
                                                        [this](TimePoint t) { return t >= estimateSince_; }));
        recentSuccesses_.clear();
        troubleRate_ = std::max(1.0, static_cast<double>(estimateCount_));
    } else {
        troubleRate_ = rate_;
    }
    rate_ = std::max(policy_.lowestRate, troubleRate_ * policy_.decrease);
    // Applied after the lowest rate, so a ceiling set below that one still wins.
    if (ceiling_ > 0) {
        rate_ = std::min(rate_, ceiling_);
    }
    figures_.rate = rate_;
    // Turns handed out for later are void, as their epoch is out of date; their holders queue
    // again from the end of the quiet time.
    nextDue_ = quietUntil_;
    trouble.backedOff = true;
    trouble.wait = std::chrono::ceil<milliseconds>(quietUntil_ - now);
    trouble.inARow = inARow_;
    // A setting of 0 or less turns the pause off. With 3, the third back-off without a success in
    // between asks for it, and so do those that follow until the run is broken.
    trouble.pauseRun = policy_.troublesBeforePause > 0 && inARow_ >= policy_.troublesBeforePause;
    return trouble;
}

// Forgets the runs of troubles but leaves the lowered rate, the quiet time and the epoch as they
// are, so the host is not suddenly hit at full speed.
void HostPacer::clearTroubles()
{
    std::lock_guard lock(mutex_);
    inARow_ = 0;
    resetsInARow_ = 0;
}

double HostPacer::rate() const
{
    std::lock_guard lock(mutex_);
    return rate_;
}

int HostPacer::troublesInARow() const
{
    std::lock_guard lock(mutex_);
    return inARow_;
}

PacingClock::TimePoint HostPacer::quietUntil() const
{
    std::lock_guard lock(mutex_);
    return quietUntil_;
}

HostFigures HostPacer::figures() const
{
    std::lock_guard lock(mutex_);
    return figures_;
}

HostPacing::HostPacing(PacingPolicy policy, PacingClock& clock, std::uint64_t seed)
    : policy_(policy), clock_(clock), seed_(seed)
{
}

// A configured value of 0 or more applies to every host, 0 meaning unlimited. A negative one
// selects the default, which leaves loopback hosts unlimited and holds others to
// kDefaultRemoteRate.
double HostPacing::ceilingFor(std::string_view host) const
{
    if (policy_.maxRequestsPerSecond >= 0) {
        return policy_.maxRequestsPerSecond;
    }
    return isLoopbackHost(host) ? 0.0 : kDefaultRemoteRate;
}

// Looks the host up exactly as given, so callers should pass the form hostKey returns. The pacer
// is held by pointer, so the returned reference stays valid when further hosts are added.
HostPacer& HostPacing::forHost(std::string_view host)
{
    std::lock_guard lock(mutex_);
    const auto found = pacers_.find(host);
    if (found != pacers_.end()) {
        return *found->second;
    }
    // Each host draws its own jitter, so hosts do not back off in step.
    const std::uint64_t seed = seed_ ^ std::hash<std::string_view>{}(host);
    auto pacer = std::make_unique<HostPacer>(std::string(host), ceilingFor(host), policy_, clock_, seed);
    HostPacer& made = *pacer;
    pacers_.emplace(std::string(host), std::move(pacer));
    return made;
}

void HostPacing::clearTroubles()
{
    std::lock_guard lock(mutex_);
    // Takes each pacer's lock while holding this one. Pacers do not call back into HostPacing, so
    // the two cannot wait for each other.
    for (auto& [host, pacer] : pacers_) {
        pacer->clearTroubles();
    }
}

std::vector<HostFigures> HostPacing::figures() const
{
    std::lock_guard lock(mutex_);
    std::vector<HostFigures> all;
    for (const auto& [host, pacer] : pacers_) {
        all.push_back(pacer->figures());
    }
    return all;
}

// Must be called with mutex_ held, and the reference is to be used before the lock is released, as
// clear would invalidate it.
HostFigures& HostTally::of(const std::string& host)
{
    const auto found = hosts_.find(host);
    if (found != hosts_.end()) {
        return found->second;
    }
    HostFigures& made = hosts_[host];
    made.host = host;
    return made;
}

// Called from HostPacer::grant while the pacer's lock is held, like the other counters below. None
// of them may therefore call into a pacer.
void HostTally::requested(const std::string& host)
{
    std::lock_guard lock(mutex_);
    ++of(host).requests;
}

void HostTally::throttled(const std::string& host)
{
    std::lock_guard lock(mutex_);
    ++of(host).throttled;
}

void HostTally::blocked(const std::string& host)
{
    std::lock_guard lock(mutex_);
    ++of(host).blocks;
}

void HostTally::backedOff(const std::string& host)
{
    std::lock_guard lock(mutex_);
    ++of(host).backoffs;
}

void HostTally::clear()
{
    std::lock_guard lock(mutex_);
    hosts_.clear();
}

std::vector<HostFigures> HostTally::figures() const
{
    std::lock_guard lock(mutex_);
    std::vector<HostFigures> all;
    all.reserve(hosts_.size());
    for (const auto& [host, figures] : hosts_) {
        all.push_back(figures);
    }
    return all;
}

// Saves the tally in force and puts it back at the end, so scopes can be nested; nullptr suspends
// counting inside one. A scope has to end on the thread that opened it, in reverse order of
// opening.
ScopedHostTally::ScopedHostTally(HostTally* tally) noexcept : previous_(tCurrentTally) { tCurrentTally = tally; }

ScopedHostTally::~ScopedHostTally() { tCurrentTally = previous_; }

HostTally* currentHostTally() noexcept { return tCurrentTally; }

// Works like the tally scope; with nullptr, requests inside it run without pacing even if an outer
// scope has one.
ScopedHostPacing::ScopedHostPacing(HostPacing* pacing) noexcept : previous_(tCurrentPacing) { tCurrentPacing = pacing; }

ScopedHostPacing::~ScopedHostPacing() { tCurrentPacing = previous_; }

HostPacing* currentHostPacing() noexcept { return tCurrentPacing; }

// Takes one retry from the item's allowance before it is made. With a bound of 2, two calls return
// true and the third returns false without counting.
bool ItemRetries::spend()
{
    if (spent_ >= bound_) {
        return false;
    }
    ++spent_;
    return true;
}

// Reports the retries actually spent and not the bound: after 3 of them, status 429 gives
// "服务限流：429，已重试 3 次".
std::string ItemRetries::throttledFailure(long status) const
{
    return "服务限流：" + std::to_string(status) + "，已重试 " + std::to_string(spent_) + " 次";
}

}  // namespace kestrelo
