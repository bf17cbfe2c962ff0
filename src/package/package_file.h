// The package file: a CSV file in the seller tool's 4.X or 5.X import
// layout, GBK, every line ending with CR LF, no byte-order mark.
//
// Rows are built in quote-marker form: the three characters "|*|" stand
// for each double quote the file is to hold, and writePackageFile turns
// them into double quotes. Item texts cannot break a row:
//  - three marker characters inside an item text are kept as text (the row
//    carries them escaped with the byte 0x1B, which the writer removes);
//  - an unquoted column whose text holds a comma, a double quote, CR or LF
//    is quoted as CSV does;
//  - a double quote inside a quoted column is doubled, except in the two
//    descriptions, whose double quotes already stand as CSV pairs; a lone
//    quote there (one not followed by another) is doubled all the same.
// Rows of ordinary texts (no 0x1B byte, no "|" followed by "*", no lone
// lead byte, none of the above in unquoted columns) are exactly the
// concatenation of markers, constants and texts.
#pragma once

#include <string>
#include <string_view>

#include "package/item_record.h"

namespace kestrelo {

// The layout's header block, each line ending with CR LF.
std::string packageHeader(PackageFormat layout);

// One row in quote-marker form, ending with CR LF. `mallItemHost` is the
// host ("host" or "host:port") of the mall site's item page, used by the
// 4.X link column.
std::string formatPackageRow(const ItemRecord& record, PackageFormat layout,
                             std::string_view mallItemHost = "detail.tmall.com");

// The file's bytes: the header block and the rows with their markers
// turned into double quotes and their escapes removed.
std::string packageFileText(PackageFormat layout, std::string_view rows);

// Writes header and rows to `packagePath` (a GBK text, converted for the
// file system), replacing any existing file atomically: the new content is
// written beside it and renamed over it, so a failed write leaves the old
// file as it was. Returns false when the file cannot be written (missing
// folder, no permission, the path names a folder).
bool writePackageFile(PackageFormat layout, std::string_view rows, std::string_view packagePath);

}  // namespace kestrelo
