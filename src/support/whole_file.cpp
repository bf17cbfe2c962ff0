/*
 * Reads a file through POSIX calls in pieces of up to 64 KiB until end of file, emptying the
 * caller's string only once the open succeeded.
 */
#include "support/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kestrelo {

bool readWholeFile(const std::filesystem::path& file, std::string& bytes)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bytes.clear();
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    // close may overwrite errno, which callers read after a failure; whatever was read before the
    // error stays in `bytes`.
    const int readError = errno;
    ::close(fd);
    if (!ok) {
        errno = readError;
    }
    return ok;
}

}  // namespace kestrelo
