// Small file and log helpers shared by the tests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrelo::test {

// The whole file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Writes the bytes, creating missing parent folders; false on failure.
bool writeFile(const std::filesystem::path& path, std::string_view bytes);

// How many times `part` occurs in `text`, without overlaps.
std::size_t count(std::string_view text, std::string_view part);

// A log line without its leading time stamp and its CR LF.
std::string withoutStamp(const std::string& line);

}  // namespace kestrelo::test
