// Small text helpers shared by every part of the core. All texts are GBK.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelo {

// The local date and time as the log writes it: year 年 month 月 day 日,
// then hour 时 minute 分 second 秒, dropping the trailing zero parts (at
// midnight nothing follows 日). Numbers without leading zeros.
std::string timeStampText();
std::string timeStampText(const std::tm& local);

// The text between the first occurrence of `left` and the next occurrence of
// `right` after it; ASCII letters compare without regard to case; "#引号" in
// either marker stands for a double quote. Empty when either is missing.
// An empty left marker is found at the start of any non-empty text.
std::string textBetween(std::string_view text, std::string_view left, std::string_view right);

// The text after the last exact occurrence of `marker`, or empty.
std::string textAfterLast(std::string_view text, std::string_view marker);

// Removes half-width spaces and full-width spaces (A1 A1) at both ends.
std::string trimSpaces(std::string_view text);

// Page bytes as text: every zero byte becomes a space.
std::string pageText(std::string_view bytes);

// The decimal number at the start of the text (leading white space skipped,
// optional sign, digits, optional fraction); 0 when there is none.
double leadingAsciiNumber(std::string_view text);

// Like leadingAsciiNumber, with full-width digits, signs and point read as their
// ASCII forms.
double leadingNumberAnyWidth(std::string_view text);

// A whole number written as ASCII digits only (no sign, space, point,
// exponent or unit) and within [min, max]; nothing otherwise. "1e9", "2GB",
// "5 minutes", "2.5" and "-1" are not whole numbers.
std::optional<long long> readWholeNumber(std::string_view text, long long min, long long max);

// A plain decimal number: ASCII digits with at most one point that has
// digits on both sides ("12", "0.5"; not ".5", "5.", "+1", "1e2").
// `maxIntegerDigits` and `maxFractionDigits` bound its length.
std::optional<double> readPlainDecimal(std::string_view text, int maxIntegerDigits, int maxFractionDigits);

// The shortest form with at most 13 significant digits ("%.13g").
std::string writeNumber(double value);

// MD5 of the bytes as 32 lowercase hex digits, and characters 9..24 of it.
std::string md5Hex(std::string_view bytes);
std::string md5Hex16(std::string_view bytes);

// Milliseconds since the epoch, for file names and seeds.
long long currentMilliseconds();

// An address the desktop may hand to a web browser: "http://" or
// "https://" (any case) followed by a host, no white space or control
// characters anywhere.
bool isWebAddress(std::string_view address);

}  // namespace kestrelo
