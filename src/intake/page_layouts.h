// Recognition of shop search result pages: the four page layouts and the
// items, titles and prices cut out of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrelo {

struct FoundItem {
    std::string id;  // never empty
    std::string title;
    std::string price;  // empty when the page has fewer prices than items

    friend bool operator==(const FoundItem&, const FoundItem&) = default;
};

struct PageItems {
    // 0 when no layout matched, else 1..4 in the order they are tried.
    int layout = 0;
    std::vector<FoundItem> items;
};

// The part of a page that holds the result list: after the first "排序"
// (or from the start when it does not occur) up to the first "到第" after
// that; empty when there is no "到第".
std::string_view listingPart(std::string_view pageText);

// The name of layout 1..4 ("普通", "旺铺", "店铺街", "新天猫"), GBK.
std::string layoutName(int layout);

// Tries the four layouts in order on the listing part of the page and
// returns the items of the first one whose item pattern matches. Matching
// is Perl syntax, case-insensitive, "." matching line breaks, on the GBK
// bytes. An error of the pattern engine (its complexity limit on a huge
// page) counts as no match for that pattern.
PageItems matchItemPage(std::string_view pageText);

// A name as the page shows it: HTML character references in GBK text
// ("&amp;", "&lt;", "&#26032;", "&#x4E2D;", the common named ones) become
// their characters; "&nbsp;" and control characters become a space; a
// reference to "|" (the list file's separator) or to a character GBK cannot
// hold, and anything that is not a reference, stay as they are. One pass:
// "&amp;lt;" becomes "&lt;".
std::string decodeEntities(std::string_view text);

// The item or price pattern of layout 1..4, and every non-overlapping match
// of it in `text` from left to right (each match as its whole text followed
// by its groups), as matchItemPage finds them.
std::string layoutPattern(int layout, bool price);
std::vector<std::vector<std::string>> layoutMatches(int layout, bool price, std::string_view text);

}  // namespace kestrelo
