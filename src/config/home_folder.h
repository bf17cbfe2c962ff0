// The home folder: where the program keeps its files, and the rules that
// find it.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace kestrelo {

// The folder the program keeps its files in (options/, the list, packages).
// The first rule that applies decides:
//   1. `--home DIR` when given;
//   2. the environment variable KESTRELO_HOME when set and not empty;
//   3. the executable's folder when it is writable and holds "options/"
//      (a build tree or an unpacked copy set up by the user);
//   4. $XDG_DATA_HOME/kestrelo, or ~/.local/share/kestrelo when
//      XDG_DATA_HOME is unset or not an absolute path. This folder and its
//      "options/" are created (mode 0700, as are missing parents) when
//      missing, and it must be writable.
// Homes named by rules 1 and 2 are taken as given: nothing is created or
// checked, so a read-only home still serves commands that only read.
enum class HomeSource { Option, Environment, ExecutableFolder, DataFolder };

struct HomeFolderInputs {
    std::string homeOption;                  // --home DIR; empty when not given
    std::string homeVariable;                // KESTRELO_HOME
    std::filesystem::path executableFolder;  // empty when unknown
    std::string dataHomeVariable;            // XDG_DATA_HOME
    std::filesystem::path userHome;          // $HOME, else the password database's entry
};

struct HomeFolder {
    std::filesystem::path path;  // absolute
    HomeSource source = HomeSource::Option;
    // Set when no usable home could be made; `reason` (GBK) then says what
    // failed, with which folder, and how to name another home.
    std::error_code error;
    std::string reason;

    bool ok() const { return !error; }
};

// The inputs as this process has them: its environment and /proc/self/exe
// (argv0's folder when that cannot be read).
HomeFolderInputs homeFolderInputs(const std::string& homeOption, const char* argv0);

// Applies the rules above. Never throws; a failure is reported in the result.
HomeFolder resolveHomeFolder(const HomeFolderInputs& inputs);
inline HomeFolder resolveHomeFolder(const std::string& homeOption, const char* argv0)
{
    return resolveHomeFolder(homeFolderInputs(homeOption, argv0));
}

}  // namespace kestrelo
