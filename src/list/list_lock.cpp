#include "list/list_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace kestrelo {

namespace {

constexpr off_t kRunByte = 0;
constexpr off_t kEditByte = 1;

struct flock byteLock(short type, off_t at)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = at;
    lock.l_len = 1;
    return lock;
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
{
    fd_ = ::open(lockFileFor(listFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

ListFileLock::~ListFileLock()
{
    if (fd_ >= 0) {
        ::close(fd_);  // ends every lock this holder has
    }
}

bool ListFileLock::tryLockRun(long& holder)
{
    holder = 0;
    if (fd_ < 0) {
        return true;
    }
    struct flock lock = byteLock(F_WRLCK, kRunByte);
    if (::fcntl(fd_, F_OFD_SETLK, &lock) == 0) {
        // The holder's process id, for the message of a refused run.
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd_, 0) == 0) {
            [[maybe_unused]] const ssize_t written = ::pwrite(fd_, pid.data(), pid.size(), 0);
        }
        return true;
    }
    if (errno != EAGAIN && errno != EACCES) {
        return true;  // locks not supported here: nothing to keep apart
    }
    char buffer[32] = {};
    if (::pread(fd_, buffer, sizeof buffer - 1, 0) > 0) {
        holder = std::strtol(buffer, nullptr, 10);
    }
    return false;
}

void ListFileLock::lockEdits()
{
    if (fd_ < 0) {
        return;
    }
    struct flock lock = byteLock(F_WRLCK, kEditByte);
    while (::fcntl(fd_, F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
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
