// What one generation worker hands to the steps of an item: its numbers,
// the run's settings and paths, the log and file writes that a stop
// silences, and the network calls the steps make.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "net/picture_fetch.h"
#include "net/service_config.h"

namespace kestrelo {

class RunControl;
class RunLog;

// The network calls of the picture steps. The run fills them with the real
// transports; a test may put its own in their place.
struct PictureNetwork {
    // A description picture by its matched address (without "http://").
    std::function<PictureFetchResult(std::string_view matchedAddress)> fetchPicture;
    // A main or sale-property picture by its full address; empty on failure.
    std::function<std::string(const std::string& address)> fetchBytes;
};

// The real transports: fetchPicture and fetchPictureBytes, with the given
// bound on every request (seconds; 0 means the default 90); a picture
// longer than `bodyLimit` bytes fails. A picture host whose requests have
// run out of time twice fails every later request of this network at once;
// `say` (when given) gets one line (GBK, no line break) when that begins.
PictureNetwork realPictureNetwork(int requestTimeoutSeconds = 0, std::size_t bodyLimit = kPictureBodyLimit,
                                  std::function<void(const std::string&)> say = {});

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

    RunLog* runLog = nullptr;       // null: lines go nowhere
    RunControl* control = nullptr;  // null: never paused or stopped

    // Appends timeStampText + text + CR LF unless the run was stopped.
    // Returns false when the run was stopped.
    bool log(std::string_view text) const;
    // Waits while the run is paused; false once it is stopped. Steps call it
    // between downloads.
    bool proceed() const;
    // Creates or replaces the file (GBK path, see diskPath) with the bytes unless the run
    // was stopped. On a failure to write, `problem` (when not null) receives
    // the reason as GBK text. Returns whether the file was written.
    bool writeFile(const std::string& path, std::string_view bytes, std::string* problem = nullptr) const;
    // Creates the folder (and its parents) unless the run was stopped or it
    // exists. Returns whether it exists afterwards; `problem` as above.
    bool makeFolder(const std::string& path, std::string* problem = nullptr) const;
    bool stopped() const;
    // The file-system name of a GBK path: one under pictureFolder is the
    // folder's own name followed by the rest converted (names made from
    // titles are GBK); any other is converted whole.
    std::filesystem::path diskPath(const std::string& gbkPath) const;
};

// Why a file system operation failed, as GBK text for a log line.
std::string fileProblemText(int errorNumber);

}  // namespace kestrelo
