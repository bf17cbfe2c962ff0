#include "support/atomic_file.h"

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

std::atomic<unsigned> temporaryCounter{0};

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

std::string temporaryPrefix(const fs::path& target) { return "." + target.filename().string() + ".tmp"; }

// Removes ".NAME.tmpPID-N" files of `target` whose process no longer runs
// (a process killed while writing, or an older version of this program).
void removeStaleTemporaries(const fs::path& target)
{
    const std::string prefix = temporaryPrefix(target);
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string rest = name.substr(prefix.size());
        const std::size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || dash + 1 >= rest.size() ||
            rest.find_first_not_of("0123456789-") != std::string::npos ||
            rest.find('-', dash + 1) != std::string::npos) {
            continue;
        }
        const long pid = std::strtol(rest.c_str(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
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
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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

bool replaceFileAtomically(const fs::path& path, std::string_view bytes)
{
    if (path.empty() || !path.has_filename()) {
        errno = EINVAL;
        return false;
    }
    const fs::path target = replacementTarget(path);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        errno = EISDIR;
        return false;
    }
    removeStaleTemporaries(target);

    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    fs::path temporary;
    bool ok = false;
    int error = 0;
    // First an unnamed file; where that cannot be made or named (no
    // O_TMPFILE in this file system, no /proc), a named one.
    for (const bool unnamed : {true, false}) {
        int fd = -1;
        temporary.clear();
        if (unnamed) {
            fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
                    return false;  // the folder is missing or cannot be written
                }
                continue;
            }
        } else {
            fd = openNamedTemporary(target, temporary);
            if (fd < 0) {
                return false;
            }
        }
        ok = writeAll(fd, bytes);
        if (ok && exists) {
            ok = ::fchmod(fd, existing.st_mode & 07777) == 0;
        }
        ok = ok && ::fsync(fd) == 0;
        error = ok ? 0 : errno;
        if (ok && unnamed && !nameUnnamed(fd, target, temporary)) {
            ::close(fd);
            continue;
        }
        if (::close(fd) != 0 && ok) {
            ok = false;
            error = errno;
        }
        break;
    }
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        if (!temporary.empty()) {
            ::unlink(temporary.c_str());
        }
        errno = error;  // the reason of the call that failed
    }
    return ok;
}

}  // namespace kestrelo
