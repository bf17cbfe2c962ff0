// libFuzzer target: the page matcher on random pages. The first input byte
// picks one of the four layouts; the rest is the page.
//  - layoutMatches gives every non-overlapping match of the picked layout's
//    item and price patterns from left to right, as a plain iteration of the
//    engine over the whole text gives them (the matcher searches only where
//    a match can be; that must not change what it finds). Compared only
//    when the plain iteration ends without an engine error.
//  - matchItemPage (all four layouts on every input) takes its listing from
//    inside the page and reports the first layout whose item pattern
//    matches the listing, 0 when none does: the picked layout, when it
//    comes before the one reported, has no item match there; when it is
//    the one reported, it gives only items with an id, at most one per item
//    match.
#include <boost/regex.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "intake/page_layouts.h"

using kestrelo::fuzz::check;

namespace {

using Matches = std::vector<std::vector<std::string>>;

const boost::regex& plainPattern(int layout, bool price)
{
    static const std::vector<boost::regex> compiled = [] {
        std::vector<boost::regex> out;
        for (int n = 1; n <= 4; ++n) {
            for (const bool p : {false, true}) {
                out.emplace_back(kestrelo::layoutPattern(n, p), boost::regex::perl | boost::regex::icase);
            }
        }
        return out;
    }();
    return compiled[static_cast<std::size_t>((layout - 1) * 2 + (price ? 1 : 0))];
}

// The plain iteration; false on an engine error.
bool plainMatches(int layout, bool price, std::string_view text, Matches& out)
{
    try {
        const boost::regex& re = plainPattern(layout, price);
        for (boost::cregex_iterator it(text.data(), text.data() + text.size(), re), end; it != end; ++it) {
            std::vector<std::string> groups;
            for (std::size_t g = 0; g < it->size(); ++g) {
                groups.push_back((*it)[static_cast<int>(g)].str());
            }
            out.push_back(std::move(groups));
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void checkLayout(int layout, std::string_view text)
{
    for (const bool price : {false, true}) {
        const Matches found = kestrelo::layoutMatches(layout, price, text);
        Matches expected;
        if (plainMatches(layout, price, text, expected)) {
            check(found == expected, "the layout's matches are those of the plain iteration");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const int layout = (data[0] + 3) % 4 + 1;  // 1..4 picks that layout
    const std::string_view page(reinterpret_cast<const char*>(data) + 1, size - 1);

    checkLayout(layout, page);

    const std::string_view listing = kestrelo::listingPart(page);
    check(listing.empty() ||
              (listing.data() >= page.data() && listing.data() + listing.size() <= page.data() + page.size()),
          "the listing lies inside the page");
    const kestrelo::PageItems found = kestrelo::matchItemPage(page);
    check(found.layout >= 0 && found.layout <= 4, "a layout number is 0..4");
    if (found.layout == 0) {
        check(found.items.empty(), "no layout, no items");
    }
    if (found.layout == 0 || layout < found.layout) {
        check(kestrelo::layoutMatches(layout, false, listing).empty(), "a layout before the one found matched nothing");
    } else if (layout == found.layout) {
        check(kestrelo::layoutMatches(layout, false, listing).size() >= found.items.size(),
              "at most one item per item match");
    }
    for (const kestrelo::FoundItem& item : found.items) {
        check(!item.id.empty(), "every item has an id");
        check(item.id.size() + item.title.size() <= listing.size() && item.price.size() <= listing.size(),
              "an item's texts come from the listing");
    }
    return 0;
}
