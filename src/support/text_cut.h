// Pieces of GBK texts: the text between two markers, after the last one,
// without the spaces at its ends; page bytes as text.
#pragma once

#include <string>
#include <string_view>

namespace kestrelo {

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

}  // namespace kestrelo
