// Ctrl-C handling without signal handlers: SIGINT and SIGTERM are blocked in
// every thread, and one watcher thread takes them with sigtimedwait.
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "cli/commands.h"

namespace kestrelo::cli {

namespace {

std::mutex handlerMutex;
std::function<void(int)> handler;
int interruptCount = 0;
std::atomic<bool> watching{false};
std::thread watcher;

sigset_t watchedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void watch()
{
    const sigset_t set = watchedSignals();
    const timespec tick{0, 100 * 1000 * 1000};
    while (watching.load()) {
        const int signal = sigtimedwait(&set, nullptr, &tick);
        if (signal != SIGINT && signal != SIGTERM) {
            continue;
        }
        // The handler runs under the lock, so that once setInterruptHandler
        // has returned no call of the old handler is still under way.
        std::lock_guard lock(handlerMutex);
        if (!handler) {
            _exit(130);
        }
        handler(++interruptCount);
    }
}

}  // namespace

void blockInterrupts()
{
    const sigset_t set = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void setInterruptHandler(std::function<void(int)> newHandler)
{
    std::lock_guard lock(handlerMutex);
    handler = std::move(newHandler);
    interruptCount = 0;
}

void startInterruptWatch()
{
    if (!watching.exchange(true)) {
        watcher = std::thread(watch);
    }
}

void stopInterruptWatch()
{
    if (watching.exchange(false)) {
        watcher.join();
    }
}

}  // namespace kestrelo::cli
