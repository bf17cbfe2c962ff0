// A small file system for tests of a full disk: a tmpfs of a few pages
// mounted on a folder, filled up to a given number of free bytes.
//
// Mounting needs the right to do so (root with CAP_SYS_ADMIN). The mount is
// made in a mount namespace of the calling thread's own where one can be
// made, so that it goes away with the test process even when the test is
// killed; the calling thread and the processes it starts see it. When no
// tmpfs can be mounted, mounted() is false and why() says why.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kestrelo::test {

class SmallFilesystem {
public:
    SmallFilesystem(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder)
    {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        if (ec) {
            why_ = "cannot make " + folder_.string() + ": " + ec.message();
            return;
        }
        // A namespace of our own keeps the mount from the rest of the
        // machine; without one the mount is made where we are.
        if (::unshare(CLONE_NEWNS) == 0) {
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallFilesystem()
    {
        if (mounted_) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

    // Bytes a file may still take.
    std::size_t freeBytes() const
    {
        struct statvfs info {};
        if (::statvfs(folder_.c_str(), &info) != 0) {
            return 0;
        }
        return static_cast<std::size_t>(info.f_bavail) * info.f_frsize;
    }

    // Writes the file `filler` in the folder so that `leave` bytes (whole
    // pages) stay free. False when that did not work out exactly.
    bool fill(std::size_t leave)
    {
        const std::size_t available = freeBytes();
        if (available < leave) {
            return false;
        }
        {
            std::ofstream out(folder_ / "filler", std::ios::binary);
            const std::string block(available - leave, 'f');
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            if (!out.flush()) {
                return false;
            }
        }
        return freeBytes() == leave;
    }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace kestrelo::test
