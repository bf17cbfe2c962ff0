// Runs kestrelo-cli as a child process for the command-line tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrelo::test {

struct CliResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // UTF-8
    std::string err;
};

// Runs the built executable with `args`, its standard output and error going
// to files in `dir`. `whileRunning` gets the process id and the path of its
// standard output while it runs.
CliResult runCli(const std::filesystem::path& dir, const std::vector<std::string>& args,
                 const std::function<void(pid_t, const std::filesystem::path&)>& whileRunning = {});

}  // namespace kestrelo::test
