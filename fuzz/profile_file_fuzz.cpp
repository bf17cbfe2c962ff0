// libFuzzer target: the profile (INI) file. The input is the file; its last
// line also names what to look up and set: "section<TAB>key<TAB>value" (the
// names reduced to letters, digits, "_", ".", "-" and spaces, which every
// name may hold; the value is taken as it is). Checks what the reader and
// the writer promise:
//  - a missing key reads as the default; a value holds no zero byte and is
//    cut to fit the buffer, losing at most the one byte of a split
//    character;
//  - any single-line value set reads back as set (CR, LF and zero bytes
//    become spaces), also after the text is read again;
//  - setting a value changes one line or adds the key (or the section and
//    the key), every other line kept as it was;
//  - the written text reads back as the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "support/profile_file.h"

using kestrelo::ProfileFile;
using kestrelo::fuzz::check;

namespace {

constexpr std::size_t kWhole = 1 << 20;  // a buffer no value fills

std::string plainName(std::string_view text, const char* fallback)
{
    std::string name;
    bool blank = true;
    for (const char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == ' ') {
            name.push_back(c);
            blank = blank && c == ' ';
        }
    }
    return blank ? fallback : name;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find("\r\n", from);
        check(end != std::string::npos, "every written line ends with CR LF");
        lines.push_back(text.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

// Whether the bytes would be read as UTF-8 or UTF-16 rather than GBK: a
// written text that starts so is (by the file's rules) not read back as
// written.
bool startsWithMark(std::string_view text) { return text.starts_with("\xEF\xBB\xBF") || text.starts_with("\xFF\xFE"); }

void checkSetLines(const std::vector<std::string>& before, const std::vector<std::string>& after)
{
    if (after.size() == before.size()) {
        std::size_t changed = 0;
        for (std::size_t i = 0; i < before.size(); ++i) {
            changed += before[i] != after[i] ? 1 : 0;
        }
        check(changed <= 1, "setting a value replaces at most one line");
    } else if (after.size() == before.size() + 1) {
        std::size_t i = 0;
        while (i < before.size() && before[i] == after[i]) {
            ++i;
        }
        for (; i < before.size(); ++i) {
            check(before[i] == after[i + 1], "an added key line leaves the other lines as they were");
        }
    } else {
        check(after.size() == before.size() + 2, "setting a value adds at most a section and a key");
        for (std::size_t i = 0; i < before.size(); ++i) {
            check(before[i] == after[i], "a new section goes at the end");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t lastBreak = bytes.rfind('\n');
    const std::string_view order = lastBreak == std::string_view::npos ? bytes : bytes.substr(lastBreak + 1);
    const std::size_t tab1 = order.find('\t');
    const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : order.find('\t', tab1 + 1);
    const std::string section = plainName(order.substr(0, tab1), "S");
    const std::string key =
        plainName(tab1 == std::string_view::npos ? std::string_view() : order.substr(tab1 + 1, tab2 - tab1 - 1), "k");
    const std::string value(tab2 == std::string_view::npos ? std::string_view() : order.substr(tab2 + 1));
    const std::size_t bufferSize = size > 0 ? data[0] % 64 : 0;

    ProfileFile profile;
    profile.parse(bytes);
    const std::string text = profile.text();
    if (!startsWithMark(text)) {
        ProfileFile again;
        again.parse(text);
        check(again.text() == text, "the written text reads back as the same text");
    }

    // Reading.
    const bool had = profile.hasKey(section, key);
    const std::string whole = profile.value(section, key, "default", kWhole);
    if (!had) {
        check(whole == "default", "a missing key reads as the default");
    } else {
        check(whole.find('\0') == std::string::npos, "a value ends at its first zero byte");
        check(profile.value(section, key).size() < ProfileFile::kValueBufferSize, "a value fits the standard buffer");
    }
    const std::string cut = profile.value(section, key, "default", bufferSize);
    const std::size_t limit = bufferSize == 0 ? 0 : bufferSize - 1;
    check(whole.compare(0, cut.size(), cut) == 0, "a cut value is the start of the value");
    check(cut.size() <= limit, "a cut value fits its buffer");
    check(whole.size() <= limit || cut.size() + 1 >= limit, "a cut loses at most one split character");

    // Writing.
    std::string expected = value;
    for (char& c : expected) {
        if (c == '\r' || c == '\n' || c == '\0') {
            c = ' ';
        }
    }
    profile.setValue(section, key, value);
    check(profile.hasKey(section, key), "a key set is there");
    check(profile.value(section, key, {}, kWhole) == expected, "a value set reads back");
    const std::string written = profile.text();
    checkSetLines(linesOf(text), linesOf(written));
    if (!startsWithMark(written)) {
        ProfileFile reloaded;
        reloaded.parse(written);
        check(reloaded.value(section, key, {}, kWhole) == expected, "a value set reads back from the written file");
        check(reloaded.text() == written, "the written text reads back as the same text");
    }
    return 0;
}
