// The operation log. Every line is timeStampText() + text + CR LF. Appends
// come from any thread; each line reaches the observers whole and in the
// order in which the appends happened, and gets the next sequence number
// (the first line is 1).
//
// The log keeps only as many of the latest lines as it is told to (all of
// them by default, none for a front end that prints every line): the
// window over the log that a view shows. The whole log, however long, can
// be written through to a file as the lines come (the window's log of
// record); saveWholeLog() copies it from there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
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
    // order; an observer must not call the log from inside the call.
    using Observer = std::function<void(const std::string& line)>;
    // The same, with the line's sequence number.
    using NumberedObserver = std::function<void(std::uint64_t sequence, const std::string& line)>;

    // A kept line and its sequence number.
    struct Line {
        std::uint64_t sequence = 0;
        std::string text;  // GBK, stamp included, CR LF at its end
    };

    static constexpr std::size_t kAllLines = std::numeric_limits<std::size_t>::max();

    // Keeps the latest `keptLines` lines for text(), lines() and linesAfter().
    explicit RunLog(std::size_t keptLines = kAllLines) : keptLines_(keptLines) {}
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Returns an id for removeObserver.
    int addObserver(Observer observer);
    int addNumberedObserver(NumberedObserver observer);
    void removeObserver(int id);

    // Appends timeStampText() + text + CR LF.
    void append(std::string_view text);

    // The lines kept (all appended so far, unless the log keeps fewer).
    std::string text() const;
    std::vector<std::string> lines() const;
    std::size_t keptLines() const { return keptLines_; }

    // The sequence number of the last line appended; 0 before the first.
    std::uint64_t lastSequence() const;
    // The kept lines numbered above `after` and at most `upTo`, oldest
    // first, no more than `most` of them. Lines that have already left the
    // kept window are not there: the first line returned may be numbered
    // above after + 1.
    std::vector<Line> linesBetween(std::uint64_t after, std::uint64_t upTo, std::size_t most = kAllLines) const;

    // From now on every line also goes to an unnamed file in `folder` (it
    // has no name on disk and goes with the log), starting with the lines
    // kept so far. False (errno set) when no such file can be made there;
    // the log then goes on without one. Once is enough: a second call
    // keeps the first file.
    bool writeThroughToUnnamedFile(const std::filesystem::path& folder);
    bool writesThrough() const;

    // Writes the whole log to `path`, replacing it whole: every line the
    // file written through holds, then the kept lines it lacks (all the log
    // has without such a file, or after a failed write to it). GBK with
    // CR LF, as the log holds it, or converted to UTF-8 (CR LF kept). False
    // (errno set) when it could not be written; an older file keeps its
    // bytes.
    bool saveWholeLog(const std::filesystem::path& path, bool utf8) const;

private:
    // Hands the buffered lines to the file (mutex_ held); false when the
    // file refused them (the file is then given up).
    bool flushLocked() const;

    mutable std::mutex mutex_;
    const std::size_t keptLines_;
    std::deque<Line> lines_;
    std::uint64_t lastSequence_ = 0;
    std::vector<std::pair<int, NumberedObserver>> observers_;
    int nextId_ = 1;

    // The file written through: descriptor, its bytes and the number of the
    // last line it holds; lines on their way to it wait in the buffer.
    // A failed write ends the writing through: the file keeps what it had.
    mutable int fd_ = -1;
    mutable std::uint64_t fileBytes_ = 0;
    mutable std::uint64_t fileSequence_ = 0;
    mutable std::string buffer_;
    mutable std::uint64_t bufferSequence_ = 0;  // the last line in the buffer
    mutable int fileError_ = 0;
};

}  // namespace kestrelo
