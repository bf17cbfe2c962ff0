#include "common/scratch_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace kestrelo::test {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(std::string_view name)
{
    std::error_code ec;
    const fs::path temporary = fs::temp_directory_path(ec);
    if (ec) {
        throw std::system_error(ec, "no temporary folder");
    }
    std::string pattern = (temporary / ("kestrelo-" + std::string(name) + "-XXXXXX")).string();
    std::vector<char> bytes(pattern.begin(), pattern.end());
    bytes.push_back('\0');
    if (::mkdtemp(bytes.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot make a scratch folder from " + pattern);
    }
    path_ = bytes.data();
    // mkdtemp makes it for its owner only; a test may run a child as
    // another user over it.
    ::chmod(path_.c_str(), 0755);
}

ScratchFolder::~ScratchFolder()
{
    // A folder a test made read-only, or one it may not search, must not
    // keep its entries from going.
    std::error_code ec;
    ::chmod(path_.c_str(), 0755);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code entry;
        if (!it->is_symlink(entry) && it->is_directory(entry)) {
            ::chmod(it->path().c_str(), 0755);  // before the iterator goes into it
        }
    }
    fs::remove_all(path_, ec);
}

}  // namespace kestrelo::test
