// A folder of a test's own: made under the system's temporary folder with a
// name no other folder has ("kestrelo-<name>-" and six random characters),
// readable by everyone as folders made with the usual umask are, and removed
// with everything in it when the object goes, including folders a test
// left without write or search permission.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrelo::test {

class ScratchFolder {
public:
    // Throws std::system_error when the folder cannot be made, so that the
    // test fails with the reason before it starts.
    explicit ScratchFolder(std::string_view name);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

}  // namespace kestrelo::test
