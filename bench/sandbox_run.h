// What the run benchmarks share: a sandbox on loopback, an item list, a log,
// gateway credentials and the settings of a 5.X run that downloads every
// picture into a temporary folder, removed with the fixture.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "config/credential_ring.h"
#include "config/settings.h"
#include "list/item_list.h"
#include "log/run_log.h"
#include "package/generation_run.h"
#include "sandbox/sandbox.h"
#include "support/gbk.h"
#include "support/profile_file.h"

namespace kestrelo::bench {

struct SandboxRun {
    sandbox::Sandbox box;
    ItemList list;
    RunLog log;
    CredentialRing ring;
    GenerationSettings settings;
    RunSetup setup;
    std::filesystem::path dir;

    // Starts the sandbox and prepares a run with its first `credentials`
    // gateway credentials, the package in a fresh folder named after `name`.
    bool start(const sandbox::SandboxOptions& options, const std::string& name, int credentials)
    {
        if (!box.start(options)) {
            return false;
        }
        ProfileFile profile;
        profile.parse(box.serviceSection());
        setup.service = readServiceConfig(profile);
        std::vector<ApiCredential> keys;
        for (int i = 0; i < credentials; ++i) {
            const sandbox::SandboxCredential credential = box.credential(sandbox::ServiceRoute::Gateway, i);
            keys.push_back({credential.key, credential.secret});
        }
        ring = CredentialRing(std::move(keys));
        dir = std::filesystem::temp_directory_path() / ("kestrelo-bench-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        setup.packagePath = (dir / "pack.csv").string();
        setup.pictureFolder = (dir / "pack").string();
        setup.fixed.layout = PackageFormat::Layout5X;
        setup.fixed.descPictureMode = DescPictureMode::All;
        setup.fixed.pictureFailureMode = PictureFailureMode::Keep;
        setup.live = &settings;
        return true;
    }

    // The list holds the sandbox's first `items` items, nothing else.
    void listItems(int items)
    {
        list.deleteAll();
        for (int i = 0; i < items; ++i) {
            const sandbox::ItemInfo& item = box.items().at(static_cast<std::size_t>(i));
            list.appendRow(item.title, item.price, box.itemAddress(item.id), item.id);
        }
    }

    ~SandboxRun()
    {
        box.stop();
        std::filesystem::remove_all(dir);
    }
};

}  // namespace kestrelo::bench
