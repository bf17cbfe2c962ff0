#include "cli/list_text.h"

#include <fstream>
#include <sstream>

#include "support/atomic_file.h"
#include "support/gbk.h"
#include "support/text.h"

namespace kestrelo::cli {

namespace {

// Cuts at every "||"; an empty piece after the last separator is no field.
std::vector<std::string> splitFields(std::string_view line)
{
    std::vector<std::string> fields;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = findText(line, "||", from);
        if (at == npos) {
            if (from < line.size()) {
                fields.emplace_back(line.substr(from));
            }
            return fields;
        }
        fields.emplace_back(line.substr(from, at - from));
        from = at + 2;
    }
}

}  // namespace

std::vector<ItemRow> parseListText(std::string_view text)
{
    std::vector<ItemRow> rows;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        while (end < text.size() && text[end] != '\n' && text[end] != '\0' && text[end] != 26) {
            ++end;
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::vector<std::string> fields = splitFields(line);
        if (fields.size() == 4) {
            rows.push_back(ItemRow{fields[0], fields[2], fields[3], fields[1]});
        }
        start = end + 1;
    }
    return rows;
}

std::string listText(const std::vector<ItemRow>& rows)
{
    std::string text;
    for (const ItemRow& row : rows) {
        text += row.name + "||" + row.itemId + "||" + row.price + "||" + row.address + "\r\n";
    }
    // Only spaces at the very start and end go; the last CR LF stays.
    std::size_t first = 0;
    while (first < text.size()) {
        if (text[first] == ' ') {
            ++first;
        } else if (text.compare(first, 2, "\xA1\xA1") == 0) {
            first += 2;
        } else {
            break;
        }
    }
    return text.substr(first);
}

std::optional<std::vector<ItemRow>> readListFile(const std::filesystem::path& file)
{
    std::error_code ec;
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
    return parseListText(content.str());
}

bool writeListFile(const std::filesystem::path& file, const std::vector<ItemRow>& rows)
{
    return replaceFileAtomically(file, listText(rows));
}

}  // namespace kestrelo::cli
