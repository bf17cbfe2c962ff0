/*
 * Cuts pieces out of GBK texts and returns each as a new string, so results outlive the views
 * passed in. The marker functions give empty text both for a missing marker and for an empty
 * piece. No state is kept between calls.
 */
#include "support/text_cut.h"

#include "support/gbk.h"

namespace kestrelo {
namespace {

const std::string_view kFullWidthSpace = "\xA1\xA1";

// Narrow literals in this file are GBK, so the quote placeholder below is
// the GBK spelling the callers pass.
const std::string_view kQuotePlaceholder = "#引号";

std::string unquoteMarker(std::string_view marker) { return replaceAll(marker, kQuotePlaceholder, "\""); }

}  // namespace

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
    // Uses the marker's size after its placeholder became a single quote byte; the size of `left`
    // would overshoot. Searching from here lets both markers be equal: "a|b|c" cut between "|" and
    // "|" gives "b".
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
    const std::size_t pos = findLastText(text, marker, false);
    if (pos == npos) {
        return {};
    }
    return std::string(text.substr(pos + marker.size()));
}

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
    // Ends just past the last character that is not a space, so inner spaces stay: in "  a b  "
    // begin is 2, this stops at 5 and "a b" remains. A text of spaces alone leaves it at begin,
    // giving empty text.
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

}  // namespace kestrelo
