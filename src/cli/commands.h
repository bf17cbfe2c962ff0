// The commands of kestrelo-cli.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "package/item_record.h"

namespace kestrelo {
class Session;
}

namespace kestrelo::cli {

// Exit statuses.
inline constexpr int kExitDone = 0;        // done: the package with every item, the rows added, the workbook
inline constexpr int kExitNothing = 1;     // nothing written
inline constexpr int kExitUsage = 2;       // wrong usage
inline constexpr int kExitSomeFailed = 3;  // written, some items failed
inline constexpr int kExitListKept = 4;    // written, the list file not updated

struct GenerateOptions {
    std::filesystem::path home;
    std::optional<std::filesystem::path> list;  // default home/list.txt
    std::optional<std::string> out;             // as typed (UTF-8); default: the default save path
    std::optional<PackageFormat> layout;        // overrides the saved layout and the 4.X radio state
    std::optional<std::filesystem::path> logFile;
    bool fresh = false;    // an unfinished run of this list and package is discarded, not continued
    bool noCache = false;  // every picture is fetched, none taken from an earlier run's files
    // When a host keeps refusing and the run pauses itself: stop and write
    // what is finished, instead of waiting for the host and continuing.
    bool stopOnBlock = false;
};

struct GenerateResult {
    int exitStatus = kExitNothing;
    std::string packagePath;    // UTF-8, when a run started
    std::string pictureFolder;  // UTF-8, when a run started
};

// The home's credential ring into the session; false, having said why on
// standard error, when it holds no credential.
bool loadCredentials(Session& session);

// A generation run over the list file. The log goes to standard output as
// UTF-8; messages and the progress line to standard error.
GenerateResult runGenerate(const GenerateOptions& options);

// Starts the sandbox, prepares a fresh home pointing at it, lists one
// shop's items and runs generate.
int runDemo();

// Ctrl-C: the first one calls the handler with 1, the second with 2, and so
// on. Without a handler the process ends with status 130. Call
// blockInterrupts() first thing in main, before any thread starts.
void blockInterrupts();
void setInterruptHandler(std::function<void(int count)> handler);
void startInterruptWatch();
void stopInterruptWatch();

}  // namespace kestrelo::cli
