// The demo: the sandbox on loopback, a fresh home pointing at it, one
// shop's items in the list, a generation run.
#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/commands.h"
#include "cli/intake_commands.h"
#include "intake/intake_types.h"
#include "sandbox/demo_home.h"
#include "sandbox/sandbox.h"

namespace kestrelo::cli {

namespace {

namespace fs = std::filesystem;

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
    // Settings: the sandbox's service section; everything else as on a
    // first start (description pictures on, retry then delete, 5.X).
    const sandbox::DemoHome demo = sandbox::prepareDemoHome(server);
    if (!demo.ok) {
        std::fputs(("kestrelo-cli demo: " + demo.error + "\n").c_str(), stderr);
        return kExitNothing;
    }
    const fs::path home = demo.home;

    say("Sandbox on http://" + server.host() + "/, home " + home.string() + "\n");

    // The first shop's items, collected as "collect --shop" collects them.
    const sandbox::ShopInfo& shop = server.shops().front();
    say("Collecting the shop at " + shop.address() + "\n\n");
    CollectOptions collect;
    collect.home = home;
    collect.kind = AddressKind::Shop;
    collect.address = shop.address();
    const CollectResult collected = runCollect(collect);
    if (collected.exitStatus != kExitDone || collected.rowsAdded == 0) {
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
    if (result.exitStatus == kExitDone || result.exitStatus == kExitSomeFailed || result.exitStatus == kExitListKept) {
        say("Package:  " + result.packagePath + "\n");
        say("Pictures: " + result.pictureFolder + "/\n");
        say("List:     " + (home / "list.txt").string() + " (the packaged rows are gone from it)\n");
    } else {
        say("No package was written.\n");
    }
    return result.exitStatus;
}

}  // namespace kestrelo::cli
