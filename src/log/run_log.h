// The operation log. Every line is timeStampText() + text + CR LF. Appends
// come from any thread; each line reaches the observers whole and in the
// order in which the appends happened.
//
// The observers are where lines go to stay (a log file, standard output,
// the window's pane). The log itself keeps only as many of the latest lines
// as it is told to: all of them by default, none for a front end that
// writes every line through.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelo {

class RunLog {
public:
    // Receives each complete line (GBK, stamp included, CR LF at its end).
    // Called with the log's lock held, so calls never overlap and arrive in
    // order; an observer must not append to the log from inside the call.
    using Observer = std::function<void(const std::string& line)>;

    static constexpr std::size_t kAllLines = std::numeric_limits<std::size_t>::max();

    // Keeps the latest `keptLines` lines for text() and lines().
    explicit RunLog(std::size_t keptLines = kAllLines) : keptLines_(keptLines) {}
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Returns an id for removeObserver.
    int addObserver(Observer observer);
    void removeObserver(int id);

    // Appends timeStampText() + text + CR LF.
    void append(std::string_view text);

    // The lines kept (all appended so far, unless the log keeps fewer).
    std::string text() const;
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    const std::size_t keptLines_;
    std::deque<std::string> lines_;
    std::vector<std::pair<int, Observer>> observers_;
    int nextId_ = 1;
};

}  // namespace kestrelo
