/*
 * Keeps the log lines and the observers behind one mutex and passes each new line on while still
 * holding it. Readers get copies made under the same lock.
 */
#include "app/run_log.h"

#include <algorithm>

#include "support/text.h"

namespace kestrelo {

int RunLog::addObserver(Observer observer)
{
    std::lock_guard lock(mutex_);
    const int id = nextId_++;
    observers_.emplace_back(id, std::move(observer));
    return id;
}

void RunLog::removeObserver(int id)
{
    // Waits for a running append, so a removed observer is not called after this returns. Calling
    // it from inside an observer would lock the mutex twice. An unknown id changes nothing.
    std::lock_guard lock(mutex_);
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [id](const auto& entry) { return entry.first == id; }),
                     observers_.end());
}

void RunLog::append(std::string_view text)
{
    std::lock_guard lock(mutex_);
    // The stamp is taken under the lock so that stamps never go backwards.
    std::string line = timeStampText();
    line.append(text);
    line.append("\r\n");
    lines_.push_back(line);
    for (const auto& entry : observers_) {
        entry.second(lines_.back());
    }
}

std::string RunLog::text() const
{
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) {
        out += line;
    }
    return out;
}

std::vector<std::string> RunLog::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

}  // namespace kestrelo
