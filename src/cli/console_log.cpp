/*
 * Sends log lines to the log file and standard output while keeping a progress line on standard
 * error out of their way. One mutex guards the shared flags and streams, as lines may come from
 * any thread. Either output can fail without stopping the other; a log file failure is remembered
 * for a report at the end.
 */
#include "cli/console_log.h"

#include <cerrno>

#include "cli/arguments.h"
#include "support/gbk.h"
#include "support/system_reason.h"

namespace kestrelo::cli {

bool ConsoleLog::openLogFile(const std::filesystem::path& file)
{
    logFile_.open(file, std::ios::binary | std::ios::trunc);
    if (!logFile_) {
        printError("无法写入日志文件 " + utf8ToGbk(file.string()) + "：" + systemReasonText(errno));
        return false;
    }
    return true;
}

void ConsoleLog::line(const std::string& gbkLine)
{
    std::lock_guard lock(mutex_);
    if (logFile_.is_open() && logFile_) {
        // Cleared so that an older error is not recorded as this write's reason. A failed stream
        // is not written again, so the first reason stays; if it is 0, the report uses EIO.
        errno = 0;
        logFile_.write(gbkLine.data(), static_cast<std::streamsize>(gbkLine.size()));
        logFile_.flush();
        if (!logFile_) {
            logError_ = errno;
        }
    }
    clearProgressLocked();
    if (!stdoutOpen_) {
        return;
    }
    // A reader that has gone away (generate | head) ends the printing, not
    // the command.
    const std::string text = consoleLine(gbkLine);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        stdoutOpen_ = false;
    }
}

void ConsoleLog::progress(const std::string& text)
{
    if (!showsProgress_) {
        return;
    }
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    progressShown_ = true;
}

void ConsoleLog::endProgress()
{
    std::lock_guard lock(mutex_);
    clearProgressLocked();
}

void ConsoleLog::reportLogFileFailure(const std::filesystem::path& file)
{
    int error = 0;
    {
        std::lock_guard lock(mutex_);
        if (!logFile_.is_open() || logFile_) {
            return;
        }
        error = logError_ != 0 ? logError_ : EIO;
    }
    printError("无法写入日志文件 " + utf8ToGbk(file.string()) + "：" + systemReasonText(error));
}

// The caller must hold mutex_; locking it again here would deadlock.
void ConsoleLog::clearProgressLocked()
{
    if (progressShown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        progressShown_ = false;
    }
}

}  // namespace kestrelo::cli
