/*
 * Loads a list text file whole and hands its bytes to the list's own parser.
 */
#include "cli/list_text.h"

#include <fstream>
#include <sstream>

#include "list/list_files.h"
#include "support/atomic_file.h"

namespace kestrelo::cli {

std::optional<std::vector<ItemRow>> readListFile(const std::filesystem::path& file)
{
    std::error_code ec;
    // Opening a directory can succeed on Linux, so it is refused before the stream is tried.
    if (std::filesystem::is_directory(file, ec)) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return ListFiles::parseListText(content.str());
}

}  // namespace kestrelo::cli
