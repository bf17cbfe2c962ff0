// What one generation worker hands to the steps of an item: its numbers,
// the run's settings and paths, the log and file writes that a stop
// silences, and the network calls the steps make.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "net/picture_fetch.h"
#include "net/service_config.h"

namespace kestrelo {

class PictureCache;
struct CachedPicture;

class RunControl;
class RunLog;

// The network calls of the picture steps. The run fills them with the real
// transports; a test may put its own in their place.
struct PictureNetwork {
    // A description picture by its matched address (without "http://").
    std::function<PictureFetchResult(std::string_view matchedAddress)> fetchPicture;
    // A main or sale-property picture by its full address: the reply's body
    // and status, or why none came.
    std::function<PictureDownload(const std::string& address)> fetchBytes;
};

// The real transports: fetchPicture and fetchPictureBytes, with the given
// bound on every request (seconds; 0 means the default 90); a picture
// longer than `bodyLimit` bytes fails. A picture host whose requests have
// run out of time twice fails every later request of this network at once
// (a main or sale-property picture with that as its failure); `say` (when
// given) gets one line (GBK, no line break) when that begins.
PictureNetwork realPictureNetwork(int requestTimeoutSeconds = 0, std::size_t bodyLimit = kPictureBodyLimit,
                                  std::function<void(const std::string&)> say = {});

// The files and folders a run has created, so that a run given up leaves
// nothing of its own behind. Files that were there before are not listed.
class CreatedFiles {
public:
    // Paths as the file system names them.
    void addFile(std::filesystem::path path);
    void addFolder(std::filesystem::path path);
    // Removes the listed files, then the listed folders that are empty
    // (newest first), and forgets them all.
    void removeAll();
    void forget();

private:
    std::mutex mutex_;
    std::vector<std::filesystem::path> files_;
    std::vector<std::filesystem::path> folders_;
};

// What a step does after a host pushed back on one of its requests.
enum class PushBackStep {
    Again,   // ask again: the host's pacing waits out its back-off first
    GiveUp,  // the retries are spent: the request failed
    Stop,    // the run was stopped
};

class WorkerContext {
public:
    int workerNo = 0;
    int itemNo = 0;
    int total = 0;
    // Fixed options of the run (layout, description picture modes).
    FixedSettings fixed;
    // The page's options, read when used; never null while a step runs.
    const LiveSettings* live = nullptr;
    // The package's picture folder: a GBK path with "/" separators,
    // absolute, as references and log lines show it.
    std::string pictureFolder;
    // The same folder by the file system's own name (its bytes); empty:
    // pictureFolder converted from GBK.
    std::string pictureFolderOnDisk;
    PictureNetwork network;

    RunLog* runLog = nullptr;         // null: lines go nowhere
    RunControl* control = nullptr;    // null: never paused or stopped
    CreatedFiles* created = nullptr;  // null: what is made is not listed
    // The files the current item wrote, in order (the file system's
    // names); null: not listed.
    std::vector<std::filesystem::path>* itemFiles = nullptr;
    // Pictures fetched before (in any run of the home); null: every
    // picture is fetched.
    PictureCache* pictureCache = nullptr;
    // The run pausing itself because a host keeps pushing back: logs why
    // and tells the front end (`backoff`: how long the host asked to be
    // left alone). Null: the run never pauses itself.
    std::function<void(const std::string& why, std::chrono::milliseconds backoff)> pauseRun;
    // How often the run has paused itself so far; null: never.
    const std::atomic<int>* selfPauses = nullptr;
    // The retries a request may spend on a host that pushes back.
    int retriesPerRequest = 0;

    // Appends timeStampText + text + CR LF unless the run was stopped.
    // Returns false when the run was stopped.
    bool log(std::string_view text) const;
    // Waits while the run is paused; false once it is stopped. Steps call it
    // between downloads.
    bool proceed() const;
    // Creates or replaces the file (GBK path, see diskPath) with the bytes
    // unless the run was stopped. On a failure to write (a full disk, a path
    // too long) the file is removed, so that no part of it stays, and
    // `problem` (when not null) receives the reason as GBK text. Returns
    // whether the file was written.
    bool writeFile(const std::string& path, std::string_view bytes, std::string* problem = nullptr) const;
    // Creates the folder (and its parents) unless the run was stopped or it
    // exists. Returns whether it exists afterwards; `problem` as above.
    bool makeFolder(const std::string& path, std::string* problem = nullptr) const;
    // Puts the picture fetched before from `address` at `path` (GBK, see
    // diskPath), which does not exist yet, as a file written by the run.
    // False when there is no such picture (none remembered, its file
    // changed or gone) or it cannot be placed: the picture is to be
    // fetched.
    bool placeCachedPicture(const std::string& address, const std::string& path) const;
    // The picture fetched before from `address` (its full address) when the
    // cache holds it with the bytes it was remembered with: its file, and
    // its bytes in `bytes`. Nothing without a cache or such a picture.
    std::optional<CachedPicture> cachedPicture(const std::string& address, std::string& bytes) const;
    // Puts a picture of the cache (its bytes `bytes`) at `path` (GBK): a
    // link or copy where no file is yet, the file as it is where it already
    // holds those bytes, else written over as writeFile does. Whether the
    // file holds the picture afterwards; a stop leaves it unplaced.
    bool placeCachedPicture(const CachedPicture& picture, std::string_view bytes, const std::string& path) const;
    // Remembers that the picture of `address` was written to `path`.
    void rememberPicture(const std::string& address, const std::string& path, std::string_view bytes) const;
    bool stopped() const;
    // After a host pushed back on a request (`why`, GBK; `trouble`: what it
    // did to the host): pauses the run when the host's back-offs in a row
    // reached the bound, waits while the run is paused, and takes one of
    // `retries` (all given back when the run paused itself meanwhile).
    PushBackStep afterPushBack(const std::string& why, const HostTrouble& trouble, ItemRetries& retries) const;
    // The file-system name of a GBK path: one under pictureFolder is the
    // folder's own name followed by the rest converted (names made from
    // titles are GBK); any other is converted whole.
    std::filesystem::path diskPath(const std::string& gbkPath) const;
};

// Why a file system operation failed, as GBK text for a log line.
std::string fileProblemText(int errorNumber);

}  // namespace kestrelo
