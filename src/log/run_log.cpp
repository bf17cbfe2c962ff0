#include "log/run_log.h"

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
    for (const auto& entry : observers_) {
        entry.second(line);
    }
    if (keptLines_ == 0) {
        return;
    }
    if (lines_.size() == keptLines_) {
        lines_.pop_front();
    }
    lines_.push_back(std::move(line));
}

std::string RunLog::text() const
{
    std::lock_guard lock(mutex_);
    std::string out;
    std::size_t size = 0;
    for (const auto& line : lines_) {
        size += line.size();
    }
    out.reserve(size);
    for (const auto& line : lines_) {
        out += line;
    }
    return out;
}

std::vector<std::string> RunLog::lines() const
{
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

}  // namespace kestrelo
