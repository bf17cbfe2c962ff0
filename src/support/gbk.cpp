#include "support/gbk.h"

#include <iconv.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace kestrelo {
namespace {

// One iconv descriptor per direction and thread, opened on first use.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter()
    {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) {
            iconv_close(cd_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts as much as possible. On return `in` has advanced past what was
    // converted; the result tells why the conversion stopped.
    enum class Stop { Done, Invalid, Incomplete };
    Stop convert(const char*& in, std::size_t& inLeft, std::string& out)
    {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char buffer[4096];
        while (inLeft > 0) {
            char* outPtr = buffer;
            std::size_t outLeft = sizeof buffer;
            char* inPtr = const_cast<char*>(in);
            const std::size_t rc = iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
            in = inPtr;
            out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
            if (rc != static_cast<std::size_t>(-1)) {
                continue;
            }
            if (errno == E2BIG) {
                continue;
            }
            return errno == EINVAL ? Stop::Incomplete : Stop::Invalid;
        }
        return Stop::Done;
    }

private:
    iconv_t cd_;
};

Converter& converter(int which)
{
    // The system loads its GBK tables when the first descriptor opens and
    // unloads them when the last one closes. Threads come and go (each with
    // its own descriptors), so one descriptor stays open for the life of the
    // process: the tables are loaded once and never unloaded under a thread
    // that is still converting.
    static const iconv_t keepTablesLoaded = iconv_open("UTF-8", "GBK");
    (void)keepTablesLoaded;
    thread_local Converter utf8ToGbkConv("GBK", "UTF-8");
    thread_local Converter gbkToUtf8Conv("UTF-8", "GBK");
    thread_local Converter gbkToUtf16Conv("UTF-16LE", "GBK");
    thread_local Converter utf16ToGbkConv("GBK", "UTF-16LE");
    thread_local Converter gbkToUtf32Conv("UTF-32LE", "GBK");
    thread_local Converter utf32ToGbkConv("GBK", "UTF-32LE");
    switch (which) {
    case 0: return utf8ToGbkConv;
    case 1: return gbkToUtf8Conv;
    case 2: return gbkToUtf16Conv;
    case 3: return utf16ToGbkConv;
    case 4: return gbkToUtf32Conv;
    default: return utf32ToGbkConv;
    }
}

// Length of the UTF-8 sequence announced by a lead byte (1 when invalid).
std::size_t utf8SequenceLength(unsigned char c)
{
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 1;
}

// Runs a conversion to the end, replacing each unconvertible or invalid
// input unit by `replacement`. `skip` tells how many input bytes one bad
// unit occupies.
template <typename Skip>
std::string convertAll(int which, std::string_view input, std::string_view replacement, Skip skip)
{
    std::string out;
    out.reserve(input.size() + input.size() / 2);
    Converter& conv = converter(which);
    if (!conv.valid()) {
        return out;
    }
    const char* in = input.data();
    std::size_t left = input.size();
    while (left > 0) {
        const auto stop = conv.convert(in, left, out);
        if (stop == Converter::Stop::Done) {
            break;
        }
        out.append(replacement);
        const std::size_t n = std::min(left, stop == Converter::Stop::Incomplete ? left : skip(in, left));
        in += n;
        left -= n;
    }
    return out;
}

std::size_t skipUtf8(const char* in, std::size_t left)
{
    const std::size_t n = utf8SequenceLength(static_cast<unsigned char>(*in));
    if (n == 1) {
        return 1;
    }
    // Skip the whole sequence when it is well formed (a character GBK cannot
    // hold), else only the bad lead byte.
    for (std::size_t i = 1; i < n; ++i) {
        if (i >= left || (static_cast<unsigned char>(in[i]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return n;
}

std::size_t skipOneByte(const char*, std::size_t) { return 1; }

bool asciiEqualFold(unsigned char a, unsigned char b)
{
    if (a == b) return true;
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    return a == b;
}

bool matchesAt(std::string_view text, std::size_t pos, std::string_view needle, bool ignoreCase)
{
    if (!ignoreCase) {
        return text.compare(pos, needle.size(), needle) == 0;
    }
    for (std::size_t i = 0; i < needle.size(); ++i) {
        if (!asciiEqualFold(static_cast<unsigned char>(text[pos + i]), static_cast<unsigned char>(needle[i]))) {
            return false;
        }
    }
    return true;
}

// Unicode BMP -> GBK, built once from iconv so that the table gives exactly
// iconv's answers: 0 for a character GBK cannot hold, a value below 0x100
// for a single byte, else lead byte << 8 | trail byte.
const std::vector<std::uint16_t>& bmpToGbkTable()
{
    static const std::vector<std::uint16_t> table = [] {
        std::vector<std::uint16_t> t(0x10000, 0);
        Converter conv("GBK", "UTF-32LE");
        if (!conv.valid()) {
            return t;
        }
        std::string out;
        for (std::uint32_t cp = 0x80; cp < 0x10000; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                continue;
            }
            const char in[4] = {static_cast<char>(cp & 0xFF), static_cast<char>((cp >> 8) & 0xFF), 0, 0};
            const char* p = in;
            std::size_t left = 4;
            out.clear();
            if (conv.convert(p, left, out) != Converter::Stop::Done) {
                continue;
            }
            if (out.size() == 1) {
                t[cp] = static_cast<unsigned char>(out[0]);
            } else if (out.size() == 2) {
                t[cp] = static_cast<std::uint16_t>((static_cast<unsigned char>(out[0]) << 8) |
                                                   static_cast<unsigned char>(out[1]));
            }
        }
        return t;
    }();
    return table;
}

}  // namespace

std::string firstCharacterOutsideGbk(std::string_view utf8)
{
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        std::size_t length = 1;
        if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
        } else if (c >= 0xE0) {
            length = 3;
        } else if (c >= 0xC2 && c < 0xE0) {
            length = 2;
        } else if (c >= 0x80) {
            return std::string(1, utf8[i]);  // no valid lead byte
        }
        if (length > 1) {
            if (i + length > utf8.size()) {
                return std::string(1, utf8[i]);
            }
            for (std::size_t k = 1; k < length; ++k) {
                if ((static_cast<unsigned char>(utf8[i + k]) & 0xC0) != 0x80) {
                    return std::string(1, utf8[i]);  // a lead byte without its continuation
                }
            }
            const std::string_view character = utf8.substr(i, length);
            if (utf8ToGbk(character) == "?") {
                return std::string(character);
            }
        }
        i += length;
    }
    return {};
}

std::string utf8ToGbk(std::string_view utf8)
{
    const auto& table = bmpToGbkTable();
    // Every input unit gives at most as many bytes as it occupies, so the
    // result fits in the size of the input.
    std::string out(utf8.size(), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t size = utf8.size();
    std::size_t i = 0;
    while (i < size) {
        // ASCII, eight bytes at a time while they last.
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            std::memcpy(o, p + i, 8);
            o += 8;
            i += 8;
        }
        if (i >= size) {
            break;
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            *o++ = c;
            ++i;
            continue;
        }
        const std::size_t n = utf8SequenceLength(c);
        bool wellFormed = n > 1 && i + n <= size;
        std::uint32_t cp = n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (std::size_t k = 1; wellFormed && k < n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                wellFormed = false;
            } else {
                cp = (cp << 6) | (p[i + k] & 0x3Fu);
            }
        }
        if (!wellFormed) {
            // A bad lead byte, or a sequence cut short: one "?" for the
            // lead byte (a sequence cut off by the end of input is one "?").
            *o++ = '?';
            i += (n > 1 && i + n > size &&
                  [&] {
                      for (std::size_t k = i + 1; k < size; ++k) {
                          if ((p[k] & 0xC0) != 0x80) return false;
                      }
                      return true;
                  }())
                     ? size - i
                     : 1;
            continue;
        }
        const bool minimal = (n == 2 && cp >= 0x80) || (n == 3 && cp >= 0x800) || (n == 4 && cp >= 0x10000);
        const std::uint16_t g = (minimal && cp < 0x10000) ? table[cp] : 0;
        if (g == 0) {
            *o++ = '?';
        } else if (g < 0x100) {
            *o++ = static_cast<unsigned char>(g);
        } else {
            *o++ = static_cast<unsigned char>(g >> 8);
            *o++ = static_cast<unsigned char>(g & 0xFF);
        }
        i += n;
    }
    out.resize(static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
    return out;
}

// The plain iconv conversion, kept as the reference the table is checked against.
std::string utf8ToGbkViaIconv(std::string_view utf8) { return convertAll(0, utf8, "?", skipUtf8); }

std::string gbkToUtf8(std::string_view gbk) { return convertAll(1, gbk, "?", skipOneByte); }

std::filesystem::path fsPath(const std::string& gbkPath) { return std::filesystem::path(gbkToUtf8(gbkPath)); }

std::u16string gbkToUtf16(std::string_view gbk)
{
    const std::string bytes = convertAll(2, gbk, std::string_view("?\0", 2), skipOneByte);
    std::u16string out(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    return out;
}

std::string utf16ToGbk(std::u16string_view utf16)
{
    std::string bytes;
    bytes.reserve(utf16.size() * 2);
    for (char16_t c : utf16) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    // A bad unit (a lone surrogate) occupies two bytes.
    return convertAll(3, bytes, "?", [](const char*, std::size_t left) { return left >= 2 ? 2 : left; });
}

std::wstring widenGbk(std::string_view gbk)
{
    static_assert(sizeof(wchar_t) == 4, "wchar_t must hold UTF-32");
    std::wstring out;
    out.reserve(gbk.size());
    Converter& conv = converter(4);
    const char* in = gbk.data();
    std::size_t left = gbk.size();
    std::string chunk;
    auto flush = [&] {
        for (std::size_t i = 0; i + 3 < chunk.size(); i += 4) {
            out.push_back(static_cast<wchar_t>(
                static_cast<unsigned char>(chunk[i]) | (static_cast<unsigned char>(chunk[i + 1]) << 8) |
                (static_cast<unsigned char>(chunk[i + 2]) << 16) | (static_cast<unsigned char>(chunk[i + 3]) << 24)));
        }
        chunk.clear();
    };
    while (left > 0) {
        const auto stop = conv.valid() ? conv.convert(in, left, chunk) : Converter::Stop::Invalid;
        flush();
        if (stop == Converter::Stop::Done) {
            break;
        }
        out.push_back(static_cast<wchar_t>(0xDC00 + static_cast<unsigned char>(*in)));
        ++in;
        --left;
    }
    return out;
}

std::string narrowWide(std::wstring_view wide)
{
    std::string out;
    out.reserve(wide.size() * 2);
    std::string run;  // UTF-32LE bytes of ordinary characters waiting for conversion
    auto flush = [&] {
        if (!run.empty()) {
            out += convertAll(5, run, "?", [](const char*, std::size_t left) { return left >= 4 ? 4 : left; });
            run.clear();
        }
    };
    for (wchar_t c : wide) {
        const auto u = static_cast<std::uint32_t>(c);
        if (u < 0x80) {
            flush();
            out.push_back(static_cast<char>(u));
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            flush();
            out.push_back(static_cast<char>(u - 0xDC00));
        } else {
            for (int i = 0; i < 4; ++i) {
                run.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
            }
        }
    }
    flush();
    return out;
}

std::size_t findText(std::string_view text, std::string_view needle, std::size_t from, bool ignoreCase)
{
    if (from > text.size()) {
        return npos;
    }
    if (needle.empty()) {
        return from;
    }
    if (needle.size() > text.size()) {
        return npos;
    }
    const std::size_t last = text.size() - needle.size();
    std::size_t pos = from;
    if (!ignoreCase) {
        // Fast path: memchr-driven candidate search, then a boundary check by
        // walking characters from the last known boundary.
        std::size_t boundary = from;
        while (pos <= last) {
            const std::size_t hit = text.find(needle, pos);
            if (hit == npos || hit > last) {
                return npos;
            }
            while (boundary < hit) {
                boundary += gbkCharLength(text, boundary);
            }
            if (boundary == hit) {
                return hit;
            }
            pos = boundary;  // the hit began on a trail byte: resume at the next character
        }
        return npos;
    }
    while (pos <= last) {
        if (matchesAt(text, pos, needle, true)) {
            return pos;
        }
        pos += gbkCharLength(text, pos);
    }
    return npos;
}

std::size_t findLastText(std::string_view text, std::string_view needle, bool ignoreCase)
{
    std::size_t found = npos;
    std::size_t pos = findText(text, needle, 0, ignoreCase);
    while (pos != npos) {
        found = pos;
        if (pos >= text.size()) {
            break;
        }
        pos = findText(text, needle, pos + gbkCharLength(text, pos), ignoreCase);
    }
    return found;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to, bool ignoreCase)
{
    if (from.empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = findText(text, from, pos, ignoreCase);
        if (hit == npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
}

std::string asciiLower(std::string_view text)
{
    std::string out(text);
    for (std::size_t i = 0; i < out.size();) {
        const std::size_t n = gbkCharLength(out, i);
        if (n == 1 && out[i] >= 'A' && out[i] <= 'Z') {
            out[i] = static_cast<char>(out[i] + 32);
        }
        i += n;
    }
    return out;
}

}  // namespace kestrelo
