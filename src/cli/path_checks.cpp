/*
 * Tells a command, before it works on its files, whether two of them collide, whether an output
 * would hit a file the program keeps, or whether a path is too long. Paths are turned into Checked
 * records holding a link-free path and, where the file exists, its device and inode. Pairs are
 * then compared by resolved name first and by identity second, which also finds hard links.
 * Results travel as message strings in which empty means no problem, and refuse turns such a
 * message into an exit status.
 */
#include "cli/path_checks.h"

#include <sys/stat.h>
#include <climits>

#include <cstdio>
#include <optional>
#include <system_error>

#include "cli/commands.h"
#include "config/save_path.h"
#include "config/settings.h"
#include "list/list_lock.h"
#include "support/gbk.h"

namespace kestrelo::cli {

namespace {

namespace fs = std::filesystem;

// The absolute path with every symbolic link of its existing part resolved,
// a link at its end included even where it leads nowhere (the file a write
// would create).
fs::path resolved(const fs::path& path)
{
    std::error_code ec;
    fs::path current = fs::absolute(path, ec);
    if (ec) {
        current = path;
    }
    // weakly_canonical resolves only what exists, so a dangling final link survives it and is
    // followed here one hop a round. With out -> /data/new.csv and new.csv missing, round one
    // reads the target and round two finds no link and stops. The bound ends a cycle of links.
    for (int hops = 0; hops < 40; ++hops) {
        fs::path canonical = fs::weakly_canonical(current, ec);
        current = ec ? current.lexically_normal() : canonical.lexically_normal();
        if (!fs::is_symlink(fs::symlink_status(current, ec))) {
            break;
        }
        const fs::path target = fs::read_symlink(current, ec);
        if (ec) {
            break;
        }
        // A relative target counts from the folder that holds the link, not from the working
        // folder.
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return current;
}

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

// stat follows links, so this is the identity of the file reached. No value means that nothing
// could be looked up, which says nothing about whether two paths differ.
std::optional<Identity> identityOf(const fs::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return Identity{info.st_dev, info.st_ino};
}

// Whether `inner` is `outer` or lies somewhere under it, component by
// component.
bool within(const fs::path& inner, const fs::path& outer)
{
    // Whole components are compared, so /data/out2 is not within /data/out, though the text begins
    // alike: "out2" differs from "out". Equal paths count as within, which is why liesInside
    // excludes them first.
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

// One path of a check, resolved once.
struct Checked {
    // Points at the caller's NamedPath, which must outlive this record.
    const NamedPath* named;
    fs::path real;
    std::optional<Identity> identity;
};

Checked checked(const NamedPath& named)
{
    Checked c{&named, resolved(named.path), std::nullopt};
    c.identity = identityOf(c.real);
    return c;
}

bool sameFile(const Checked& a, const Checked& b)
{
    // Files that do not exist yet have no identity, so for them the resolved names alone decide.
    return a.real == b.real || (a.identity && b.identity && *a.identity == *b.identity);
}

// Whether `inner` lies under the folder `outer` (not being it): by name,
// or because one of the existing folders above it is `outer` itself.
bool liesInside(const Checked& inner, const Checked& outer)
{
    if (inner.real != outer.real && within(inner.real, outer.real)) {
        return true;
    }
    // An `outer` that does not exist cannot be reached under a second name, so the name test above
    // was final.
    if (!outer.identity) {
        return false;
    }
    // The walk starts at the parent, so `inner` itself is not counted. Folders still missing give
    // no identity and are passed over until an existing one is reached.
    for (fs::path above = inner.real.parent_path(); !above.empty(); above = above.parent_path()) {
        const std::optional<Identity> identity = identityOf(above);
        if (identity && *identity == *outer.identity) {
            return true;
        }
        // The parent of "/" is "/" again, so without this stop the loop would not end.
        if (above == above.root_path()) {
            break;
        }
    }
    return false;
}

std::string shown(const Checked& c) { return c.named->role + " (" + c.named->path.string() + ")"; }

// The message for a clash between `a` and `b`, or empty.
std::string clash(const Checked& a, const Checked& b)
{
    if (sameFile(a, b)) {
        return shown(a) + " and " + shown(b) + " are the same file";
    }
    if (liesInside(a, b)) {
        return shown(a) + " lies inside " + shown(b);
    }
    if (liesInside(b, a)) {
        return shown(b) + " lies inside " + shown(a);
    }
    return {};
}

}  // namespace

std::string pathClash(const std::vector<NamedPath>& paths)
{
    std::vector<Checked> all;
    all.reserve(paths.size());
    for (const NamedPath& named : paths) {
        all.push_back(checked(named));
    }
    // Starting at a + 1 compares each pair once and no path with itself: four paths give six
    // pairs. The first clash in list order is the one reported.
    for (std::size_t a = 0; a < all.size(); ++a) {
        for (std::size_t b = a + 1; b < all.size(); ++b) {
            std::string problem = clash(all[a], all[b]);
            if (!problem.empty()) {
                return problem;
            }
        }
    }
    return {};
}

std::string keptFileClash(const std::vector<NamedPath>& written, const std::vector<NamedPath>& kept)
{
    // The kept files are resolved once here rather than again for each written file.
    std::vector<Checked> keptChecked;
    keptChecked.reserve(kept.size());
    for (const NamedPath& named : kept) {
        keptChecked.push_back(checked(named));
    }
    for (const NamedPath& named : written) {
        const Checked output = checked(named);
        for (const Checked& own : keptChecked) {
            if (sameFile(output, own)) {
                return shown(output) + " is " + shown(own) + "; choose another file";
            }
            if (liesInside(output, own)) {
                return shown(output) + " lies inside " + shown(own) + "; choose another place";
            }
        }
    }
    return {};
}

std::vector<NamedPath> keptFiles(const fs::path& home, const fs::path& listFile)
{
    // The credentials file stands before the folder that holds it because keptFileClash reports
    // the first match. In the other order, writing to it would be reported as lying inside the
    // options folder.
    return {{"the list's lock file", ListFileLock::lockFileFor(listFile)},
            {"the settings file", Settings::filePath(home)},
            {"the credentials file", home / "options" / "credentials"},
            {"the options folder", home / "options"}};
}

std::string nameProblem(const NamedPath& named)
{
    const std::string text = named.path.string();
    // PATH_MAX counts the terminating null byte, so the longest usable path is one byte shorter,
    // the figure the message gives.
    if (text.size() >= PATH_MAX) {
        return named.role + " has a path of " + std::to_string(text.size()) +
               " bytes, longer than the system allows (" + std::to_string(PATH_MAX - 1) + ")";
    }
    // The limit is in bytes, not characters: 100 Chinese characters at three UTF-8 bytes each make
    // 300, over a NAME_MAX of 255.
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
    // Lengths are checked for the whole list before pathClash looks any path up in the file
    // system.
    for (const NamedPath& file : files) {
        std::string problem = nameProblem(file);
        if (!problem.empty()) {
            return problem;
        }
    }
    return pathClash(files);
}

std::string characterOutsideGbk(const std::string& utf8)
{
    const std::string character = firstCharacterOutsideGbk(utf8);
    if (character.empty()) {
        return {};
    }
    // codePointText answers "U+..." for a decoded character and "0x.." for a lone byte; the prefix
    // picks the wording, so a stray 0xFF reads "the byte 0xFF".
    const std::string code = codePointText(character);
    // A byte that starts no character is shown by its value alone.
    return code.rfind("U+", 0) == 0 ? "'" + character + "' (" + code + ")" : "the byte " + code;
}

int refuse(const std::string& problem)
{
    std::fprintf(stderr, "kestrelo-cli: %s\n", problem.c_str());
    return kExitUsage;
}

}  // namespace kestrelo::cli
