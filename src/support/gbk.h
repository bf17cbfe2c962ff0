// GBK text layer: conversions and searches that respect double-byte characters.
//
// Core texts are GBK byte strings held in std::string. A lead byte is
// 0x81..0xFE and is followed by one trail byte (0x40..0xFE); trail bytes can
// be ASCII letters and punctuation, so every search here steps over whole
// characters and never matches inside one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrelo {

inline constexpr std::size_t npos = std::string_view::npos;

inline bool isGbkLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// Length in bytes of the character starting at pos: 2 for a lead byte with a
// byte after it, else 1. pos must be below text.size().
inline std::size_t gbkCharLength(std::string_view text, std::size_t pos)
{
    return (isGbkLeadByte(static_cast<unsigned char>(text[pos])) && pos + 1 < text.size()) ? 2 : 1;
}

// Conversions. Characters the target cannot hold, and invalid input bytes,
// become "?"; a conversion never stops early and never fails.
std::string utf8ToGbk(std::string_view utf8);
// The same conversion done by iconv directly; utf8ToGbk is table-driven and
// must agree with it byte for byte.
std::string utf8ToGbkViaIconv(std::string_view utf8);
// The first character of a UTF-8 text that GBK cannot hold (its UTF-8
// bytes), or the first byte that starts no valid UTF-8 character; empty
// when utf8ToGbk converts the whole text without a "?" of its own making.
std::string firstCharacterOutsideGbk(std::string_view utf8);
std::string gbkToUtf8(std::string_view gbk);
std::u16string gbkToUtf16(std::string_view gbk);
std::string utf16ToGbk(std::u16string_view utf16);

// A GBK path text as a file-system path (names on disk are UTF-8). Only
// for texts that are GBK to begin with (names made from item titles); a
// path the system or the user gave stays as it is.
std::filesystem::path fsPath(const std::string& gbkPath);

// Lossless widening for character-wise processing (regular expressions):
// each GBK character becomes one wchar_t; a byte that starts no valid
// character becomes U+DC00 + byte and narrowWide() turns it back into that
// byte, so narrowWide(widenGbk(x)) == x for any bytes x.
std::wstring widenGbk(std::string_view gbk);
std::string narrowWide(std::wstring_view wide);

// Searches over GBK text. `from` must be a character boundary (0 is).
// With ignoreCase, ASCII letters compare without regard to case; other
// bytes compare exactly. A match only ever starts on a character boundary,
// so it can never begin on a trail byte. An empty needle is found at `from`
// when from <= text.size().
std::size_t findText(std::string_view text, std::string_view needle, std::size_t from = 0, bool ignoreCase = false);
// The last occurrence starting on a character boundary, or npos.
std::size_t findLastText(std::string_view text, std::string_view needle, bool ignoreCase = false);
inline bool containsText(std::string_view text, std::string_view needle, bool ignoreCase = false)
{
    return findText(text, needle, 0, ignoreCase) != npos;
}
// Replaces every non-overlapping occurrence, left to right. An empty `from`
// leaves the text unchanged.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to, bool ignoreCase = false);

// Lower-cases ASCII letters that stand as characters of their own; the
// bytes of double-byte characters (trail bytes that look like letters
// included) pass unchanged.
std::string asciiLower(std::string_view text);

}  // namespace kestrelo
