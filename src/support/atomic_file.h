// Replacing a whole file so that readers see either the old content or the
// new one, never a half-written file.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrelo {

// Writes `bytes` to a new temporary file in the folder of `path` and renames
// it over `path`. Returns false (leaving any existing file untouched and no
// temporary file behind, with errno saying why) when the folder is missing,
// the file cannot be created or written, or `path` names a folder. New files
// get the usual permissions (0666 less the umask); an existing file's
// permissions are kept.
//
// A `path` that is a symbolic link stays one: the file it leads to (through
// any chain of links; a dangling link's target is created) is replaced
// instead, with the temporary file beside that file.
//
// The temporary file has no name while it is written (O_TMPFILE) where the
// file system allows, so a process killed during the write leaves nothing
// behind. Elsewhere it is named ".NAME.tmpPID-N"; such files left by
// processes that no longer run are removed at the next write.
bool replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// The file a write to `path` replaces: `path` itself, or the file its chain
// of symbolic links leads to.
std::filesystem::path replacementTarget(const std::filesystem::path& path);

}  // namespace kestrelo
