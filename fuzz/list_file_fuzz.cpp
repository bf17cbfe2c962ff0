// libFuzzer target: the list file's text. Reads the input as a list file and
// checks what the reader, the writer and the row removal promise:
//  - every row that the format can hold (a non-empty address; a row with
//    an empty address is written as three fields and is not read back)
//    reads back from the writer's text unchanged; only the file's leading
//    spaces, which the writer trims, may leave the first name;
//  - taking rows out keeps every other line byte for byte and takes out one
//    line per row.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "list/list_files.h"

using kestrelo::ItemRow;
using kestrelo::fuzz::check;
namespace ListFiles = kestrelo::ListFiles;

namespace {

bool hasLineEnd(const std::string& field)
{
    return field.find_first_of(std::string_view("\n\0\x1A", 3)) != std::string::npos;
}

// Rows as a multiset, for comparisons that do not depend on order.
std::map<std::vector<std::string>, int> counted(const std::vector<ItemRow>& rows)
{
    std::map<std::vector<std::string>, int> out;
    for (const ItemRow& row : rows) {
        ++out[{row.name, row.itemId, row.price, row.address}];
    }
    return out;
}

void checkRoundTrip(const std::vector<ItemRow>& rows)
{
    // A first row of plain text takes the writer's trim, so that every row
    // read from the input must come back exactly.
    std::vector<ItemRow> written{{"first", "1", "http://a/", "1"}};
    for (const ItemRow& row : rows) {
        if (!row.address.empty()) {
            written.push_back(row);
        }
    }
    const std::vector<ItemRow> back = ListFiles::parseListText(ListFiles::formatListText(written));
    check(back == written, "rows read back from the writer's text are the rows written");

    // The trim itself: with the input's first row first, only leading
    // spaces of its name may go.
    if (written.size() > 1) {
        written.erase(written.begin());
        const std::vector<ItemRow> trimmed = ListFiles::parseListText(ListFiles::formatListText(written));
        check(trimmed.size() == written.size(), "the trim loses no row");
        const std::string& name = written[0].name;
        const std::string& kept = trimmed[0].name;
        check(kept.size() <= name.size() && name.compare(name.size() - kept.size(), kept.size(), kept) == 0,
              "the trim only takes the first name's start");
        for (std::size_t i = 0; i < name.size() - kept.size();) {
            if (name[i] == ' ') {
                ++i;
            } else {
                check(name.compare(i, 2, "\xA1\xA1") == 0, "the trim takes only spaces");
                i += 2;
            }
        }
        check(trimmed[0].itemId == written[0].itemId && trimmed[0].price == written[0].price &&
                  trimmed[0].address == written[0].address,
              "the trim touches only the name");
        for (std::size_t i = 1; i < written.size(); ++i) {
            check(trimmed[i] == written[i], "rows after the first are not trimmed");
        }
    }
}

void checkRemoval(std::string_view bytes, const std::vector<ItemRow>& rows, std::uint8_t pick)
{
    std::size_t removed = 99;
    check(ListFiles::withoutRows(bytes, {}, removed) == bytes && removed == 0, "no rows to remove keeps every byte");

    // Remove every row whose index has its bit set in `pick` (cycling), and
    // one row that the file does not hold.
    std::vector<ItemRow> gone;
    std::vector<ItemRow> stay;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ((pick >> (i % 8)) & 1 ? gone : stay).push_back(rows[i]);
    }
    std::vector<ItemRow> asked = gone;
    asked.push_back({"\n", "", "", ""});
    const std::string kept = ListFiles::withoutRows(bytes, asked, removed);
    check(removed == gone.size(), "each row held by the file takes out one line");
    check(kept.size() <= bytes.size(), "removal adds nothing");
    check(counted(ListFiles::parseListText(kept)) == counted(stay), "the other rows stay");

    // All rows out: what stays reads as no rows, and is the input without
    // whole lines (each kept line is found in order in the input).
    const std::string rest = ListFiles::withoutRows(bytes, rows, removed);
    check(removed == rows.size(), "every row takes out its line");
    check(ListFiles::parseListText(rest).empty(), "no row is left");
    std::size_t at = 0;
    std::size_t from = 0;
    while (from < rest.size()) {
        std::size_t end = rest.find_first_of(std::string_view("\n\0\x1A", 3), from);
        end = end == std::string::npos ? rest.size() : end + 1;
        const std::size_t found = bytes.find(std::string_view(rest).substr(from, end - from), at);
        check(found != std::string_view::npos, "a kept line is a line of the input, in order");
        at = found + (end - from);
        from = end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<ItemRow> rows = ListFiles::parseListText(bytes);
    for (const ItemRow& row : rows) {
        check(!hasLineEnd(row.name) && !hasLineEnd(row.itemId) && !hasLineEnd(row.price) && !hasLineEnd(row.address),
              "no field holds a line end");
        check(row.name.size() + row.itemId.size() + row.price.size() + row.address.size() + 6 <= size,
              "a row's fields and separators fit in the input");
    }
    checkRoundTrip(rows);
    checkRemoval(bytes, rows, size > 0 ? data[size - 1] : 0);
    return 0;
}
