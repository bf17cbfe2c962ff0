// The operation log. Every line is timeStampText() + text + CR LF. Appends
// come from any thread; each line reaches the observers whole and in the
// order in which the appends happened.
#pragma once

#include <functional>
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

    RunLog() = default;
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Returns an id for removeObserver.
    int addObserver(Observer observer);
    void removeObserver(int id);

    // Appends timeStampText() + text + CR LF.
    void append(std::string_view text);

    // Everything appended so far, as the log pane holds it.
    std::string text() const;
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::pair<int, Observer>> observers_;
    int nextId_ = 1;
};

}  // namespace kestrelo
