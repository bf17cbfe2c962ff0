// Where the package goes: the save path, its directory and base name, and
// the picture folder beside it. Paths use "/" and are GBK texts; they are
// converted to the file system's names where files are touched.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace kestrelo {

class PackagePath {
public:
    // Sets the path as typed into the save-path box and recomputes the rest.
    void setPath(std::string path);

    struct ChangeResult {
        bool ok = true;
        std::string message;  // shown in a box titled "提示" when !ok
    };
    // The user chose `path` in the file dialog: ".csv" is appended when the
    // path holds no "." at all; an empty base name is refused with
    // "请检查文件名是否正确！" and the box is emptied (the empty base name
    // stays in effect).
    ChangeResult changeSavePath(std::string path);
    // The user typed into the save-path box: the package path follows the
    // text, the directory and base name keep what start-up or "更改"
    // computed.
    void setTypedPath(std::string path) { path_ = std::move(path); }

    // Why a package could not be written where the path points (the
    // folder is missing, is not a folder or cannot be written; a name or
    // the path is too long for the file system), GBK; empty when nothing
    // is in the way. A message for the user, not a refusal.
    std::string folderProblem() const;

    const std::string& packagePath() const { return path_; }
    // Up to and including the last "/".
    const std::string& directory() const { return directory_; }
    // After the last "/" up to its last "."; empty without a ".".
    const std::string& baseName() const { return baseName_; }
    // directory + base name, no trailing "/".
    std::string pictureFolder() const { return directory_ + baseName_; }

    // home + "/csv" + local seconds since 1970-01-01 08:00:00 + ".csv".
    static std::string defaultSavePath(const std::string& homeDirectory);

private:
    std::string path_;
    std::string directory_;
    std::string baseName_;
};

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
    std::string homeOption;                   // --home DIR; empty when not given
    std::string homeVariable;                 // KESTRELO_HOME
    std::filesystem::path executableFolder;   // empty when unknown
    std::string dataHomeVariable;             // XDG_DATA_HOME
    std::filesystem::path userHome;           // $HOME, else the password database's entry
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

// A GBK path text as a file-system path (names on disk are UTF-8).
std::filesystem::path fsPath(const std::string& gbkPath);

}  // namespace kestrelo
