// A pacing clock that stands still until told: a wait moves it to the
// wait's end at once, so pacing runs in virtual time without sleeping.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

#include "net/abort_token.h"
#include "net/host_pacing.h"

namespace kestrelo::test {

class ManualPacingClock final : public PacingClock {
public:
    TimePoint now() const override
    {
        std::lock_guard lock(mutex_);
        return now_;
    }

    bool waitUntil(TimePoint deadline, const AbortToken* abort) override
    {
        // What happens elsewhere while this thread waits.
        if (onWait) {
            std::function<void()> happening = std::move(onWait);
            onWait = nullptr;
            happening();
        }
        if (abort != nullptr && abort->aborted()) {
            return false;
        }
        std::lock_guard lock(mutex_);
        ++waits_;
        now_ = std::max(now_, deadline);
        return true;
    }

    void advance(std::chrono::nanoseconds by)
    {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

    int waits() const
    {
        std::lock_guard lock(mutex_);
        return waits_;
    }

    // Called once, at the start of the next wait (set it from the waiting
    // thread only).
    std::function<void()> onWait;

    // Where the clock starts: far from the steady clock's zero, so that
    // nothing is "due" merely because no turn was ever given.
    static constexpr TimePoint kStart = TimePoint{} + std::chrono::hours(1000);

private:
    mutable std::mutex mutex_;
    TimePoint now_ = kStart;
    int waits_ = 0;
};

}  // namespace kestrelo::test
