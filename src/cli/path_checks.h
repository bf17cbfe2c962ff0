// Refusals made before a command does any work: two of the files a command
// touches that are one and the same file, or where one lies inside another;
// a file the command writes that is one the program keeps for itself; a
// path the file system cannot hold.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrelo::cli {

struct NamedPath {
    std::string role;  // "the list file", "the package", ...
    std::filesystem::path path;
};

// Empty when no two of `paths` are the same file and none lies inside
// another; otherwise a message (UTF-8) naming both. Files are compared by
// identity: after resolving symbolic links (a dangling one included) and
// "..", and existing files and folders also by their device and inode (hard
// links, a folder mounted at a second place).
std::string pathClash(const std::vector<NamedPath>& paths);

// Empty when none of `written` is, or lies inside, one of `kept`; otherwise
// a message (UTF-8) naming both. Compared as pathClash compares.
std::string keptFileClash(const std::vector<NamedPath>& written, const std::vector<NamedPath>& kept);

// The files the program keeps for itself, which no command may write over:
// the list's lock file, the settings file, the credentials file and the
// options folder of `home`.
std::vector<NamedPath> keptFiles(const std::filesystem::path& home, const std::filesystem::path& listFile);

// Empty when the file system can name `path`; otherwise why not (a name
// longer than NAME_MAX bytes or a path of PATH_MAX bytes or more), with the
// role and the path.
std::string nameProblem(const NamedPath& path);

// The first problem of a command's files: a name the file system cannot
// hold (nameProblem), then a clash (pathClash); empty when there is none.
std::string filesProblem(const std::vector<NamedPath>& files);

// The character of `utf8` that a GBK text cannot hold, shown for a message
// ("'😀' (U+1F600)"); empty when there is none.
std::string characterOutsideGbk(const std::string& utf8);

// Prints "kestrelo-cli: problem" to standard error and returns the usage
// exit status.
int refuse(const std::string& problem);

}  // namespace kestrelo::cli
