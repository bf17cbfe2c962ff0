// A strict CSV reader for package files: RFC 4180 with CR LF ending every
// record (the last one included), "" standing for a double quote inside a
// quoted field, and nothing else tolerated: no quote inside an unquoted
// field, no bare CR or LF outside quotes, nothing between a closing quote
// and the next separator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrelo::test {

using CsvRecord = std::vector<std::string>;

struct CsvReadResult {
    std::vector<CsvRecord> records;
    std::string error;        // empty when the whole text was read
    std::size_t errorAt = 0;  // the byte where reading stopped
};

CsvReadResult readCsvStrict(std::string_view text);

}  // namespace kestrelo::test
