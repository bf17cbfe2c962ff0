#include "package/picture_references.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "support/gbk.h"

namespace kestrelo {

namespace {

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// The lower-case literal `lower` at `pos`, ASCII letters of the text in any
// case. The literal must fit before `limit`.
bool literalAt(std::string_view text, std::size_t pos, std::string_view lower, std::size_t limit)
{
    if (pos + lower.size() > limit) {
        return false;
    }
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (fold(static_cast<unsigned char>(text[pos + i])) != static_cast<unsigned char>(lower[i])) {
            return false;
        }
    }
    return true;
}

std::size_t findByte(std::string_view text, char c, std::size_t from, std::size_t limit)
{
    if (from >= limit) {
        return npos;
    }
    const void* hit = std::memchr(text.data() + from, c, limit - from);
    return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// The first position in [from, limit) where `lower` (whose first byte is
// not a letter) stands entirely before `limit`.
std::size_t findLiteral(std::string_view text, std::string_view lower, std::size_t from, std::size_t limit)
{
    while (true) {
        const std::size_t hit = findByte(text, lower[0], from, limit);
        if (hit == npos) {
            return npos;
        }
        if (literalAt(text, hit, lower, limit)) {
            return hit;
        }
        from = hit + 1;
    }
}

// The end of the line holding `pos`: the next line feed at or after it, or
// the end of the text. Asked for with positions that never decrease, so
// that the search for line feeds covers the text once.
class LineEnds {
public:
    explicit LineEnds(std::string_view text) : text_(text) {}
    std::size_t at(std::size_t pos)
    {
        if (known_ == npos || known_ < pos) {
            const std::size_t hit = findByte(text_, '\n', pos, text_.size());
            known_ = hit == npos ? text_.size() : hit;
        }
        return known_;
    }

private:
    std::string_view text_;
    std::size_t known_ = npos;
};

// Whether a lead byte and the byte after it form one character when the
// text is read character by character for matching (the conversion's own
// table of valid pairs).
bool formsPair(unsigned char lead, unsigned char trail)
{
    static const std::vector<bool> valid = [] {
        std::vector<bool> table(0x10000, false);
        for (unsigned a = 0x81; a <= 0xFE; ++a) {
            for (unsigned b = 0x40; b <= 0xFE; ++b) {
                const char pair[2] = {static_cast<char>(a), static_cast<char>(b)};
                table[a << 8 | b] = widenGbk(std::string_view(pair, 2)).size() == 1;
            }
        }
        return table;
    }();
    return valid[static_cast<unsigned>(lead) << 8 | trail];
}

// Whether the ASCII byte at `pos` starts a character of its own when the
// text is read for matching: bytes from 0x80 on begin a stretch that runs
// up to the next byte below 0x40, and inside it a lead byte takes the next
// byte along when the two form a valid pair.
bool startsCharacter(std::string_view text, std::size_t pos)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t start = pos;
    while (start > 0 && bytes[start - 1] >= 0x40) {
        --start;
    }
    while (start < pos && bytes[start] < 0x80) {
        ++start;
    }
    std::size_t i = start;
    while (i < pos) {
        i += (bytes[i] >= 0x81 && bytes[i] <= 0xFE && formsPair(bytes[i], bytes[i + 1])) ? 2 : 1;
    }
    return i == pos;
}

// The literals the three kinds of reference are found by (lower case; the
// search folds the text's letters).
constexpr std::string_view kTagOpen = "<img ";
constexpr std::string_view kQuotedAddress = "\"http://";
constexpr std::string_view kMobileTagOpen = "<img>http://";
constexpr std::string_view kMobileTagClose = "</img>";
constexpr std::string_view kBackgroundOpen = "background=\"\"http://";
constexpr std::string_view kBackgroundClose = "\"\"";
// Where the "=" stands in kBackgroundOpen.
constexpr std::size_t kBackgroundEquals = kBackgroundOpen.find('=');

// <IMG .*?"http://(.*?)".*?>
// From an "<IMG " the shortest choice is the only one worth trying: the
// first "http:// after it, the first quote after that, the first ">" after
// that, all on the same line. When any of them is missing, every later
// "<IMG " of the line lacks it too, so the search resumes on the next line.
std::vector<PictureMatch> findTags(std::string_view text)
{
    std::vector<PictureMatch> found;
    LineEnds lines(text);
    std::size_t pos = 0;
    while (true) {
        const std::size_t start = findLiteral(text, kTagOpen, pos, text.size());
        if (start == npos) {
            return found;
        }
        const std::size_t line = lines.at(start);
        const std::size_t open = findLiteral(text, kQuotedAddress, start + kTagOpen.size(), line);
        const std::size_t close = open == npos ? npos : findByte(text, '"', open + kQuotedAddress.size(), line);
        const std::size_t end = close == npos ? npos : findByte(text, '>', close + 1, line);
        if (end == npos) {
            pos = line + 1;
            if (pos >= text.size()) {
                return found;
            }
            continue;
        }
        found.push_back({start, end + 1, open + kQuotedAddress.size(), close});
        pos = end + 1;
    }
}

// \<img\>http://(.*?)\<\/img\>: the first "</img>" after the opening, on
// the same line.
std::vector<PictureMatch> findMobileTags(std::string_view text)
{
    std::vector<PictureMatch> found;
    LineEnds lines(text);
    std::size_t pos = 0;
    while (true) {
        const std::size_t start = findLiteral(text, kMobileTagOpen, pos, text.size());
        if (start == npos) {
            return found;
        }
        const std::size_t line = lines.at(start);
        const std::size_t close = findLiteral(text, kMobileTagClose, start + kMobileTagOpen.size(), line);
        if (close == npos) {
            pos = line + 1;
            if (pos >= text.size()) {
                return found;
            }
            continue;
        }
        found.push_back({start, close + kMobileTagClose.size(), start + kMobileTagOpen.size(), close});
        pos = close + kMobileTagClose.size();
    }
}

// background=""http://(.*?)"": the first pair of quotes after the opening,
// on the same line. The opening is found by its "=", and its "b" must start
// a character (it can be the trail byte of a double-byte one).
std::vector<PictureMatch> findBackgrounds(std::string_view text)
{
    std::vector<PictureMatch> found;
    LineEnds lines(text);
    std::size_t pos = 0;
    std::size_t equals = kBackgroundEquals;
    while (true) {
        equals = findByte(text, '=', std::max(equals, pos + kBackgroundEquals), text.size());
        if (equals == npos) {
            return found;
        }
        const std::size_t start = equals - kBackgroundEquals;
        if (!literalAt(text, start, kBackgroundOpen, text.size()) || !startsCharacter(text, start)) {
            ++equals;
            continue;
        }
        const std::size_t line = lines.at(start);
        std::size_t close = findLiteral(text, kBackgroundClose, start + kBackgroundOpen.size(), line);
        if (close == npos) {
            pos = line + 1;
            if (pos >= text.size()) {
                return found;
            }
            continue;
        }
        found.push_back({start, close + kBackgroundClose.size(), start + kBackgroundOpen.size(), close});
        pos = close + kBackgroundClose.size();
    }
}

// ---- rewriting ----

constexpr std::string_view kScheme = "http://";

std::string rewriteOneByOne(std::string_view text, const std::vector<AddressRewrite>& rewrites)
{
    std::string result(text);
    for (const AddressRewrite& r : rewrites) {
        result = replaceAll(result, r.from, r.to, true);
    }
    return result;
}

bool containsScheme(std::string_view text)
{
    for (std::size_t i = 0; i + kScheme.size() <= text.size(); ++i) {
        if (literalAt(text, i, kScheme, text.size())) {
            return true;
        }
    }
    return false;
}

// Whether the text ends with the first 1..6 characters of "http://".
bool endsWithSchemeStart(std::string_view text)
{
    for (std::size_t k = 1; k < kScheme.size() && k <= text.size(); ++k) {
        if (literalAt(text, text.size() - k, kScheme.substr(0, k), text.size())) {
            return true;
        }
    }
    return false;
}

bool isLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// The distinct addresses, case-folded and sorted. The addresses that stand
// at a place of the text are the greatest address not above the text from
// there, when it stands there whole, and those of its shorter addresses
// (its prefixes among the addresses) that do; how far an address could
// follow the text from there is the longer common beginning with that
// address and the next one.
class AddressSet {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;

    // The key number of each address (equal addresses share one).
    std::vector<std::uint32_t> build(const std::vector<AddressRewrite>& rewrites)
    {
        std::vector<std::pair<std::string, std::uint32_t>> folded;
        for (std::uint32_t r = 0; r < rewrites.size(); ++r) {
            if (rewrites[r].from.empty()) {
                continue;
            }
            std::string key(rewrites[r].from);
            for (char& c : key) {
                c = static_cast<char>(fold(static_cast<unsigned char>(c)));
            }
            folded.emplace_back(std::move(key), r);
        }
        std::sort(folded.begin(), folded.end());
        std::vector<std::uint32_t> keyOfRewrite(rewrites.size(), kNone);
        std::vector<std::uint32_t> prefixes;  // the chain of keys that are prefixes of the current one
        for (auto& [key, r] : folded) {
            if (keys_.empty() || keys_.back() != key) {
                while (!prefixes.empty() && !key.starts_with(keys_[prefixes.back()])) {
                    prefixes.pop_back();
                }
                parent_.push_back(prefixes.empty() ? kNone : prefixes.back());
                prefixes.push_back(static_cast<std::uint32_t>(keys_.size()));
                keys_.push_back(std::move(key));
            }
            keyOfRewrite[r] = static_cast<std::uint32_t>(keys_.size() - 1);
        }
        return keyOfRewrite;
    }

    std::uint32_t keyCount() const { return static_cast<std::uint32_t>(keys_.size()); }
    std::size_t length(std::uint32_t key) const { return keys_[key].size(); }

    // Calls found(key) for each address that stands at `pos` and returns
    // where following the addresses from there stops (the first byte that
    // continues none of them).
    template <typename Found>
    std::size_t walk(std::string_view text, std::size_t pos, Found found) const
    {
        // The greatest key not above the text from pos. Every key between
        // the two bounds shares with the text at least the shorter of the
        // bounds' common beginnings with it, so comparisons start there.
        std::size_t low = 0;
        std::size_t high = keys_.size();
        std::size_t sharedLow = 0;   // with the key before `low` (none: 0)
        std::size_t sharedHigh = 0;  // with the key at `high` (none: 0)
        while (low < high) {
            const std::size_t mid = (low + high) / 2;
            const auto [order, shared] = compare(keys_[mid], text, pos, std::min(sharedLow, sharedHigh));
            if (order <= 0) {
                low = mid + 1;
                sharedLow = shared;
            } else {
                high = mid;
                sharedHigh = shared;
            }
        }
        // Now `low` == `high`: the bounds are the neighbours of the text in
        // the order, the keys with the longest common beginnings.
        if (low > 0) {
            for (std::uint32_t key = static_cast<std::uint32_t>(low - 1); key != kNone; key = parent_[key]) {
                if (keys_[key].size() <= sharedLow) {
                    found(key);
                }
            }
        }
        return pos + std::max(sharedLow, sharedHigh);
    }

private:
    // The order of `key` against the text from `pos` (negative: the key
    // comes first, also when it is a beginning of that text) and the length
    // of their common beginning, whose first `known` bytes are known to agree.
    static std::pair<int, std::size_t> compare(const std::string& key, std::string_view text, std::size_t pos,
                                               std::size_t known)
    {
        std::size_t i = known;
        while (i < key.size() && pos + i < text.size()) {
            const auto k = static_cast<unsigned char>(key[i]);
            const unsigned char t = fold(static_cast<unsigned char>(text[pos + i]));
            if (k != t) {
                return {k < t ? -1 : 1, i};
            }
            ++i;
        }
        return {i == key.size() ? -1 : 1, i};
    }

    std::vector<std::string> keys_;
    std::vector<std::uint32_t> parent_;  // the longest key that is a prefix of this one
};

// One occurrence chosen for replacement: [begin, end) becomes `to`.
struct Piece {
    std::size_t begin;
    std::size_t end;
    const std::string* to;
};

// The rewrites done in one sweep, or false when they could interfere.
//
// Every address begins with "http://", so every occurrence the one-by-one
// rewrites can ever find begins at such a scheme. The sweep assumes that
// all of them stand in the original text: no replacement text holds or
// helps form a scheme, no address found at an original scheme runs into a
// place that an earlier rewrite changed, and every scheme starts a character
// (or not) exactly as it does in the original text. Under these conditions
// the rewrite of each address replaces exactly its occurrences, left to right
// and without overlap, among those no earlier rewrite consumed; the checks
// below make sure they hold, and the caller falls back to the one-by-one
// form when they do not.
}  // namespace

bool rewriteAddressesInOneSweep(std::string_view text, const std::vector<AddressRewrite>& rewrites, std::string& out)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (const AddressRewrite& r : rewrites) {
        if (!r.from.empty() &&
            (!literalAt(r.from, 0, kScheme, r.from.size()) || containsScheme(r.to) || endsWithSchemeStart(r.to))) {
            return false;
        }
    }
    AddressSet tree;
    const std::vector<std::uint32_t> keyOfRewrite = tree.build(rewrites);

    // Every scheme of the text, whether it starts a character, where the
    // run of lead bytes before it begins, and how far an address could
    // follow it.
    struct Scheme {
        std::size_t pos;
        std::size_t leadRunStart;
        std::size_t reach;
        bool consumed;
    };
    std::vector<Scheme> schemes;
    std::vector<std::vector<std::uint32_t>> occurrences(tree.keyCount());  // scheme numbers per key
    constexpr std::size_t kColonAt = kScheme.find(':');
    for (std::size_t colon = findByte(text, ':', kColonAt, text.size()); colon != npos;
         colon = findByte(text, ':', colon + 1, text.size())) {
        const std::size_t pos = colon - kColonAt;
        if (!literalAt(text, pos, kScheme, text.size())) {
            continue;
        }
        std::size_t run = pos;
        while (run > 0 && isLead(bytes[run - 1])) {
            --run;
        }
        const auto number = static_cast<std::uint32_t>(schemes.size());
        const bool starts = (pos - run) % 2 == 0;
        const std::size_t reach = tree.walk(text, pos, [&](std::uint32_t key) {
            if (starts) {
                occurrences[key].push_back(number);
            }
        });
        schemes.push_back({pos, run, reach, false});
    }

    // The rewrites in turn, each over the occurrences of its address that
    // earlier ones left.
    std::vector<Piece> pieces;
    std::vector<bool> done(tree.keyCount(), false);
    for (std::size_t r = 0; r < rewrites.size(); ++r) {
        const std::uint32_t key = keyOfRewrite[r];
        if (key == AddressSet::kNone || done[key]) {
            continue;
        }
        done[key] = true;
        std::size_t lastEnd = 0;
        for (const std::uint32_t number : occurrences[key]) {
            const std::size_t pos = schemes[number].pos;
            if (pos < lastEnd || schemes[number].consumed) {
                continue;
            }
            lastEnd = pos + tree.length(key);
            pieces.push_back({pos, lastEnd, &rewrites[r].to});
            for (std::size_t s = number; s < schemes.size() && schemes[s].pos < lastEnd; ++s) {
                if (schemes[s].consumed) {
                    return false;  // overlaps an earlier replacement
                }
                schemes[s].consumed = true;
            }
        }
    }
    if (pieces.empty()) {
        out.assign(text);
        return true;
    }
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.begin < b.begin; });

    std::size_t nextScheme = 0;
    std::size_t furthestReach = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        if (i > 0 && pieces[i - 1].end > piece.begin) {
            return false;
        }
        // No address followed from an earlier scheme may reach the change.
        while (nextScheme < schemes.size() && schemes[nextScheme].pos < piece.begin) {
            furthestReach = std::max(furthestReach, schemes[nextScheme].reach);
            ++nextScheme;
        }
        if (furthestReach >= piece.begin) {
            return false;
        }
        // No scheme may start before the change and run into it.
        if (endsWithSchemeStart(text.substr(0, piece.begin))) {
            return false;
        }
    }
    // A scheme right after a change, or one after lead bytes of which a change
    // took any, could start a character where the original does not.
    std::size_t p = 0;
    for (const Scheme& scheme : schemes) {
        while (p < pieces.size() && pieces[p].end <= scheme.pos) {
            if (pieces[p].end == scheme.pos) {
                return false;
            }
            ++p;
        }
        if (scheme.leadRunStart < scheme.pos) {
            const std::size_t from = scheme.leadRunStart == 0 ? 0 : scheme.leadRunStart - 1;
            // The pieces that end after `from` and begin before the scheme.
            auto it = std::lower_bound(pieces.begin(), pieces.end(), scheme.pos,
                                       [](const Piece& piece, std::size_t pos) { return piece.begin < pos; });
            if (it != pieces.begin() && std::prev(it)->end > from) {
                return false;
            }
        }
    }

    std::size_t size = text.size();
    for (const Piece& piece : pieces) {
        size = size - (piece.end - piece.begin) + piece.to->size();
    }
    out.clear();
    out.reserve(size);
    std::size_t at = 0;
    for (const Piece& piece : pieces) {
        out.append(text.substr(at, piece.begin - at));
        out.append(*piece.to);
        at = piece.end;
    }
    out.append(text.substr(at));
    return true;
}

std::string_view picturePattern(PictureReference kind)
{
    switch (kind) {
    case PictureReference::Tag: return "<IMG .*?\"http://(.*?)\".*?>";
    case PictureReference::MobileTag: return "\\<img\\>http://(.*?)\\<\\/img\\>";
    case PictureReference::Background: break;
    }
    return "background=\"\"http://(.*?)\"\"";
}

std::vector<PictureMatch> findPictureReferences(std::string_view text, PictureReference kind)
{
    switch (kind) {
    case PictureReference::Tag: return findTags(text);
    case PictureReference::MobileTag: return findMobileTags(text);
    case PictureReference::Background: break;
    }
    return findBackgrounds(text);
}

std::string rewriteAddresses(std::string_view text, const std::vector<AddressRewrite>& rewrites)
{
    std::string out;
    if (rewrites.empty()) {
        out.assign(text);
        return out;
    }
    if (rewriteAddressesInOneSweep(text, rewrites, out)) {
        return out;
    }
    return rewriteOneByOne(text, rewrites);
}

}  // namespace kestrelo
