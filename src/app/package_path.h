// Where the package goes: the save path, its directory and base name, and
// the picture folder beside it. Paths use "/" and are GBK texts; they are
// converted to the file system's names where files are touched.
#pragma once

#include <filesystem>
#include <string>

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

// The folder the program keeps its files in: `--home DIR` when given, else
// KESTRELO_HOME, else the executable's folder.
std::filesystem::path resolveHomeFolder(const std::string& homeOption, const char* argv0);

// A GBK path text as a file-system path (names on disk are UTF-8).
std::filesystem::path fsPath(const std::string& gbkPath);

}  // namespace kestrelo
