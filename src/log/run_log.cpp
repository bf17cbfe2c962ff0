#include "log/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "support/atomic_file.h"
#include "support/gbk.h"
#include "support/time_stamp.h"

namespace kestrelo {

namespace {

// Lines wait in memory until this much is there; a run logging many short
// lines then costs one write for many lines.
constexpr std::size_t kFileBufferBytes = 64 * 1024;

// The pieces of the file a save reads at a time.
constexpr std::size_t kSaveChunkBytes = 1024 * 1024;

// A file without a name in `folder`: O_TMPFILE where the file system has
// it, else a fresh name removed at once.
int openUnnamedFile(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
    const int unnamedError = errno;
    if (unnamedError != EOPNOTSUPP && unnamedError != EISDIR && unnamedError != EINVAL) {
        return -1;  // a missing or unwritable folder: a name would not help
    }
    std::string name = (folder / ".kestrelo-log-XXXXXX").string();
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named < 0) {
        return -1;
    }
    ::unlink(name.c_str());
    return named;
}

// Appends `bytes` to `out` as the save asks: as they are, or GBK turned
// into UTF-8. `bytes` ends at a line's end (or is the whole rest).
bool appendConverted(ReplacementFile& out, std::string_view bytes, bool utf8)
{
    return utf8 ? out.append(gbkToUtf8(bytes)) : out.append(bytes);
}

}  // namespace

RunLog::~RunLog()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int RunLog::addObserver(Observer observer)
{
    return addNumberedObserver(
        [observer = std::move(observer)](std::uint64_t, const std::string& line) { observer(line); });
}

int RunLog::addNumberedObserver(NumberedObserver observer)
{
    std::lock_guard lock(mutex_);
    const int id = nextId_++;
    observers_.emplace_back(id, std::move(observer));
    return id;
}

void RunLog::removeObserver(int id)
{
    std::lock_guard lock(mutex_);
    observers_.erase(
        std::remove_if(observers_.begin(), observers_.end(), [id](const auto& entry) { return entry.first == id; }),
        observers_.end());
}

void RunLog::append(std::string_view text)
{
    std::lock_guard lock(mutex_);
    // The stamp is taken under the lock so that stamps never go backwards.
    std::string line = timeStampText();
    line.append(text);
    line.append("\r\n");
    const std::uint64_t sequence = ++lastSequence_;
    for (const auto& entry : observers_) {
        entry.second(sequence, line);
    }
    if (fd_ >= 0 && fileError_ == 0) {
        buffer_ += line;
        bufferSequence_ = sequence;
        if (buffer_.size() >= kFileBufferBytes) {
            flushLocked();
        }
    }
    if (keptLines_ == 0) {
        return;
    }
    if (lines_.size() == keptLines_) {
        lines_.pop_front();
    }
    lines_.push_back(Line{sequence, std::move(line)});
}

std::string RunLog::text() const
{
    std::lock_guard lock(mutex_);
    std::string out;
    std::size_t size = 0;
    for (const auto& line : lines_) {
        size += line.text.size();
    }
    out.reserve(size);
    for (const auto& line : lines_) {
        out += line.text;
    }
    return out;
}

std::vector<std::string> RunLog::lines() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const auto& line : lines_) {
        out.push_back(line.text);
    }
    return out;
}

std::uint64_t RunLog::lastSequence() const
{
    std::lock_guard lock(mutex_);
    return lastSequence_;
}

std::vector<RunLog::Line> RunLog::linesBetween(std::uint64_t after, std::uint64_t upTo, std::size_t most) const
{
    std::lock_guard lock(mutex_);
    std::vector<Line> out;
    if (lines_.empty() || upTo <= after || most == 0) {
        return out;
    }
    // Sequence numbers of kept lines are consecutive.
    const std::uint64_t first = lines_.front().sequence;
    const std::uint64_t from = std::max(after + 1, first);
    std::uint64_t to = std::min(upTo, lines_.back().sequence);
    if (to >= from && to - from >= most) {
        to = from + (most - 1);
    }
    for (std::uint64_t sequence = from; sequence <= to; ++sequence) {
        out.push_back(lines_[static_cast<std::size_t>(sequence - first)]);
    }
    return out;
}

bool RunLog::writeThroughToUnnamedFile(const std::filesystem::path& folder)
{
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        return fileError_ == 0;
    }
    // Lines that have already left the kept window cannot be written: the
    // file starts with the oldest line kept.
    const int fd = openUnnamedFile(folder);
    if (fd < 0) {
        return false;
    }
    fd_ = fd;
    fileBytes_ = 0;
    fileError_ = 0;
    const std::uint64_t before = lines_.empty() ? lastSequence_ : lines_.front().sequence - 1;
    fileSequence_ = before;
    bufferSequence_ = before;
    for (const auto& line : lines_) {
        buffer_ += line.text;
        bufferSequence_ = line.sequence;
    }
    return flushLocked();
}

bool RunLog::writesThrough() const
{
    std::lock_guard lock(mutex_);
    return fd_ >= 0 && fileError_ == 0;
}

bool RunLog::flushLocked() const
{
    if (fd_ < 0 || fileError_ != 0) {
        return false;
    }
    if (buffer_.empty()) {
        return true;
    }
    if (!writeAll(fd_, buffer_)) {
        // The file keeps the lines it had (a save reads them and takes the
        // rest from the kept lines); nothing more is written to it. The
        // bytes of a partial write are not counted.
        fileError_ = errno != 0 ? errno : EIO;
        buffer_.clear();
        return false;
    }
    fileBytes_ += buffer_.size();
    fileSequence_ = bufferSequence_;
    buffer_.clear();
    return true;
}

bool RunLog::saveWholeLog(const std::filesystem::path& path, bool utf8) const
{
    // What the file holds and the kept lines after it, taken at one moment;
    // the copy itself runs without the lock, so appends go on meanwhile.
    int fd = -1;
    std::uint64_t fileBytes = 0;
    std::vector<std::string> rest;
    {
        std::lock_guard lock(mutex_);
        flushLocked();
        std::uint64_t inFile = 0;
        if (fd_ >= 0) {
            fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) {
                return false;
            }
            fileBytes = fileBytes_;
            inFile = fileSequence_;
        }
        for (const auto& line : lines_) {
            if (line.sequence > inFile) {
                rest.push_back(line.text);
            }
        }
    }
    ReplacementFile out;
    bool ok = out.open(path);
    std::string chunk;
    std::string carried;  // the start of a line cut by the chunk's end
    for (std::uint64_t offset = 0; ok && offset < fileBytes;) {
        chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kSaveChunkBytes, fileBytes - offset)));
        const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                errno = EIO;
            }
            ok = false;
            break;
        }
        offset += static_cast<std::uint64_t>(got);
        carried.append(chunk.data(), static_cast<std::size_t>(got));
        // A GBK character never holds the byte LF: cutting after one keeps
        // every character whole for the conversion.
        const std::size_t end = offset < fileBytes ? carried.rfind('\n') : carried.size() - 1;
        if (end != std::string::npos) {
            ok = appendConverted(out, std::string_view(carried).substr(0, end + 1), utf8);
            carried.erase(0, end + 1);
        }
    }
    if (ok && !carried.empty()) {
        ok = appendConverted(out, carried, utf8);
    }
    for (const std::string& line : rest) {
        if (!ok) {
            break;
        }
        ok = appendConverted(out, line, utf8);
    }
    const int error = errno;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!ok) {
        out.discard();
        errno = error;
        return false;
    }
    return out.commit();
}

}  // namespace kestrelo
