/*
 * Holds a profile as an ordered list of raw lines, each tagged by classify with a lower-cased name
 * and whether it is a section header. Lookups compare the tags, while text() writes the raw lines
 * back, which is how untouched lines keep their spelling. parse brings the bytes to GBK and fills
 * the list; value, hasKey and setValue find a header first and then a key below it. Changes stay
 * in memory until save.
 */
#include "support/profile_file.h"

#include "support/atomic_file.h"
#include "support/gbk.h"
#include "support/whole_file.h"

namespace kestrelo {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && isBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool isQuote(char c) { return c == '"' || c == '\''; }

// The length test keeps a lone quote from counting as its own pair, and both ends must be the same
// kind of quote.
bool enclosedInQuotes(std::string_view text)
{
    return text.size() >= 2 && isQuote(text.front()) && text.front() == text.back();
}

// Cuts the text so that it fits `limit` bytes, never inside a double-byte
// character.
std::string_view cutToFit(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit) {
        return text;
    }
    // Walks from the start because a byte seen alone may be either half of a character. Two
    // double-byte characters with limit 3 are cut to 2 bytes.
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t n = gbkCharLength(text, end);
        if (end + n > limit) {
            break;
        }
        end += n;
    }
    return text.substr(0, end);
}

// Combines the bytes by shifting, so the result does not depend on the machine's byte order. An
// odd last byte is dropped.
std::u16string littleEndianUtf16(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return out;
}

}  // namespace

ProfileFile::Line ProfileFile::classify(std::string raw)
{
    Line line;
    const std::string_view trimmed = trimBlanks(raw);
    if (!trimmed.empty() && trimmed.front() == '[') {
        const std::string_view inner = trimmed.substr(1);
        // findText is needed here, since "]" can be the second byte of a double-byte character.
        // Without a closing bracket the rest of the line is the name: "[main" opens section
        // "main".
        const std::size_t close = findText(inner, "]");
        line.section = true;
        line.name = asciiLower(trimBlanks(inner.substr(0, close)));
    } else {
        // "=" is never the second byte of a double-byte character.
        const std::size_t equals = trimmed.find('=');
        // A line without "=" keeps an empty name, which findKey passes over. Comment lines get no
        // special treatment: ";a=1" is stored under the key ";a".
        if (equals != std::string_view::npos) {
            line.name = asciiLower(trimBlanks(trimmed.substr(0, equals)));
        }
    }
    // Moved last, because trimmed and inner are views into raw.
    line.raw = std::move(raw);
    return line;
}

bool ProfileFile::load(const std::filesystem::path& path)
{
    // Cleared before the checks, so a failed load does not leave the previous profile behind.
    lines_.clear();
    // Only a regular file is a profile: a folder, a FIFO or a device is not
    // read (a FIFO would wait for a writer).
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return false;
    }
    std::string bytes;
    if (!readWholeFile(path, bytes)) {
        return false;
    }
    parse(bytes);
    return true;
}

void ProfileFile::parse(std::string_view bytes)
{
    lines_.clear();
    std::string converted;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        converted = utf8ToGbk(bytes.substr(3));
        // From here bytes views converted, which therefore has to live until the loop below has
        // ended.
        bytes = converted;
    } else if (bytes.starts_with("\xFF\xFE")) {
        converted = utf16ToGbk(littleEndianUtf16(bytes.substr(2)));
        bytes = converted;
    }
    // A line end at the end of the file adds no empty line, but blank lines in between are kept.
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        std::string_view raw = bytes.substr(0, end);
        bytes = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1);
        if (raw.ends_with('\r')) {
            raw.remove_suffix(1);
        }
        lines_.push_back(classify(std::string(raw)));
    }
}

std::size_t ProfileFile::findSection(std::string_view lowerName) const
{
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].section && lines_[i].name == lowerName) {
            return i;
        }
    }
    return npos;
}

// sectionHeader must be a real index: npos + 1 wraps to 0 and would search the keys before the
// first section. The search ends at the next header, so a later section of the same name is not
// reached.
std::size_t ProfileFile::findKey(std::size_t sectionHeader, std::string_view lowerKey) const
{
    for (std::size_t i = sectionHeader + 1; i < lines_.size() && !lines_[i].section; ++i) {
        if (!lines_[i].name.empty() && lines_[i].name == lowerKey) {
            return i;
        }
    }
    return npos;
}

bool ProfileFile::hasKey(std::string_view section, std::string_view key) const
{
    const std::size_t header = findSection(asciiLower(trimBlanks(section)));
    return header != npos && findKey(header, asciiLower(trimBlanks(key))) != npos;
}

std::string ProfileFile::value(std::string_view section, std::string_view key, std::string_view defaultValue,
                               std::size_t bufferSize) const
{
    // One byte is set aside for a terminating zero, so sizes 0 and 1 both yield an empty text. The
    // default is cut to the same limit, but is neither trimmed nor unquoted.
    const std::size_t limit = bufferSize == 0 ? 0 : bufferSize - 1;
    const std::size_t header = findSection(asciiLower(trimBlanks(section)));
    const std::size_t at = header == npos ? npos : findKey(header, asciiLower(trimBlanks(key)));
    if (at == npos) {
        return std::string(cutToFit(defaultValue, limit));
    }
    std::string_view raw = lines_[at].raw;
    // A line found by findKey has a name and so contains "=". The first one splits it: "a=b=c"
    // reads as "b=c".
    std::string_view text = trimBlanks(raw.substr(raw.find('=') + 1));
    const std::size_t zero = text.find('\0');
    if (zero != std::string_view::npos) {
        // Trimmed again, as blanks before the zero byte now stand at the end.
        text = trimBlanks(text.substr(0, zero));
    }
    if (enclosedInQuotes(text)) {
        text = text.substr(1, text.size() - 2);
    }
    return std::string(cutToFit(text, limit));
}

void ProfileFile::setValue(std::string_view section, std::string_view key, std::string_view value)
{
    std::string stored(value);
    for (char& c : stored) {
        if (c == '\r' || c == '\n' || c == '\0') {
            c = ' ';
        }
    }
    // value() strips one pair of quotes, so a value already in quotes needs a second pair around
    // it to come back with its own.
    if (!stored.empty() && (isBlank(stored.front()) || isBlank(stored.back()) || enclosedInQuotes(stored))) {
        stored = "\"" + stored + "\"";
    }
    const std::string_view keyName = trimBlanks(key);
    // The key is written as the caller spells it; only the lookup is lower-cased. Replacing a line
    // thus also replaces its old spelling and spacing.
    std::string line = std::string(keyName) + "=" + stored;

    const std::string_view sectionName = trimBlanks(section);
    const std::size_t header = findSection(asciiLower(sectionName));
    if (header == npos) {
        lines_.push_back(classify("[" + std::string(sectionName) + "]"));
        lines_.push_back(classify(std::move(line)));
        return;
    }
    const std::size_t at = findKey(header, asciiLower(keyName));
    if (at != npos) {
        lines_[at] = classify(std::move(line));
        return;
    }
    // The new key goes after the last line that is not blank, so blank lines before the next
    // section stay there. With the header at 0, "a=1" at 1, a blank at 2 and the next header at 3,
    // it is inserted at 2.
    std::size_t insertAt = header + 1;
    for (std::size_t i = header + 1; i < lines_.size() && !lines_[i].section; ++i) {
        if (!trimBlanks(lines_[i].raw).empty()) {
            insertAt = i + 1;
        }
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), classify(std::move(line)));
}

std::string ProfileFile::text() const
{
    std::string out;
    for (const Line& line : lines_) {
        out += line.raw;
        out += "\r\n";
    }
    return out;
}

bool ProfileFile::save(const std::filesystem::path& path) const { return replaceFileAtomically(path, text()); }

}  // namespace kestrelo
