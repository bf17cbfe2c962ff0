/*
 * Builds a new home folder from a running sandbox: one settings file, one credentials file and a
 * few addresses to try. prepareDemoHome() goes step by step and returns at the first failure with
 * ok still false and error set, so ok must be checked before the rest is used. The sandbox has to
 * be started first, since its ports go into the settings.
 */
#include "sandbox/demo_home.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "sandbox/sandbox.h"

namespace kestrelo::sandbox {

namespace {

bool writeFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    // A short write counts as a failure, and the file is closed either way; close() can itself
    // report a late write error.
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ::close(fd) == 0 && ok;
    return ok;
}

}  // namespace

DemoHome prepareDemoHome(const Sandbox& server)
{
    DemoHome demo;
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "kestrelo-demo-XXXXXX").string();
    // mkdtemp() replaces the XXXXXX in place, so pattern holds the real path only after this call.
    if (ec || !::mkdtemp(pattern.data())) {
        demo.error = "no temporary folder could be made";
        return demo;
    }
    demo.home = pattern;
    std::filesystem::create_directories(demo.home / "options", ec);
    if (ec || !writeFile(demo.home / "options" / "options.ini", server.serviceSection(), 0644)) {
        demo.error = "the settings could not be written";
        return demo;
    }
    std::string credentials = "# sandbox credentials\n";
    for (const SandboxCredential& credential : server.credentials()) {
        credentials += credential.key + " " + credential.secret + "\n";
    }
    if (!writeFile(demo.home / "options" / "credentials", credentials, 0600)) {
        demo.error = "the credentials could not be written";
        return demo;
    }
    if (!server.shops().empty()) {
        const ShopInfo& shop = server.shops().front();
        demo.sampleAddresses.push_back(shop.address());
        if (!shop.categories.empty()) {
            demo.sampleAddresses.push_back(shop.categories.front().scidAddress);
        }
        if (!shop.itemIds.empty()) {
            demo.sampleAddresses.push_back(server.itemAddress(shop.itemIds.front()));
        }
    }
    demo.ok = true;
    return demo;
}

}  // namespace kestrelo::sandbox
