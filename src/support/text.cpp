/*
 * Text helpers for GBK strings: date stamps, cutting by markers, trimming, number reading and
 * writing, MD5 digits and a check for web addresses, plus a millisecond clock. Marker searches go
 * through findText and findLastText, so a match starts on a character boundary. Of the number
 * readers, the leading ones take what they can from the front and fall back to 0, while the strict
 * ones return nothing unless the entire text fits. A marker that is not found gives an empty text.
 * The functions share constants but no changing state.
 */
#include "support/text.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "support/gbk.h"

namespace kestrelo {
namespace {

const std::string_view kFullWidthSpace = "\xA1\xA1";

// Narrow literals in this file are GBK, so the quote placeholder below is
// the GBK spelling the callers pass.
const std::string_view kQuotePlaceholder = "#引号";

// Both markers of textBetween pass through here before the search; a marker without the
// placeholder comes back unchanged.
std::string unquoteMarker(std::string_view marker)
{
    return replaceAll(marker, kQuotePlaceholder, "\"");
}

// Parses the leading decimal number of ASCII text: white space, sign,
// digits, fraction. No exponent, no hexadecimal, no inf/nan.
double parseLeadingDecimal(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n' ||
                               text[i] == '\v' || text[i] == '\f')) {
        ++i;
    }
    // Collecting the characters first gives strtod a terminated string that holds nothing but
    // sign, digits and point, so "7e2" reads as 7.
    std::string number;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        number.push_back(text[i]);
        ++i;
    }
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        number.push_back(text[i]);
        ++i;
        digits = true;
    }
    if (i < text.size() && text[i] == '.') {
        number.push_back('.');
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            number.push_back(text[i]);
            ++i;
            digits = true;
        }
    }
    // Signs and points alone are no number, yet a point with digits on just one side is accepted.
    if (!digits) {
        return 0.0;
    }
    const double value = std::strtod(number.c_str(), nullptr);
    // Infinity, from a number beyond the range of double, is turned into 0.
    return std::isfinite(value) ? value : 0.0;
}

}  // namespace

std::string timeStampText(const std::tm& t)
{
    // tm counts years from 1900 and months from 0, so 124 and 0 stand for January 2024. Nothing is
    // padded with zeros.
    std::string out = std::to_string(t.tm_year + 1900) + "年" + std::to_string(t.tm_mon + 1) + "月" +
                      std::to_string(t.tm_mday) + "日";
    // The smallest unit that is not zero decides how much of the time is written. 14:00:00 gives
    // only the hour, 14:05:00 hour and minute, 00:00:05 all three with their zeros, and midnight
    // leaves the date alone.
    if (t.tm_sec != 0) {
        out += std::to_string(t.tm_hour) + "时" + std::to_string(t.tm_min) + "分" + std::to_string(t.tm_sec) + "秒";
    } else if (t.tm_min != 0) {
        out += std::to_string(t.tm_hour) + "时" + std::to_string(t.tm_min) + "分";
    } else if (t.tm_hour != 0) {
        out += std::to_string(t.tm_hour) + "时";
    }
    return out;
}

std::string timeStampText()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // The _r form fills the caller's own struct instead of a static one shared between threads.
    localtime_r(&now, &local);
    return timeStampText(local);
}

// Returns what lies between the first left marker and the first right marker after it. Case is
// ignored in the markers but kept in the result: "<b>x</b>" with "<B>" and "</B>" gives "x". An
// empty result can mean a missing marker or nothing between the two. An empty left marker starts
// at the beginning, and an empty right marker matches at once and yields an empty text.
std::string textBetween(std::string_view text, std::string_view left, std::string_view right)
{
    const std::string l = unquoteMarker(left);
    const std::string r = unquoteMarker(right);
    if (text.empty()) {
        return {};
    }
    const std::size_t start = findText(text, l, 0, true);
    if (start == npos) {
        return {};
    }
    const std::size_t from = start + l.size();
    const std::size_t end = findText(text, r, from, true);
    if (end == npos) {
        return {};
    }
    return std::string(text.substr(from, end - from));
}

std::string textAfterLast(std::string_view text, std::string_view marker)
{
    if (marker.empty()) {
        return {};
    }
    // Unlike textBetween, this compares case exactly and does not replace the quote placeholder.
    // "a/b/c" with "/" gives "c".
    const std::size_t pos = findLastText(text, marker, false);
    if (pos == npos) {
        return {};
    }
    return std::string(text.substr(pos + marker.size()));
}

// Removes ASCII and full-width spaces at both ends; tabs and line breaks stay.
std::string trimSpaces(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        if (text[begin] == ' ') {
            ++begin;
        } else if (text.substr(begin, 2) == kFullWidthSpace) {
            begin += 2;
        } else {
            break;
        }
    }
    // From the end, only whole characters may go: find the character
    // boundaries by walking forward once.
    std::size_t cut = end;
    std::size_t pos = begin;
    // End of the last character that is not a space. For "  a b  " begin is 2 and this ends at 5,
    // leaving "a b"; in a text of spaces alone it stays at begin and the result is empty.
    std::size_t lastKept = begin;
    while (pos < end) {
        const std::size_t n = gbkCharLength(text, pos);
        const bool space = (n == 1 && text[pos] == ' ') || (n == 2 && text.substr(pos, 2) == kFullWidthSpace);
        pos += n;
        if (!space) {
            lastKept = pos;
        }
    }
    cut = lastKept;
    return std::string(text.substr(begin, cut - begin));
}

// Replaces zero bytes one for one, so the length and all offsets stay the same.
std::string pageText(std::string_view bytes)
{
    std::string out(bytes);
    for (char& c : out) {
        if (c == '\0') {
            c = ' ';
        }
    }
    return out;
}

double leadingAsciiNumber(std::string_view text) { return parseLeadingDecimal(text); }

std::optional<long long> readWholeNumber(std::string_view text, long long min, long long max)
{
    if (text.empty()) {
        return std::nullopt;
    }
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Past max there is no way back into the range.
        const int digit = c - '0';
        // Tests whether value * 10 + digit would pass max without computing it. With max 20 and
        // value 2, digit 0 passes and digit 1 is refused, since (20 - 1) / 10 is 1. max < digit
        // comes first because a negative difference would truncate to 0 and let the digit in.
        if (max < digit || value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    // Leading zeros are allowed, so "007" is 7; min is compared once the number is complete.
    if (value < min) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> readPlainDecimal(std::string_view text, int maxIntegerDigits, int maxFractionDigits)
{
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const auto digitsOnly = [](std::string_view part) {
        for (const char c : part) {
            if (c < '0' || c > '9') {
                return false;
            }
        }
        return true;
    };
    // Rejects "1.2.3" through the fraction "2.3", and "5." through the point with nothing behind
    // it. The limits count digits as written, leading zeros included.
    if (whole.empty() || !digitsOnly(whole) || !digitsOnly(fraction) ||
        (point != std::string_view::npos && fraction.empty()) ||
        whole.size() > static_cast<std::size_t>(maxIntegerDigits) ||
        fraction.size() > static_cast<std::size_t>(maxFractionDigits)) {
        return std::nullopt;
    }
    // Computed here rather than with strtod, whose decimal point follows
    // the locale.
    double value = 0;
    for (const char c : whole) {
        value = value * 10 + (c - '0');
    }
    double scale = 1;
    // "0.25" adds 2 * 0.1 and then 5 * 0.01.
    for (const char c : fraction) {
        scale /= 10;
        value += (c - '0') * scale;
    }
    return value;
}

double leadingNumberAnyWidth(std::string_view text)
{
    // Full-width forms in GBK: digits A3 B0..A3 B9, plus A3 AB, minus A3 AD,
    // point A3 AE (and the ideographic full stop is not a point).
    std::string ascii;
    ascii.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = gbkCharLength(text, i);
        // A length of 2 guarantees that the trail byte exists; a lone A3 at the end of the text
        // has length 1 and is copied as it is. Full-width "1" and point followed by an ASCII "5"
        // become "1.5".
        if (n == 2 && static_cast<unsigned char>(text[i]) == 0xA3) {
            const auto trail = static_cast<unsigned char>(text[i + 1]);
            if (trail >= 0xB0 && trail <= 0xB9) {
                ascii.push_back(static_cast<char>('0' + (trail - 0xB0)));
            } else if (trail == 0xAB) {
                ascii.push_back('+');
            } else if (trail == 0xAD) {
                ascii.push_back('-');
            } else if (trail == 0xAE) {
                ascii.push_back('.');
            } else {
                break;
            }
        } else if (n == 1) {
            ascii.push_back(text[i]);
        } else {
            break;  // any other double-byte character ends the number
        }
        i += n;
    }
    return parseLeadingDecimal(ascii);
}

std::string writeNumber(double value)
{
    if (!std::isfinite(value)) {
        return "0";
    }
    if (value == 0.0) {
        value = 0.0;  // no "-0"
    }
    char buffer[64];
    // Rounding to 13 digits drops the binary noise of sums. Very large and very small values take
    // exponent form.
    std::snprintf(buffer, sizeof buffer, "%.13g", value);
    return buffer;
}

std::string md5Hex(std::string_view bytes)
{
    // Sized for the largest digest OpenSSL knows; MD5 fills 16 bytes of it.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half comes first: byte 0x3A is written "3a".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

std::string md5Hex16(std::string_view bytes) { return md5Hex(bytes).substr(8, 16); }

// Read from the wall clock, which can jump when the system time is set, so differences between two
// calls are no reliable duration.
long long currentMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool isWebAddress(std::string_view address)
{
    const std::string lower = asciiLower(address.substr(0, 8));
    std::size_t hostStart = 0;
    if (lower.rfind("http://", 0) == 0) {
        hostStart = 7;
    } else if (lower.rfind("https://", 0) == 0) {
        hostStart = 8;
    } else {
        return false;
    }
    if (hostStart >= address.size() || address[hostStart] == '/') {
        return false;
    }
    for (const char c : address) {
        // Refuses spaces and control characters anywhere in the address. The cast matters where
        // char is signed: bytes from 0x80 up would be negative and be refused too.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace kestrelo
