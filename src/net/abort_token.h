// Cancellation of network requests from another thread.
//
// A run (generation, crawl) owns one AbortToken. Its worker threads install
// it with ScopedAbortToken for their lifetime; every request those threads
// make (WinInetRequester, HttpRequester, ItemDetailClient, fetchPicture)
// then watches it. abort() from any thread ends every transfer in flight on
// those threads within 100 ms with the empty result, and every request
// started later returns the empty result at once without sending, until
// reset(). A request may also name a token of its own (the `abort` field of
// its parameters), which takes precedence over the thread's token.
#pragma once

#include <atomic>

namespace kestrelo {

class AbortToken {
public:
    AbortToken() = default;
    AbortToken(const AbortToken&) = delete;
    AbortToken& operator=(const AbortToken&) = delete;

    // Requests watching this token fail from now on. Thread-safe.
    void abort() noexcept { aborted_.store(true, std::memory_order_release); }
    // Lets requests run again (a new run may reuse the token).
    void reset() noexcept { aborted_.store(false, std::memory_order_release); }
    bool aborted() const noexcept { return aborted_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> aborted_{false};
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
