/*
 * Cancels network transfers from another thread through a shared flag and a locked list of
 * listeners, and keeps a per-thread current token that scoped guards install and restore.
 */
#include "net/abort_token.h"

#include <algorithm>

namespace kestrelo {
namespace {
thread_local const AbortToken* tCurrentToken = nullptr;
}

void AbortToken::abort() noexcept
{
    // The flag first: a waiter registering after the lock below sees it.
    aborted_.store(true, std::memory_order_release);
    // wake() runs under this lock, so unlisten() cannot return, and its listener cannot go away,
    // halfway through a wake.
    std::lock_guard lock(mutex_);
    for (AbortListener* listener : listeners_) {
        listener->wake();
    }
}

void AbortToken::listen(AbortListener* listener) const
{
    std::lock_guard lock(mutex_);
    listeners_.push_back(listener);
}

void AbortToken::unlisten(AbortListener* listener) const noexcept
{
    std::lock_guard lock(mutex_);
    const auto found = std::find(listeners_.begin(), listeners_.end(), listener);
    // Order does not matter here, so the last entry fills the gap.
    if (found != listeners_.end()) {
        *found = listeners_.back();
        listeners_.pop_back();
    }
}

ScopedAbortToken::ScopedAbortToken(const AbortToken* token) noexcept : previous_(tCurrentToken)
{
    tCurrentToken = token;
}

ScopedAbortToken::~ScopedAbortToken() { tCurrentToken = previous_; }

const AbortToken* currentAbortToken() noexcept { return tCurrentToken; }

}  // namespace kestrelo
