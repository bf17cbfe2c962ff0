// Argument and output helpers shared by the kestrelo-cli commands.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelo::cli {

// Reads "--name VALUE" or "--name=VALUE" at args[i] and advances i past
// what it took. False when args[i] is not that option; `missing` is set
// when the option stands last without its value.
bool takeOption(const std::vector<std::string>& args, std::size_t& i, std::string_view name, std::string& value,
                bool& missing);

// A run-log line (GBK, CR LF at its end) as standard output shows it:
// UTF-8 with a single LF.
std::string consoleLine(std::string_view gbkLine);

// A message (GBK) on standard error as UTF-8, one line.
void printError(const std::string& gbkText);

// The home folder for `--home DIR` (empty when not given), by the rules of
// resolveHomeFolder. When none could be made, prints why to standard error
// and returns false.
bool resolveHome(const std::string& homeOption, const char* argv0, std::filesystem::path& home);

// Prints "kestrelo-cli: problem" (when there is one) and the usage text to
// standard error; returns the usage exit status.
int printUsage(const char* usageText, const std::string& problem);

}  // namespace kestrelo::cli
