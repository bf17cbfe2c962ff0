// The log of a command as it goes: each line on standard output (UTF-8,
// one a line) and in the log file (as the pane holds it); for generate, a
// progress line on standard error that the log lines write over.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace kestrelo::cli {

class ConsoleLog {
public:
    explicit ConsoleLog(bool showsProgress = false) : showsProgress_(showsProgress) {}

    // False, having said why on standard error, when `file` cannot be
    // written.
    bool openLogFile(const std::filesystem::path& file);
    // One run-log line (GBK); from any thread.
    void line(const std::string& gbkLine);
    // Replaces the progress line (when shown) by `text`.
    void progress(const std::string& text);
    void endProgress();
    // Says on standard error when a write to the log file failed, naming
    // the file and the reason.
    void reportLogFileFailure(const std::filesystem::path& file);

private:
    void clearProgressLocked();

    std::mutex mutex_;
    bool showsProgress_;
    bool progressShown_ = false;
    bool stdoutOpen_ = true;
    int logError_ = 0;  // errno at the first failed write
    std::ofstream logFile_;
};

}  // namespace kestrelo::cli
