/*
 * Carries out what a worker does to the outside world: fetching pictures, logging, writing files
 * and folders, and using the picture cache. With a control present, log lines and the placing or
 * writing of files run inside its guard, and a result that starts false stays false if the guard
 * does not run the step. Paths come in as GBK and pass through diskPath before they reach the
 * disk. New files and folders are noted in CreatedFiles, so that removeAll can take a run back or
 * forget can let it stand.
 */
#include "package/generation_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "log/run_log.h"
#include "package/generation_control.h"
#include "store/picture_cache.h"
#include "support/gbk.h"
#include "support/md5_hex.h"

namespace kestrelo {

namespace {

// Picture hosts that have run out of time twice: later requests to them
// fail at once, so that a dead host costs seconds rather than hours.
class SlowHosts {
public:
    static constexpr int kTimeoutsAllowed = 2;

    explicit SlowHosts(std::function<void(const std::string&)> say) : say_(std::move(say)) {}

    // Looks up with find, so asking about a host adds no entry for it.
    bool givenUp(const std::string& host)
    {
        std::lock_guard lock(mutex_);
        const auto it = timeouts_.find(host);
        return it != timeouts_.end() && it->second >= kTimeoutsAllowed;
    }

    void timedOut(const std::string& host, int boundSeconds)
    {
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            // Equality rather than "at least" makes the message appear once: of three requests to
            // one host that time out together, the counts are 1, 2 and 3, and just the second sets
            // the flag.
            first = ++timeouts_[host] == kTimeoutsAllowed;
        }
        // Said after the lock is released, so that a slow callback, or one that comes back to this
        // object, cannot hold up other threads.
        if (first && say_) {
            say_("  图片服务器 " + host + " 已两次超时（" + std::to_string(boundSeconds) +
                 " 秒），本次生成不再从它下载图片");
        }
    }

private:
    std::mutex mutex_;
    std::map<std::string, int> timeouts_;
    std::function<void(const std::string&)> say_;
};

// The host of an address, with or without "http://".
std::string hostOf(std::string_view address)
{
    if (const std::size_t scheme = address.find("://"); scheme != std::string_view::npos) {
        address.remove_prefix(scheme + 3);
    }
    return std::string(address.substr(0, address.find_first_of("/?#")));
}

}  // namespace

PictureNetwork realPictureNetwork(int requestTimeoutSeconds, std::size_t bodyLimit,
                                  std::function<void(const std::string&)> say)
{
    const int bound = requestTimeoutSeconds > 0 ? requestTimeoutSeconds : 90;
    // Both functions below hold the same counter, so one time-out in each is enough to give a host
    // up. It lives as long as a copy of either function does.
    auto slow = std::make_shared<SlowHosts>(std::move(say));
    PictureNetwork network;
    network.fetchPicture = [bodyLimit, bound, slow](std::string_view matched) {
        const std::string host = hostOf(matched);
        if (slow->givenUp(host)) {
            // No bytes and not timed out, so the caller sees an unusable picture and the host's
            // count does not grow. The name is still derived from the address.
            PictureFetchResult none;
            none.fileName = md5Hex16(matched) + "." + pictureExtension(none.bytes);
            return none;
        }
        PictureFetchResult result = fetchPicture(matched, bodyLimit, bound);
        if (result.timedOut) {
            slow->timedOut(host, bound);
        }
        return result;
    };
    network.fetchBytes = [bound, bodyLimit, slow](const std::string& address) {
        const std::string host = hostOf(address);
        if (slow->givenUp(host)) {
            PictureDownload none;
            none.failure = "图片服务器 " + host + " 已两次超时，本次生成不再从它下载图片";
            return none;
        }
        PictureDownload download = fetchPictureBytes(address, bodyLimit, bound);
        if (download.timedOut) {
            slow->timedOut(host, bound);
        }
        return download;
    };
    return network;
}

std::string fileProblemText(int errorNumber)
{
    char buffer[256];
    // The GNU form returns the message, which need not be in the buffer.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return utf8ToGbk(text ? text : "unknown error");
}

// True also when there is no run log; false comes from the guard alone and tells the caller to end
// its work.
bool WorkerContext::log(std::string_view text) const
{
    auto append = [&] {
        if (runLog) {
            runLog->append(text);
        }
    };
    if (!control) {
        append();
        return true;
    }
    return control->guarded(append);
}

bool WorkerContext::proceed() const { return control ? control->checkpoint() : true; }

bool WorkerContext::stopped() const { return control && control->stopped(); }

PushBackStep WorkerContext::afterPushBack(const std::string& why, const HostTrouble& trouble,
                                          ItemRetries& retries) const
{
    // Read before the pause is asked for and before the checkpoint, so that a change found
    // afterwards means the count moved during this call. The retries then start afresh, and those
    // spent before the change do not count against the picture.
    const int pausesBefore = selfPauses ? selfPauses->load() : 0;
    if (trouble.pauseRun && pauseRun) {
        pauseRun(why, trouble.wait);
    }
    if (!proceed()) {
        return PushBackStep::Stop;
    }
    if (selfPauses && selfPauses->load() != pausesBefore) {
        retries = ItemRetries(retriesPerRequest);
    }
    return retries.spend() ? PushBackStep::Again : PushBackStep::GiveUp;
}

std::filesystem::path WorkerContext::diskPath(const std::string& gbkPath) const
{
    // With the folder "out/pic", the path "out/pic/a.jpg" becomes pictureFolderOnDisk plus
    // "/a.jpg". The test for "/" keeps "out/pic2/a.jpg" from matching, and the size test keeps
    // that index in range; the folder's own path goes through fsPath.
    if (!pictureFolderOnDisk.empty() && !pictureFolder.empty() && gbkPath.size() > pictureFolder.size() &&
        gbkPath.compare(0, pictureFolder.size(), pictureFolder) == 0 && gbkPath[pictureFolder.size()] == '/') {
        return std::filesystem::path(pictureFolderOnDisk + gbkToUtf8(gbkPath.substr(pictureFolder.size())));
    }
    return fsPath(gbkPath);
}

namespace {

bool writeWholeFile(const std::filesystem::path& path, std::string_view bytes, std::string* problem,
                    CreatedFiles* created)
{
    const std::string name = path.string();
    // A new file is listed as the run's own; an older one is replaced.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // Listed before any byte is written. If the write then fails, the entry names a missing
        // file, which removeAll tolerates. A replaced file is not listed, so removeAll leaves it.
        if (created) {
            created->addFile(path);
        }
    } else if (errno == EEXIST) {
        // A file that shares its bytes with other names (a picture taken
        // from an earlier run's folder) is replaced by one of its own, so
        // that those names keep their bytes.
        struct stat existing {};
        if (::lstat(name.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) && existing.st_nlink > 1) {
            ::unlink(name.c_str());
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        } else {
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
    }
    if (fd < 0) {
        if (problem) {
            *problem = fileProblemText(errno);
        }
        return false;
    }
    // One write may take fewer bytes than asked: if 4096 of 10000 are taken, the next call starts
    // at offset 4096 with 5904 left. An interrupted call is repeated from the same offset.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (problem) {
                *problem = fileProblemText(errno);
            }
            ::close(fd);
            ::unlink(name.c_str());  // no part of a file is left behind
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so success is not claimed before
    // this.
    if (::close(fd) != 0) {
        if (problem) {
            *problem = fileProblemText(errno);
        }
        ::unlink(name.c_str());
        return false;
    }
    return true;
}

bool makeWholeFolder(const std::filesystem::path& folder, std::string* problem, CreatedFiles* created)
{
    std::error_code made;
    // Makes one level, so the parent must exist. It returns false for a folder already there,
    // which is therefore not listed as the run's own.
    if (std::filesystem::create_directory(folder, made) && created) {
        created->addFolder(folder);
    }
    std::error_code checked;
    // This check decides, not the creation: a folder that another worker made first is as good.
    if (std::filesystem::is_directory(folder, checked)) {
        return true;
    }
    if (problem) {
        // The creation's error explains more than the check's; ENOTDIR serves when neither call
        // reported one.
        const std::error_code& ec = made ? made : checked;
        *problem = fileProblemText(ec ? ec.value() : ENOTDIR);
    }
    return false;
}

}  // namespace

void CreatedFiles::addFile(std::filesystem::path path)
{
    std::lock_guard lock(mutex_);
    files_.push_back(std::move(path));
}

void CreatedFiles::addFolder(std::filesystem::path path)
{
    std::lock_guard lock(mutex_);
    folders_.push_back(std::move(path));
}

// Files go before folders, and folders in reverse order of creation, so that "a/b" is gone before
// "a" is tried. Errors are ignored and the lists emptied, so a second call does nothing.
void CreatedFiles::removeAll()
{
    std::lock_guard lock(mutex_);
    std::error_code ec;
    for (const std::filesystem::path& file : files_) {
        std::filesystem::remove(file, ec);
    }
    // A folder that holds something else as well stays (remove fails).
    for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
        std::filesystem::remove(*folder, ec);
    }
    files_.clear();
    folders_.clear();
}

// Leaves everything on disk; a later removeAll touches just what was added after this call.
void CreatedFiles::forget()
{
    std::lock_guard lock(mutex_);
    files_.clear();
    folders_.clear();
}

// When the guard does not run the write, the result is false and `problem` is left untouched, so
// callers check stopped() before they report a failure.
bool WorkerContext::writeFile(const std::string& path, std::string_view bytes, std::string* problem) const
{
    bool written = false;
    auto write = [&] {
        const std::filesystem::path file = diskPath(path);
        written = writeWholeFile(file, bytes, problem, created);
        // Replaced files are included here, unlike in `created`.
        if (written && itemFiles) {
            itemFiles->push_back(file);
        }
    };
    if (!control) {
        write();
    } else {
        control->guarded(write);
    }
    return written;
}

bool WorkerContext::placeCachedPicture(const std::string& address, const std::string& path) const
{
    if (!pictureCache || address.empty()) {
        return false;
    }
    const StoreResult<std::optional<CachedPicture>> found = pictureCache->find(address);
    // A failed lookup and an address the cache does not hold come out the same: false, and nothing
    // is placed.
    if (!found || !found.value) {
        return false;
    }
    const std::filesystem::path file = diskPath(path);
    bool placed = false;
    auto place = [&] {
        placed = PictureCache::place(*found.value, file).ok();
        if (placed && created) {
            created->addFile(file);
        }
    };
    if (!control) {
        place();
    } else {
        control->guarded(place);
    }
    if (placed && itemFiles) {
        itemFiles->push_back(file);
    }
    return placed;
}

// On a hit `bytes` receives the picture's content, which the caller can examine before placing it.
// A store error counts as a miss.
std::optional<CachedPicture> WorkerContext::cachedPicture(const std::string& address, std::string& bytes) const
{
    if (!pictureCache || address.empty()) {
        return std::nullopt;
    }
    StoreResult<std::optional<CachedPicture>> found = pictureCache->find(address, &bytes);
    if (!found) {
        return std::nullopt;
    }
    return std::move(found.value);
}

namespace {

// Whether the file holds exactly `bytes`.
bool holdsBytes(const std::filesystem::path& file, std::string_view bytes)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    // Comparing the size first spares reading a file that cannot match, and a name that is not a
    // regular file never matches.
    bool same =
        ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == bytes.size();
    std::string read(same ? bytes.size() : 0, '\0');
    std::size_t done = 0;
    while (same && done < read.size()) {
        const ssize_t n = ::read(fd, read.data() + done, read.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes here means the file became shorter after its size was taken.
        if (n <= 0) {
            same = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return same && read == bytes;
}

}  // namespace

bool WorkerContext::placeCachedPicture(const CachedPicture& picture, std::string_view bytes,
                                       const std::string& path) const
{
    const std::filesystem::path file = diskPath(path);
    bool placed = false;
    auto place = [&] {
        struct stat existing {};
        // A failed lstat is taken as a free name. A file already holding these bytes is kept and
        // not listed in `created`; anything else under the name goes to writeWholeFile.
        if (::lstat(file.c_str(), &existing) != 0) {
            placed = PictureCache::place(picture, file).ok();
            if (placed && created) {
                created->addFile(file);
            }
        } else if (S_ISREG(existing.st_mode) && holdsBytes(file, bytes)) {
            placed = true;  // an earlier picture of the same address
        } else {
            placed = writeWholeFile(file, bytes, nullptr, created);
        }
    };
    if (!control) {
        place();
    } else {
        control->guarded(place);
    }
    if (placed && itemFiles) {
        itemFiles->push_back(file);
    }
    return placed;
}

// The file at `path` should be completely written by now; the description pictures call this after
// writeFile has succeeded.
void WorkerContext::rememberPicture(const std::string& address, const std::string& path, std::string_view bytes) const
{
    if (pictureCache && !address.empty()) {
        // A picture not remembered is only fetched again next time.
        (void)pictureCache->remember(address, diskPath(path), bytes);
    }
}

// False with `problem` unchanged when the guard does not run the step, as in writeFile.
bool WorkerContext::makeFolder(const std::string& path, std::string* problem) const
{
    bool made = false;
    auto make = [&] { made = makeWholeFolder(diskPath(path), problem, created); };
    if (!control) {
        make();
    } else {
        control->guarded(make);
    }
    return made;
}

}  // namespace kestrelo
