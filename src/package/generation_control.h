// Pause and stop of a generation run, as the workers see them.
//
// Workers call checkpoint() between steps: it waits while the run is paused
// and tells whether the run may go on. Every visible effect a worker has (a
// log line, a row, a file) goes through guarded(), which runs it only while
// the run is not stopped. stop() takes the gate exclusively, so once it has
// returned no worker can add anything more. Transfers in flight observe
// abortRequested() through the requesters' abort hook and end at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "net/abort_token.h"

namespace kestrelo {

class RunControl {
public:
    RunControl() = default;
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // Waits while paused; false once the run is stopped.
    bool checkpoint();

    // Runs `action` unless the run is stopped; returns whether it ran. Many
    // workers may be inside at once; stop() waits until they are out.
    template <typename Action>
    bool guarded(Action&& action)
    {
        std::shared_lock gate(gate_);
        if (stopped_.load(std::memory_order_acquire)) {
            return false;
        }
        action();
        return true;
    }

    void pause();
    void resume();
    bool paused() const;

    // Ends the run for the workers: pending and later transfers abort, waits
    // end, guarded actions no longer run. Returns after every guarded action
    // under way has finished.
    void stop();
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    // The token the workers install for their transfers; aborted once
    // stop() began.
    const AbortToken& abortToken() const { return abortToken_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable resumed_;
    bool paused_ = false;
    std::atomic<bool> stopped_{false};
    std::shared_mutex gate_;
    AbortToken abortToken_;
};

}  // namespace kestrelo
