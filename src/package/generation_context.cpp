#include "package/generation_context.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/package_path.h"
#include "app/run_log.h"
#include "net/wininet_requester.h"
#include "package/generation_control.h"
#include "support/gbk.h"

namespace kestrelo {

PictureNetwork realPictureNetwork(int requestTimeoutSeconds, std::size_t bodyLimit)
{
    PictureNetwork network;
    network.fetchPicture = [bodyLimit](std::string_view matched) { return fetchPicture(matched, bodyLimit); };
    network.fetchBytes = [requestTimeoutSeconds, bodyLimit](const std::string& address) {
        WinInetRequest request;
        request.url = address;
        request.timeoutSeconds = requestTimeoutSeconds;
        request.maxBodyBytes = bodyLimit;
        return WinInetRequester::request(request);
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

namespace {

bool writeWholeFile(const std::string& path, std::string_view bytes, std::string* problem)
{
    const std::string name = fsPath(path).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (problem) {
            *problem = fileProblemText(errno);
        }
        return false;
    }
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
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        if (problem) {
            *problem = fileProblemText(errno);
        }
        return false;
    }
    return true;
}

bool makeWholeFolder(const std::string& path, std::string* problem)
{
    std::error_code made;
    const std::filesystem::path folder = fsPath(path);
    std::filesystem::create_directory(folder, made);
    std::error_code checked;
    if (std::filesystem::is_directory(folder, checked)) {
        return true;
    }
    if (problem) {
        const std::error_code& ec = made ? made : checked;
        *problem = fileProblemText(ec ? ec.value() : ENOTDIR);
    }
    return false;
}

}  // namespace

bool WorkerContext::writeFile(const std::string& path, std::string_view bytes, std::string* problem) const
{
    bool written = false;
    auto write = [&] { written = writeWholeFile(path, bytes, problem); };
    if (!control) {
        write();
    } else {
        control->guarded(write);
    }
    return written;
}

bool WorkerContext::makeFolder(const std::string& path, std::string* problem) const
{
    bool made = false;
    auto make = [&] { made = makeWholeFolder(path, problem); };
    if (!control) {
        make();
    } else {
        control->guarded(make);
    }
    return made;
}

}  // namespace kestrelo
