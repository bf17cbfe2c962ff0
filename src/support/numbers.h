// Numbers read from texts and written as texts. All texts are GBK.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrelo {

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

}  // namespace kestrelo
