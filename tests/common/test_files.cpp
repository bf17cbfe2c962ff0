/*
 * Reads and writes whole files as raw bytes for tests, and trims or searches text held in memory.
 * Failed file access shows in the return value.
 */
#include "common/test_files.h"

#include <fstream>
#include <iterator>

namespace kestrelo::test {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeFile(const std::filesystem::path& path, std::string_view bytes)
{
    // Not looked at: if the folder could not be made, opening the file fails and the stream tells.
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string withoutStamp(const std::string& line)
{
    static const std::string kStampChars[] = {"年", "月", "日", "时", "分", "秒"};
    // Skips digits and the six characters in any order and number, up to the first other byte:
    // `12时30分ok` with CR LF becomes `ok`. A message that itself starts with a digit loses it too.
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] >= '0' && line[at] <= '9') {
            ++at;
            continue;
        }
        bool matched = false;
        for (const std::string& c : kStampChars) {
            if (line.compare(at, c.size(), c) == 0) {
                at += c.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            break;
        }
    }
    std::string text = line.substr(at);
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
        text.resize(text.size() - 2);
    }
    return text;
}

std::size_t count(std::string_view text, std::string_view part)
{
    std::size_t n = 0;
    // Goes on after the whole match, so `aaa` holds `aa` once.
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

}  // namespace kestrelo::test
