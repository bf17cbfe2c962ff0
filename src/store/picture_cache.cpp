/*
 * Maps a picture address to the file it was saved as, so that later requests can reuse the file
 * after its size and MD5 have been checked against the stored row. Saving hashes the bytes and
 * upserts one row per address; looking up reads that row and then tests the file on disk. The
 * picture handed out by a lookup is what placement takes, which links or copies the file without
 * touching the database.
 */
#include "store/picture_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "store/store.h"
#include "support/gbk.h"
#include "support/md5_hex.h"
#include "support/system_reason.h"

namespace kestrelo {

namespace fs = std::filesystem;

namespace {

StoreStatus fileFailure(const char* what, const fs::path& file, int error)
{
    return StoreStatus::failure(StoreFault::Other,
                                std::string(what) + " " + utf8ToGbk(file.string()) + "：" + systemReasonText(error));
}

// The whole file, or nothing (errno set) when it cannot be read.
std::optional<std::string> readWhole(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // close() may overwrite errno, so the read's error is kept and put back for the
            // caller, which builds its message from it.
            const int error = errno;
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write may take only part of the bytes: if 65536 of 100000 are accepted, the next round
        // offers the remaining 34464.
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

}  // namespace

StoreStatus PictureCache::remember(const std::string& address, const fs::path& file, std::string_view bytes)
{
    std::error_code error;
    // The path is stored absolute, because a later run may start in another working directory,
    // where a relative one would name a different file.
    const fs::path absolute = fs::absolute(file, error);
    if (error) {
        return fileFailure("无法记录图片", file, error.value());
    }
    Store::Access access = store_.access();
    Database& db = access.database();
    StoreResult<Statement> put = db.prepare(
        "INSERT INTO picture(address, file, size, hash, stored) VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(address)"
        " DO UPDATE SET file = excluded.file, size = excluded.size, hash = excluded.hash, stored = excluded.stored");
    if (!put) {
        return put.status;
    }
    // The path is bound as bytes to match its BLOB column, since a file name need not be valid
    // text.
    put.value.bindText(1, address)
        .bindBytes(2, absolute.native())
        .bind(3, static_cast<long long>(bytes.size()))
        .bindText(4, md5Hex(bytes))
        .bind(5, static_cast<long long>(std::time(nullptr)));
    return put.value.run();
}

StoreStatus PictureCache::rememberFile(const std::string& address, const fs::path& file)
{
    const std::optional<std::string> bytes = readWhole(file);
    if (!bytes) {
        return fileFailure("无法读取图片", file, errno);
    }
    return remember(address, file, *bytes);
}

// A miss is a success holding an empty optional; a failure status comes only from the database
// steps. An unreadable file therefore counts as a miss, and its row stays until the address is
// remembered again.
StoreResult<std::optional<CachedPicture>> PictureCache::find(const std::string& address, std::string* bytes)
{
    CachedPicture picture;
    {
        // The inner block limits how long the store is held: the row is copied into `picture` and
        // the access ends before any file is read or hashed.
        Store::Access access = store_.access();
        Database& db = access.database();
        StoreResult<Statement> get = db.prepare("SELECT file, size, hash FROM picture WHERE address = ?1");
        if (!get) {
            return get.status;
        }
        StoreResult<bool> row = get.value.bindText(1, address).next();
        if (!row) {
            return row.status;
        }
        if (!row.value) {
            return std::optional<CachedPicture>();
        }
        picture.address = address;
        picture.file = fs::path(get.value.bytes(0));
        picture.size = static_cast<std::uint64_t>(get.value.integer(1));
        picture.hash = get.value.bytes(2);
    }
    // The file is looked at without holding the store: a cheap size test
    // first, then the bytes.
    struct stat info {};
    if (::stat(picture.file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != picture.size) {
        return std::optional<CachedPicture>();
    }
    std::optional<std::string> read = readWhole(picture.file);
    // The size is compared again because the file can change between the stat and the read. The
    // MD5 then catches a change that kept the length.
    if (!read || read->size() != picture.size || md5Hex(*read) != picture.hash) {
        return std::optional<CachedPicture>();
    }
    if (bytes) {
        *bytes = std::move(*read);
    }
    return std::optional<CachedPicture>(std::move(picture));
}

StoreResult<PicturePlacement> PictureCache::place(const CachedPicture& picture, const fs::path& destination)
{
    // A link shares the file's data with the remembered one, so editing either in place changes
    // both. An existing destination gives EEXIST, which is not among the errors that lead to
    // copying.
    if (::link(picture.file.c_str(), destination.c_str()) == 0) {
        return PicturePlacement::Linked;
    }
    // Another file system, or one without hard links (or too many links):
    // copy. Anything else is a failure of its own.
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP) {
        return fileFailure("无法放置图片", destination, errno);
    }
    const std::optional<std::string> bytes = readWhole(picture.file);
    if (!bytes) {
        return fileFailure("无法读取图片", picture.file, errno);
    }
    // O_EXCL refuses an existing destination, so the unlink further down can only hit a file
    // created by this call.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return fileFailure("无法放置图片", destination, errno);
    }
    const bool written = writeAll(fd, *bytes);
    const int writeError = errno;
    // close() can report a write error that write() did not, so a copy counts only when both
    // succeed. The write's errno is saved first because close() may replace it.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        const int error = !written ? writeError : errno;
        ::unlink(destination.c_str());
        return fileFailure("无法放置图片", destination, error);
    }
    return PicturePlacement::Copied;
}

}  // namespace kestrelo
