// Where the package goes: the save path, its directory and base name, and
// the picture folder beside it. Paths use "/" and hold the file system's
// own bytes (UTF-8 names), exactly as the system or the user gave them: they
// are never converted for an open. Texts written into a package or a log
// convert them to GBK where they are written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrelo {

class PackagePath {
public:
    // Sets the path and recomputes the rest.
    void setPath(std::string path);

    struct ChangeResult {
        bool ok = true;
        std::string message;  // GBK; shown in a box titled "提示" when !ok
    };
    // The user chose `path` in the file dialog (or named it on the command
    // line): ".csv" is appended when the file name holds no "." (the
    // folders' names do not count); an empty base name is refused with
    // "请检查文件名是否正确！" and the box is emptied (the empty base name
    // stays in effect).
    ChangeResult changeSavePath(std::string path);
    // The user typed into the save-path box: a relative path is taken from
    // `home`, ".csv" is appended when the file name holds no ".", and the
    // directory, base name and picture folder follow the result.
    void setTypedPath(std::string path, const std::filesystem::path& home);

    // Why a package could not be written where the path points (no file
    // name, the folder is missing, is not a folder or cannot be written; a
    // name or the path is too long for the file system), GBK, with the
    // system's reason; empty when nothing is in the way. A message for the
    // user, not a refusal.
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

// The most bytes a run puts after its picture folder for one picture: "/",
// a description picture folder (a name of at most 255 bytes), "/" and the
// picture's file name (16 hex digits, ".", an extension of at most 14).
inline constexpr std::size_t kLongestPictureTail = 1 + 255 + 1 + 31;

// Why pictures in `pictureFolder` (the file system's bytes) could not be
// referred to from a package: the package is GBK text and the absolute
// folder holds a character GBK lacks. The message (GBK) names the
// character by its code point; empty when every character converts.
std::string pictureFolderReferenceProblem(const std::string& pictureFolder);

// The code point of the first character of a UTF-8 text, as "U+1F600";
// a byte that starts no valid character as "0xNN".
std::string codePointText(std::string_view utf8Character);

}  // namespace kestrelo
