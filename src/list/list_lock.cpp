#include "list/list_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace kestrelo {

namespace {

constexpr off_t kRunByte = 0;
constexpr off_t kEditByte = 1;
constexpr off_t kHolderByte = 2;  // process-associated: names the run's holder

// Tries of a busy edit lock: soon at first (edits are short), then at
// most this far apart.
constexpr std::chrono::milliseconds kEditPollMax(50);

struct flock byteLock(short type, off_t at)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    return lock;
}

std::string kindProblem(mode_t mode)
{
    if (S_ISLNK(mode)) {
        return "is a symbolic link";
    }
    if (S_ISDIR(mode)) {
        return "is a folder";
    }
    return "is not a regular file";
}

}  // namespace

std::filesystem::path ListFileLock::lockFileFor(const std::filesystem::path& listFile)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(fs::absolute(listFile, ec), ec);
    if (ec || real.empty()) {
        real = fs::absolute(listFile, ec).lexically_normal();
    }
    return real.parent_path() / ("." + real.filename().string() + ".lock");
}

ListFileLock::ListFileLock(const std::filesystem::path& listFile)
    : listFile_(listFile), lockFile_(lockFileFor(listFile))
{
    const std::string name = "the lock file " + lockFile_.string() + " ";
    // Twice: a lock file made or removed by another process between the
    // look and the open is looked at again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat seen {};
        if (::lstat(lockFile_.c_str(), &seen) == 0) {
            if (!S_ISREG(seen.st_mode)) {
                problem_ = name + kindProblem(seen.st_mode);
                return;
            }
            // O_NONBLOCK: should a FIFO take the place between the look and
            // the open, the open must not wait for a writer.
            const int fd = ::open(lockFile_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT) {
                    continue;
                }
                problem_ = name + (errno == ELOOP ? std::string("is a symbolic link")
                                                  : "cannot be opened: " + std::string(std::strerror(errno)));
                return;
            }
            struct stat opened {};
            if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != seen.st_ino ||
                opened.st_dev != seen.st_dev) {
                ::close(fd);
                if (attempt == 0) {
                    continue;
                }
                problem_ = name + kindProblem(opened.st_mode);
                return;
            }
            fd_ = fd;
            return;
        }
        if (errno != ENOENT) {
            problem_ = name + "cannot be looked at: " + std::strerror(errno);
            return;
        }
        // O_EXCL: never through a link planted meanwhile, never an existing
        // file.
        const int fd = ::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            fd_ = fd;
            return;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno == ENOENT) {
            return;  // no folder: no list to keep apart
        }
        if (errno == EACCES || errno == EROFS || errno == EPERM) {
            readOnlyFolder_ = true;
            return;
        }
        problem_ = name + "cannot be made: " + std::strerror(errno);
        return;
    }
    problem_ = name + "keeps changing";
}

ListFileLock::~ListFileLock()
{
    if (fd_ >= 0) {
        ::close(fd_);  // ends every lock this holder has
    }
    if (listFd_ >= 0) {
        ::close(listFd_);
    }
}

bool ListFileLock::tryLockRun(long& holder)
{
    holder = 0;
    if (!problem_.empty()) {
        return false;
    }
    if (readOnlyFolder_) {
        // Nobody who cannot make the lock file can replace the list here,
        // so its inode stays: lock the list itself.
        if (listFd_ < 0) {
            listFd_ = ::open(listFile_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (listFd_ < 0) {
                return true;  // nothing to read, nothing a second run could do
            }
        }
        if (::flock(listFd_, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        return errno != EWOULDBLOCK;
    }
    if (fd_ < 0) {
        return true;
    }
    struct flock lock = byteLock(F_WRLCK, kRunByte);
    if (::fcntl(fd_, F_OFD_SETLK, &lock) == 0) {
        struct flock named = byteLock(F_WRLCK, kHolderByte);
        ::fcntl(fd_, F_SETLK, &named);
        return true;
    }
    if (errno != EAGAIN && errno != EACCES) {
        return true;  // locks not supported here: nothing to keep apart
    }
    struct flock named = byteLock(F_WRLCK, kHolderByte);
    if (::fcntl(fd_, F_GETLK, &named) == 0 && named.l_type != F_UNLCK && named.l_pid > 0) {
        holder = named.l_pid;
    }
    return false;
}

EditLockResult ListFileLock::lockEdits(const EditLockWait& wait)
{
    if (!problem_.empty()) {
        return EditLockResult::Failed;
    }
    if (fd_ < 0) {
        return EditLockResult::Taken;
    }
    const auto begin = std::chrono::steady_clock::now();
    const auto deadline = begin + wait.limit;
    bool told = false;
    std::chrono::milliseconds pause(1);
    for (;;) {
        struct flock lock = byteLock(F_WRLCK, kEditByte);
        if (::fcntl(fd_, F_OFD_SETLK, &lock) == 0) {
            return EditLockResult::Taken;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EACCES) {
            return EditLockResult::Taken;  // locks not supported here
        }
        if (wait.cancel && wait.cancel->load()) {
            // One more try: an edit that can go on now is not given up.
            struct flock last = byteLock(F_WRLCK, kEditByte);
            return ::fcntl(fd_, F_OFD_SETLK, &last) == 0 ? EditLockResult::Taken : EditLockResult::Cancelled;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return EditLockResult::TimedOut;
        }
        if (!told && now - begin >= wait.notice) {
            told = true;
            if (wait.waiting) {
                wait.waiting();
            }
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kEditPollMax);
    }
}

void ListFileLock::unlockEdits()
{
    if (fd_ < 0) {
        return;
    }
    struct flock lock = byteLock(F_UNLCK, kEditByte);
    ::fcntl(fd_, F_OFD_SETLK, &lock);
}

}  // namespace kestrelo
