// Reading a whole file at once.
#pragma once

#include <filesystem>
#include <string>

namespace kestrelo {

// The whole content of a file; false when it cannot be opened or read,
// errno saying why (a folder opens, and its first read fails with EISDIR).
// A FIFO is read until its writer closes it.
bool readWholeFile(const std::filesystem::path& file, std::string& bytes);

}  // namespace kestrelo
