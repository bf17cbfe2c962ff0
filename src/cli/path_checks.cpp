#include "cli/path_checks.h"

#include <climits>
#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "cli/commands.h"

namespace kestrelo::cli {

namespace {

namespace fs = std::filesystem;

fs::path resolved(const fs::path& path)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        absolute = path;
    }
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    if (ec) {
        return absolute.lexically_normal();
    }
    return canonical.lexically_normal();
}

// Whether `inner` is `outer` or lies somewhere under it, component by
// component.
bool within(const fs::path& inner, const fs::path& outer)
{
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o) {
        if (o->empty() && std::next(o) == outer.end()) {
            break;  // a trailing "/" adds an empty last component
        }
        if (i == inner.end() || *i != *o) {
            return false;
        }
        ++i;
    }
    return true;
}

bool sameInode(const fs::path& a, const fs::path& b)
{
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

std::string pathClash(const std::vector<NamedPath>& paths)
{
    std::vector<fs::path> real;
    real.reserve(paths.size());
    for (const NamedPath& named : paths) {
        real.push_back(resolved(named.path));
    }
    for (std::size_t a = 0; a < paths.size(); ++a) {
        for (std::size_t b = a + 1; b < paths.size(); ++b) {
            const std::string both = paths[a].role + " (" + paths[a].path.string() + ") and " + paths[b].role +
                                     " (" + paths[b].path.string() + ")";
            if (real[a] == real[b] || sameInode(real[a], real[b])) {
                return both + " are the same file";
            }
            if (within(real[a], real[b])) {
                return paths[a].role + " (" + paths[a].path.string() + ") lies inside " + paths[b].role + " (" +
                       paths[b].path.string() + ")";
            }
            if (within(real[b], real[a])) {
                return paths[b].role + " (" + paths[b].path.string() + ") lies inside " + paths[a].role + " (" +
                       paths[a].path.string() + ")";
            }
        }
    }
    return {};
}

std::string nameProblem(const NamedPath& named)
{
    const std::string text = named.path.string();
    if (text.size() >= PATH_MAX) {
        return named.role + " has a path of " + std::to_string(text.size()) + " bytes, longer than the system allows (" +
               std::to_string(PATH_MAX - 1) + ")";
    }
    for (const fs::path& part : named.path) {
        if (part.string().size() > NAME_MAX) {
            return named.role + " holds a name of " + std::to_string(part.string().size()) +
                   " bytes, longer than the system allows (" + std::to_string(NAME_MAX) + "): " + text;
        }
    }
    return {};
}

std::string filesProblem(const std::vector<NamedPath>& files)
{
    for (const NamedPath& file : files) {
        std::string problem = nameProblem(file);
        if (!problem.empty()) {
            return problem;
        }
    }
    return pathClash(files);
}

int refuse(const std::string& problem)
{
    std::fprintf(stderr, "kestrelo-cli: %s\n", problem.c_str());
    return kExitUsage;
}

}  // namespace kestrelo::cli
