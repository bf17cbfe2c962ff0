#include "package/generation_control.h"

namespace kestrelo {

bool RunControl::checkpoint()
{
    std::unique_lock lock(mutex_);
    resumed_.wait(lock, [this] { return !paused_ || stopped_.load(std::memory_order_acquire); });
    return !stopped_.load(std::memory_order_acquire);
}

void RunControl::pause()
{
    std::lock_guard lock(mutex_);
    paused_ = true;
}

void RunControl::resume()
{
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
    }
    resumed_.notify_all();
}

bool RunControl::paused() const
{
    std::lock_guard lock(mutex_);
    return paused_;
}

void RunControl::stop()
{
    // The flag goes up first so that transfers abort while we wait for the
    // gate; taking the gate then waits out the guarded actions under way.
    {
        std::lock_guard lock(mutex_);
        stopped_.store(true, std::memory_order_release);
    }
    abortToken_.abort();
    resumed_.notify_all();
    std::unique_lock gate(gate_);
}

}  // namespace kestrelo
