/*
 * Writes new content to a temporary in the target's own folder and renames it over the target only
 * once the bytes are flushed to disk. Both replaceFileAtomically overloads go through
 * writeReplacement, which drives one ReplacementFile through open, append and commit. That object
 * holds the descriptor, the temporary's name if it has one, and the count of bytes written whole;
 * fd_ of -1 means nothing is under way. Failures travel back as false plus errno, so clean-up
 * steps take care to preserve the first error.
 */
#include "support/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrelo {

namespace {

namespace fs = std::filesystem;

// Shared by all threads, so two writers in one process get different names; the process id in the
// name separates processes.
std::atomic<unsigned> temporaryCounter{0};

// Reads by absolute offset with pread, which leaves the descriptor's write position alone, so
// append() can go on after a readBack().
bool readAll(int fd, char* out, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, out + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                errno = EIO;  // shorter than what was written
            }
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Copies the first `size` bytes of `from` to `to`.
bool copyAll(int from, int to, std::uint64_t size)
{
    std::string block(1u << 16, '\0');
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
        const ssize_t got = ::pread(from, block.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                errno = EIO;
            }
            return false;
        }
        if (!writeAll(to, std::string_view(block.data(), static_cast<std::size_t>(got)))) {
            return false;
        }
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

// temporaryOwner() parses names built on this prefix, so the two must change together. For
// "a/photo.jpg" it gives ".photo.jpg.tmp".
std::string temporaryPrefix(const fs::path& target) { return "." + target.filename().string() + ".tmp"; }

// The process id of a leftover temporary ".NAME.tmpPID-N" (NAME not
// empty, PID and N decimal), 0 when `name` is not one.
long temporaryOwner(const std::string& name)
{
    // The last ".tmp" counts, since NAME may contain one itself. For ".a.tmp123-4" it is found at
    // 2, the rest is "123-4", and strtol stops at the dash and gives 123. A position below 2 would
    // mean an empty NAME.
    const std::size_t tmp = name.rfind(".tmp");
    if (name.size() < 2 || name[0] != '.' || tmp == std::string::npos || tmp < 2) {
        return 0;
    }
    const std::string rest = name.substr(tmp + 4);
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 >= rest.size() ||
        rest.find_first_not_of("0123456789-") != std::string::npos || rest.find('-', dash + 1) != std::string::npos) {
        return 0;
    }
    return std::strtol(rest.c_str(), nullptr, 10);
}

// Removes the temporaries ".NAME.tmpPID-N" in the folder of `target` (of
// any NAME) whose process no longer runs (a process killed while writing,
// or an older version of this program): only regular files of this user.
void removeStaleTemporaries(const fs::path& target)
{
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const long pid = temporaryOwner(it->path().filename().string());
        // Signal 0 only probes for the process. ESRCH alone proves it gone; EPERM means it runs
        // under another user, so its file stays. Ids of 0 or less are ruled out first because
        // kill() takes them as process groups.
        if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            continue;
        }
        // lstat, not stat, so that a symbolic link with a matching name is judged as a link and
        // left alone.
        struct stat file {};
        if (::lstat(it->path().c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::geteuid()) {
            continue;
        }
        ::unlink(it->path().c_str());
    }
}

// Opens a new named temporary file beside `target`; -1 with errno set when
// none could be made.
int openNamedTemporary(const fs::path& target, fs::path& temporary)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = target;
        temporary.replace_filename(temporaryPrefix(target) + std::to_string(::getpid()) + "-" +
                                   std::to_string(temporaryCounter.fetch_add(1)));
        // O_EXCL makes an existing name fail with EEXIST, and the loop then takes the next counter
        // value. Reading is needed as well as writing, for readBack().
        const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Gives the unnamed file behind `fd` a temporary name beside `target`.
bool nameUnnamed(int fd, const fs::path& target, fs::path& temporary)
{
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = target;
        temporary.replace_filename(temporaryPrefix(target) + std::to_string(::getpid()) + "-" +
                                   std::to_string(temporaryCounter.fetch_add(1)));
        // Following the /proc link is what links the open file itself rather than the link. linkat
        // cannot replace an existing name, hence a temporary name first and a rename in commit().
        if (::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

}  // namespace

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A relative link is resolved against the folder that holds it: "/a/b/cfg" leading to "../real"
// becomes "/a/b/../real". The hop limit ends a cycle of links.
fs::path replacementTarget(const fs::path& path)
{
    fs::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat link {};
        if (::lstat(current.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            return current;
        }
        std::error_code ec;
        const fs::path target = fs::read_symlink(current, ec);
        if (ec || target.empty()) {
            return current;
        }
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return current;
}

ReplacementFile::~ReplacementFile() { discard(); }

bool ReplacementFile::open(const fs::path& path)
{
    discard();
    if (path.empty() || !path.has_filename()) {
        errno = EINVAL;
        return false;
    }
    const fs::path target = replacementTarget(path);
    struct stat existing {};
    // Checked before anything is written; otherwise the rename in commit() would be the first to
    // fail.
    if (::stat(target.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        errno = EISDIR;
        return false;
    }
    removeStaleTemporaries(target);

    // First an unnamed file; where the file system has none, a named one.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // Made in the target's folder because linkat and rename work only within one file system.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    unnamed_ = fd >= 0;
    if (fd < 0) {
        // These three errors are how a kernel or file system without O_TMPFILE answers; others
        // would hit a named file too.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return false;  // the folder is missing or cannot be written
        }
        fd = openNamedTemporary(target, temporary_);
        if (fd < 0) {
            temporary_.clear();
            return false;
        }
    }
    // The umask reduces the mode given to open(), so the exact mode is set here, before any
    // content arrives.
    if (mode_ >= 0 && ::fchmod(fd, static_cast<mode_t>(mode_)) != 0) {
        const int error = errno;
        ::close(fd);
        if (!temporary_.empty()) {
            ::unlink(temporary_.c_str());
            temporary_.clear();
        }
        errno = error;
        return false;
    }
    fd_ = fd;
    target_ = target;
    size_ = 0;
    return true;
}

bool ReplacementFile::append(std::string_view bytes)
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    if (!writeAll(fd_, bytes)) {
        return false;
    }
    size_ += bytes.size();
    return true;
}

bool ReplacementFile::readBack(std::string& out) const
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    out.resize(static_cast<std::size_t>(size_));
    return readAll(fd_, out.data(), out.size());
}

bool ReplacementFile::commit()
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    struct stat existing {};
    const bool exists = ::stat(target_.c_str(), &existing) == 0;
    const bool setMode = exists || mode_ >= 0;
    const mode_t mode = mode_ >= 0 ? static_cast<mode_t>(mode_) : existing.st_mode & 07777;
    // Cuts off what a failed append left behind: after 100 whole bytes and 30 of a further 50,
    // size_ is still 100 and the file shrinks from 130 to 100.
    bool ok = ::ftruncate(fd_, static_cast<off_t>(size_)) == 0;
    if (ok && setMode) {
        ok = ::fchmod(fd_, mode) == 0;
    }
    // Flushed before the rename, so that a crash cannot leave the target's name on content that
    // never reached the disk.
    ok = ok && ::fsync(fd_) == 0;
    int error = ok ? 0 : errno;
    if (ok && unnamed_ && !nameUnnamed(fd_, target_, temporary_)) {
        // No way to name it here (no /proc): its bytes go to a named file.
        temporary_.clear();
        const int named = openNamedTemporary(target_, temporary_);
        ok =
            named >= 0 && (!setMode || ::fchmod(named, mode) == 0) && copyAll(fd_, named, size_) && ::fsync(named) == 0;
        error = ok ? 0 : errno;
        // The name last tried belongs to someone else's file, so it is forgotten before the unlink
        // below could remove it.
        if (named < 0) {
            temporary_.clear();
        } else if (::close(named) != 0 && ok) {
            ok = false;
            error = errno;
        }
    }
    // A close can report a late write error, so it counts as a failure, but an earlier error is
    // kept.
    if (::close(fd_) != 0 && ok) {
        ok = false;
        error = errno;
    }
    fd_ = -1;
    if (ok && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok && !temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
    temporary_.clear();
    size_ = 0;
    errno = error;  // the reason of the call that failed
    return ok;
}

void ReplacementFile::discard()
{
    // After commit() the descriptor is already -1, so the destructor does nothing then.
    if (fd_ < 0) {
        return;
    }
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
    size_ = 0;
    errno = error;
}

namespace {

bool writeReplacement(ReplacementFile& file, const fs::path& path, std::string_view bytes)
{
    if (!file.open(path)) {
        return false;
    }
    if (!file.append(bytes)) {
        file.discard();  // keeps errno
        return false;
    }
    return file.commit();
}

}  // namespace

bool replaceFileAtomically(const fs::path& path, std::string_view bytes)
{
    ReplacementFile file;
    return writeReplacement(file, path, bytes);
}

bool replaceFileAtomically(const fs::path& path, std::string_view bytes, unsigned mode)
{
    ReplacementFile file;
    // Must come before writeReplacement(), whose open() applies the mode.
    file.setMode(mode);
    return writeReplacement(file, path, bytes);
}

}  // namespace kestrelo
