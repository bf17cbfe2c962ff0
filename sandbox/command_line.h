// The options of kestrelo-sandbox, read into the server's options and knobs.
#pragma once

#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace kestrelo::sandbox {

struct SandboxCommandLine {
    SandboxOptions options;
    Knobs knobs;
    bool printConfig = false;
    std::vector<std::string> exhausted;  // keys given with --exhaust
    bool help = false;                   // --help or -h
    bool ok = true;                      // false: an option was wrong or lacked its value
};

// Reads the arguments (without the program name).
SandboxCommandLine readSandboxCommandLine(const std::vector<std::string>& arguments);

// The usage text, ending with a line break.
const char* sandboxUsage();

}  // namespace kestrelo::sandbox
