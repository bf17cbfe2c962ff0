// The list text file as the command line reads and rewrites it: one row a
// line, name||itemId||price||address, GBK, CR LF.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "list/item_list.h"

namespace kestrelo::cli {

// The rows of the file's text; lines without exactly four fields are
// skipped.
std::vector<ItemRow> parseListText(std::string_view text);
// The file's text for the rows (trimmed at its very start and end).
std::string listText(const std::vector<ItemRow>& rows);

// Nothing when the file cannot be read.
std::optional<std::vector<ItemRow>> readListFile(const std::filesystem::path& file);
// Replaces the file atomically.
bool writeListFile(const std::filesystem::path& file, const std::vector<ItemRow>& rows);

}  // namespace kestrelo::cli
