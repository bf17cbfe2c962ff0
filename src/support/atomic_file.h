// Replacing a whole file so that readers see either the old content or the
// new one, never a half-written file.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrelo {

// Writes `bytes` to a new temporary file in the folder of `path` and renames
// it over `path`. Returns false (leaving any existing file untouched and no
// temporary file behind) when the folder is missing, the file cannot be
// created or written, or `path` names a folder. New files get the usual
// permissions (0666 less the umask); an existing file's permissions are kept.
bool replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestrelo
