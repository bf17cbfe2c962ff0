// A fresh home folder wired to a running sandbox: options/options.ini with
// the sandbox's [SERVICE] section and options/credentials (mode 0600) with
// its demo credentials. Used by the demos of both front ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrelo::sandbox {

class Sandbox;

struct DemoHome {
    bool ok = false;
    std::filesystem::path home;
    std::string error;  // why it could not be prepared (English, for standard error)
    // Addresses to paste: a shop, one of its categories, one item.
    std::vector<std::string> sampleAddresses;
};

// Makes a new folder under the system's temporary folder.
DemoHome prepareDemoHome(const Sandbox& server);

}  // namespace kestrelo::sandbox
