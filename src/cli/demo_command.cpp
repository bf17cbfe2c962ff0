// The demo: the sandbox on loopback, a fresh home pointing at it, one
// shop's items in the list, a generation run.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/intake_commands.h"
#include "intake/intake_types.h"
#include "sandbox/sandbox.h"

namespace kestrelo::cli {

namespace {

namespace fs = std::filesystem;

bool writeFile(const fs::path& path, const std::string& bytes, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ::close(fd) == 0 && ok;
    return ok;
}

void say(const std::string& utf8)
{
    std::fputs(utf8.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int runDemo()
{
    sandbox::Sandbox server;
    if (!server.start()) {
        std::fputs("kestrelo-cli demo: the sandbox could not open a loopback port\n", stderr);
        return kExitNothing;
    }
    char pattern[] = "/tmp/kestrelo-demo-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) {
        std::fputs("kestrelo-cli demo: no temporary folder could be made\n", stderr);
        return kExitNothing;
    }
    const fs::path home = made;
    std::error_code ec;
    fs::create_directories(home / "options", ec);

    // Settings: the sandbox's service section; everything else as on a
    // first start (description pictures on, retry then delete, 5.X).
    std::string settings = server.serviceSection();
    if (!writeFile(home / "options" / "options.ini", settings, 0644)) {
        std::fputs("kestrelo-cli demo: the settings could not be written\n", stderr);
        return kExitNothing;
    }
    std::string credentials = "# sandbox credentials\n";
    for (const sandbox::SandboxCredential& credential : server.credentials()) {
        credentials += credential.key + " " + credential.secret + "\n";
    }
    if (!writeFile(home / "options" / "credentials", credentials, 0600)) {
        std::fputs("kestrelo-cli demo: the credentials could not be written\n", stderr);
        return kExitNothing;
    }

    say("Sandbox on http://" + server.host() + "/, home " + home.string() + "\n");

    // The first shop's items, collected as "collect --shop" collects them.
    const sandbox::ShopInfo& shop = server.shops().front();
    say("Collecting the shop at " + shop.address() + "\n\n");
    CollectOptions collect;
    collect.home = home;
    collect.kind = AddressKind::Shop;
    collect.address = shop.address();
    const CollectResult collected = runCollect(collect);
    if (collected.exitStatus != kExitPackaged || collected.rowsAdded == 0) {
        std::fputs("kestrelo-cli demo: the shop crawl listed no items\n", stderr);
        return kExitNothing;
    }
    say("\nListed " + std::to_string(collected.rowsAdded) + " items of the shop in " + (home / "list.txt").string() +
        "\n\n");

    GenerateOptions options;
    options.home = home;
    const GenerateResult result = runGenerate(options);
    server.stop();

    say("\n");
    if (result.exitStatus == kExitPackaged || result.exitStatus == kExitSomeFailed) {
        say("Package:  " + result.packagePath + "\n");
        say("Pictures: " + result.pictureFolder + "/\n");
        say("List:     " + (home / "list.txt").string() + " (the packaged rows are gone from it)\n");
    } else {
        say("No package was written.\n");
    }
    return result.exitStatus;
}

}  // namespace kestrelo::cli
