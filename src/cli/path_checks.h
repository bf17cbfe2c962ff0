// Refusals made before a command does any work: two of the files a command
// touches that are one and the same file, or where one lies inside another.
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
// another; otherwise a message (UTF-8) naming both. Paths are compared after
// resolving symbolic links and "..", and existing files also by their
// device and inode (hard links).
std::string pathClash(const std::vector<NamedPath>& paths);

// Empty when the file system can name `path`; otherwise why not (a name
// longer than NAME_MAX bytes or a path of PATH_MAX bytes or more), with the
// role and the path.
std::string nameProblem(const NamedPath& path);

// The first problem of a command's files: a name the file system cannot
// hold (nameProblem), then a clash (pathClash); empty when there is none.
std::string filesProblem(const std::vector<NamedPath>& files);

// Prints "kestrelo-cli: problem" to standard error and returns the usage
// exit status.
int refuse(const std::string& problem);

}  // namespace kestrelo::cli
