// The picture references of a description text, found and rewritten in
// time proportional to the text, whatever the number of pictures.
//
// Each kind of reference stands for one case-insensitive pattern of the
// regular-expression facility the tests keep as the oracle of this scanner
// (RegexEngine, tests/common) and yields exactly the matches and first
// groups that facility finds with it, in the same order:
//   Tag         <IMG .*?"http://(.*?)".*?>
//   MobileTag   \<img\>http://(.*?)\<\/img\>
//   Background  background=""http://(.*?)""
// ("." is any character but the line feed; the text is GBK, so a match
// never starts on the trail byte of a double-byte character).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelo {

enum class PictureReference { Tag, MobileTag, Background };

// One match: the bytes [begin, end) of the text, and its address (the
// first group) at [addressBegin, addressEnd).
struct PictureMatch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t addressBegin = 0;
    std::size_t addressEnd = 0;

    bool operator==(const PictureMatch&) const = default;
};

// The pattern a kind of reference stands for, as RegexEngine reads it.
std::string_view picturePattern(PictureReference kind);

// Every match, left to right, each search resuming where the previous match
// ended.
std::vector<PictureMatch> findPictureReferences(std::string_view text, PictureReference kind);

// One rewrite of an address: every occurrence of `from` (ASCII letters
// without regard to case) becomes `to`.
struct AddressRewrite {
    std::string from;
    std::string to;
};

// The text after replaceAll(text, from, to, true) for each rewrite in turn,
// built once. Where the rewrites cannot interfere with one another (no
// replacement text takes part in a later search, no removal joins two
// pieces into a new occurrence) the occurrences are found in the original
// text in one sweep; otherwise the rewrites are applied one after another.
std::string rewriteAddresses(std::string_view text, const std::vector<AddressRewrite>& rewrites);

// The one sweep alone: false (and `out` unspecified) when the rewrites could
// interfere and must be applied one after another.
bool rewriteAddressesInOneSweep(std::string_view text, const std::vector<AddressRewrite>& rewrites, std::string& out);

}  // namespace kestrelo
