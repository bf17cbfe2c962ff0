// Cancellation of network requests from another thread.
//
// A run (generation, crawl) owns one AbortToken. Its worker threads install
// it with ScopedAbortToken for their lifetime; every request those threads
// make (BoundedRequester, PhaseTimedRequester, ItemDetailClient, fetchPicture)
// then watches it. abort() from any thread wakes every transfer in flight
// on those threads at once (they wait on an event, not a timer) and ends it
// with the empty result; every request started later returns the empty
// result at once without sending, until reset(). A request may also name a
// token of its own (the `abort` field of its parameters), which takes
// precedence over the thread's token.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

namespace kestrelo {

// Something waiting that abort() must wake (a transfer's event wait).
class AbortListener {
public:
    // Called from the aborting thread; must be quick and must not throw.
    virtual void wake() noexcept = 0;

protected:
    ~AbortListener() = default;
};

class AbortToken {
public:
    AbortToken() = default;
    AbortToken(const AbortToken&) = delete;
    AbortToken& operator=(const AbortToken&) = delete;

    // Requests watching this token fail from now on; the waiting ones are
    // woken. Thread-safe.
    void abort() noexcept;
    // Lets requests run again (a new run may reuse the token).
    void reset() noexcept { aborted_.store(false, std::memory_order_release); }
    bool aborted() const noexcept { return aborted_.load(std::memory_order_acquire); }

    // A waiter registers before it checks aborted() and waits; abort()
    // then either is seen by that check or wakes the waiter.
    void listen(AbortListener* listener) const;
    void unlisten(AbortListener* listener) const noexcept;

private:
    std::atomic<bool> aborted_{false};
    mutable std::mutex mutex_;
    mutable std::vector<AbortListener*> listeners_;
};

// Listens to a token (when not null) for the guard's lifetime.
class AbortListening {
public:
    AbortListening(const AbortToken* token, AbortListener* listener) : token_(token), listener_(listener)
    {
        if (token_ != nullptr) {
            token_->listen(listener_);
        }
    }
    ~AbortListening()
    {
        if (token_ != nullptr) {
            token_->unlisten(listener_);
        }
    }
    AbortListening(const AbortListening&) = delete;
    AbortListening& operator=(const AbortListening&) = delete;

private:
    const AbortToken* token_;
    AbortListener* listener_;
};

// Installs `token` as the calling thread's current token until the guard
// is destroyed; the previous one is restored then. Guards nest. The token
// must outlive the guard.
class ScopedAbortToken {
public:
    explicit ScopedAbortToken(const AbortToken* token) noexcept;
    ~ScopedAbortToken();
    ScopedAbortToken(const ScopedAbortToken&) = delete;
    ScopedAbortToken& operator=(const ScopedAbortToken&) = delete;

private:
    const AbortToken* previous_;
};

// The calling thread's current token, or nullptr.
const AbortToken* currentAbortToken() noexcept;

}  // namespace kestrelo
