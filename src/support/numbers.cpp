/*
 * Turns texts into numbers and numbers into text. Two readers are lenient: they share
 * parseLeadingDecimal, take the number at the front, ignore what follows it and answer 0 when
 * there is none, and the any-width one first rewrites full-width characters as ASCII. The other
 * two are strict and accept the entire text or return nothing. No state is kept between calls.
 */
#include "support/numbers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "support/gbk.h"

namespace kestrelo {
namespace {

// Parses the leading decimal number of ASCII text: white space, sign,
// digits, fraction. No exponent, no hexadecimal, no inf/nan.
double parseLeadingDecimal(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n' ||
                               text[i] == '\v' || text[i] == '\f')) {
        ++i;
    }
    // Only the accepted characters are copied, so strtod sees a zero-terminated string and never
    // meets an exponent or "0x": "12e3" is handed over as "12".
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
    // One digit on either side of the point is enough, so "5." and ".5" are numbers here, while
    // "-" and "." alone are not.
    if (!digits) {
        return 0.0;
    }
    const double value = std::strtod(number.c_str(), nullptr);
    // A digit run too long for a double becomes infinity in strtod and reads as 0.
    return std::isfinite(value) ? value : 0.0;
}

}  // namespace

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
        // Checked before multiplying, so value never overflows. With max 255 and value 25, digit 5
        // passes as (255 - 5) / 10 is 25, but digit 6 gives 24 and is refused. The first test is
        // needed for small limits: with max 5 and digit 7, -2 / 10 truncates to 0 and the second
        // test alone would let 7 through.
        if (max < digit || value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    // The lower limit can only be judged on the complete number, because its first digits may well
    // be below min.
    if (value < min) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> readPlainDecimal(std::string_view text, int maxIntegerDigits, int maxFractionDigits)
{
    const std::size_t point = text.find('.');
    // Without a point this is substr(0, npos), the whole text. A second point lands in the
    // fraction, where digitsOnly refuses it.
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
    // The fraction is empty for both "5" and "5."; only the presence of a point tells the valid
    // one from the other.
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
    // Each digit weighs a tenth of the one before: "2.75" goes 2, then 2.7, then 2.75.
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
            // Letters and other ASCII are copied too; parseLeadingDecimal stops at them.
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
    // Thirteen digits hide binary rounding, so 0.1 + 0.2 gives "0.3". A value that rounds to 1e13
    // or more comes out in exponent form, "1e+13", which the readers above do not take as that
    // number.
    std::snprintf(buffer, sizeof buffer, "%.13g", value);
    return buffer;
}

}  // namespace kestrelo
