// The list text file as the command line reads and rewrites it (the list
// file format of the list's own import and export).
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "list/item_list.h"

namespace kestrelo::cli {

// Nothing when the file cannot be read.
std::optional<std::vector<ItemRow>> readListFile(const std::filesystem::path& file);

}  // namespace kestrelo::cli
