#include "intake/page_layouts.h"

#include <boost/regex.hpp>

#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>

#include "support/gbk.h"
#include "support/text_cut.h"

namespace kestrelo {
namespace {

// A piece every match of a pattern must contain, in order: a literal text
// in lower case (compared without regard to ASCII case, byte by byte, as the
// engine does) or, when empty, the closing "\n\s*</a>" of layout 1.
struct Piece {
    std::string_view text;  // empty for the closing piece
};
constexpr Piece kLineBreakThenCloseLink{{}};

struct LayoutPattern {
    const char* pattern;
    // The pattern's fixed pieces; between two of them the pattern only has
    // lazy "anything" gaps.
    std::vector<Piece> pieces;
};

enum class IdRule { BetweenIdAndAmpersand, Group1, Group2, BeforeAmpersand };

struct Layout {
    const char* name;
    LayoutPattern item;
    LayoutPattern price;
    IdRule idRule;
    int titleGroup;
};

// "\n" inside these patterns is a real line feed of the stored pattern;
// "\\s" is the pattern escape.
const std::vector<Layout>& layouts()
{
    static const std::vector<Layout> all = {
        {"普通",
         {"<a target=\"_blank\" href=\"(.*?)\" class=\"permalink\" style=\"\">\n(.*?)\n\\s*</a>",
          {{"<a target=\"_blank\" href=\""}, {"\" class=\"permalink\" style=\"\">\n"}, kLineBreakThenCloseLink}},
         {"&yen;</s><strong>(.*?)</strong>\n", {{"&yen;</s><strong>"}, {"</strong>\n"}}},
         IdRule::BetweenIdAndAmpersand,
         2},
        {"旺铺",
         {"<a class=\"item-name\" href=\".*?id=(.*?)\" target=\"_blank\">(.*?)</a>",
          {{"<a class=\"item-name\" href=\""}, {"id="}, {"\" target=\"_blank\">"}, {"</a>"}}},
         {"<span class=\"c-price\">(.*?)</span>", {{"<span class=\"c-price\">"}, {"</span>"}}},
         IdRule::Group1,
         2},
        {"店铺街",
         {"<a title=\"(.*?)\"  href=\".*?id=(.*?)\" target=\"_blank\">",
          {{"<a title=\""}, {"\"  href=\""}, {"id="}, {"\" target=\"_blank\">"}}},
         {"<strong>(.*?) 元</strong>", {{"<strong>"}, {" 元</strong>"}}},
         IdRule::Group2,
         1},
        {"新天猫",
         {"<a class=\"item-name\"[\\s\\S]*?href=\".*?id=(.*?)\" target=\"_blank\">(.*?)</a>",
          {{"<a class=\"item-name\""}, {"href=\""}, {"id="}, {"\" target=\"_blank\">"}, {"</a>"}}},
         {"<span class=\"c-price\">(.*?)</span>", {{"<span class=\"c-price\">"}, {"</span>"}}},
         IdRule::BeforeAmpersand,
         2},
    };
    return all;
}

struct CompiledLayout {
    boost::regex item;
    boost::regex price;
};

// Compiled once; a const boost::regex may be used by many threads at once.
const std::vector<CompiledLayout>& compiledLayouts()
{
    static const std::vector<CompiledLayout> compiled = [] {
        std::vector<CompiledLayout> out;
        const auto flags = boost::regex::perl | boost::regex::icase;
        for (const Layout& layout : layouts()) {
            out.push_back({boost::regex(layout.item.pattern, flags), boost::regex(layout.price.pattern, flags)});
        }
        return out;
    }();
    return compiled;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with ASCII capitals lowered byte by byte, as the engine's
// case-insensitive comparison sees it (trail bytes included).
std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        c = lowerAscii(c);
    }
    return out;
}

// Searches in lowered text for a lowered literal.
std::size_t findFrom(std::string_view lower, std::string_view literal, std::size_t from)
{
    return from > lower.size() ? npos : lower.find(literal, from);
}

// The last occurrence of `literal` that ends at or before `limit`.
std::size_t findLastBefore(std::string_view lower, std::string_view literal, std::size_t limit)
{
    if (literal.empty() || limit < literal.size()) {
        return npos;
    }
    const char first = literal[0];
    for (std::size_t at = limit - literal.size() + 1; at-- > 0;) {
        if (lower[at] == first && std::memcmp(lower.data() + at, literal.data(), literal.size()) == 0) {
            return at;
        }
    }
    return npos;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

struct Span {
    std::size_t begin = npos;
    std::size_t end = npos;
};

// The occurrence of the piece that starts last among those ending at or
// before `limit`.
Span lastPieceBefore(std::string_view lower, std::string_view piece, std::size_t limit)
{
    const std::string_view literal = piece.empty() ? std::string_view("</a>") : piece;
    for (std::size_t at = findLastBefore(lower, literal, limit); at != npos;
         at = at == 0 ? npos : findLastBefore(lower, literal, at + literal.size() - 1)) {
        if (!piece.empty()) {
            return {at, at + literal.size()};
        }
        // "\n\s*</a>": white space before "</a>" that holds a line feed;
        // the last line feed in it gives the latest start.
        for (std::size_t k = at; k-- > 0 && isSpace(lower[k]);) {
            if (lower[k] == '\n') {
                return {k, at + literal.size()};
            }
        }
    }
    return {};
}

using Groups = std::vector<std::string>;  // [0] whole match, [1..] groups

// Every non-overlapping match from left to right, as the engine's iterator
// gives them. Every match holds the pattern's pieces in order, so matches
// can only start at or before the last place from which the pieces can
// still be completed, and end with the last occurrence of the final piece:
// the engine is run only from such starts and only on that range, which
// spares it the quadratic search a hostile page would otherwise cost. An
// engine error (the complexity limit, memory) counts as no match at all.
std::vector<Groups> allMatches(const boost::regex& re, const LayoutPattern& pattern, std::string_view text,
                               std::string_view lower)
{
    std::vector<Groups> out;
    std::size_t limit = text.size();
    std::size_t rangeEnd = npos;
    for (std::size_t i = pattern.pieces.size(); i-- > 0;) {
        const Span span = lastPieceBefore(lower, pattern.pieces[i].text, limit);
        if (span.begin == npos) {
            return out;
        }
        if (rangeEnd == npos) {
            rangeEnd = span.end;
        }
        limit = span.begin;
    }
    const std::size_t lastStart = limit;
    const std::string_view firstPiece = pattern.pieces.front().text;
    // The engine takes the working memory of a search from a block cache
    // inside the compiled Boost library and hands blocks from thread to
    // thread there, out of sight of the thread sanitizer. One search at a
    // time keeps that hand-over ordered by a lock it can see; a search costs
    // well under a millisecond per page against a fetch of tens of ms.
    static std::mutex engineLock;
    std::lock_guard lock(engineLock);
    try {
        std::size_t from = 0;
        while (from <= lastStart) {
            const std::size_t start = findFrom(lower, firstPiece, from);
            if (start == npos || start > lastStart) {
                break;
            }
            boost::cmatch match;
            const auto flags = boost::match_continuous | (start > 0 ? boost::match_prev_avail : boost::match_default);
            if (!boost::regex_search(text.data() + start, text.data() + rangeEnd, match, re, flags) ||
                match[0].length() == 0) {
                from = start + 1;
                continue;
            }
            Groups groups;
            groups.reserve(match.size());
            for (std::size_t g = 0; g < match.size(); ++g) {
                const auto& sub = match[static_cast<int>(g)];
                groups.push_back(sub.matched ? sub.str() : std::string());
            }
            out.push_back(std::move(groups));
            from = static_cast<std::size_t>(match[0].second - text.data());
        }
    } catch (const std::exception&) {
        out.clear();
    }
    return out;
}

std::string group(const Groups& groups, int n)
{
    return n >= 0 && static_cast<std::size_t>(n) < groups.size() ? groups[static_cast<std::size_t>(n)] : std::string();
}

}  // namespace

std::string_view listingPart(std::string_view pageText)
{
    std::string_view rest = pageText;
    const std::size_t sortAt = findText(pageText, "排序");
    if (sortAt != npos) {
        rest = pageText.substr(sortAt + std::string_view("排序").size());
    }
    const std::size_t endAt = findText(rest, "到第");
    if (endAt == npos) {
        return {};
    }
    return rest.substr(0, endAt);
}

std::string layoutName(int layout)
{
    if (layout < 1 || layout > static_cast<int>(layouts().size())) {
        return {};
    }
    return layouts()[static_cast<std::size_t>(layout - 1)].name;
}

std::string layoutPattern(int layout, bool price)
{
    if (layout < 1 || layout > static_cast<int>(layouts().size())) {
        return {};
    }
    const Layout& l = layouts()[static_cast<std::size_t>(layout - 1)];
    return price ? l.price.pattern : l.item.pattern;
}

std::vector<std::vector<std::string>> layoutMatches(int layout, bool price, std::string_view text)
{
    if (layout < 1 || layout > static_cast<int>(layouts().size())) {
        return {};
    }
    const auto n = static_cast<std::size_t>(layout - 1);
    const Layout& l = layouts()[n];
    const std::string lower = lowered(text);
    return price ? allMatches(compiledLayouts()[n].price, l.price, text, lower)
                 : allMatches(compiledLayouts()[n].item, l.item, text, lower);
}

namespace {

struct NamedEntity {
    const char* name;
    std::uint32_t codePoint;
};

const NamedEntity kNamedEntities[] = {
    {"amp", '&'},       {"lt", '<'},       {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
    {"nbsp", ' '},      {"ldquo", 0x201C}, {"rdquo", 0x201D},  {"lsquo", 0x2018},  {"rsquo", 0x2019},
    {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013},  {"middot", 0x00B7}, {"times", 0x00D7},
    {"divide", 0x00F7}, {"deg", 0x00B0},   {"plusmn", 0x00B1}, {"yen", 0x00A5},    {"copy", 0x00A9},
    {"reg", 0x00AE},    {"trade", 0x2122},
};

std::string utf8Of(std::uint32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// The GBK text of one referenced character, or empty when it is to stay a
// reference.
std::string characterOf(std::uint32_t c)
{
    if (c == '|' || c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return {};
    }
    if (c < 0x20 || c == 0x7F) {
        return " ";
    }
    const std::string gbk = utf8ToGbk(utf8Of(c));
    return gbk == "?" && c != '?' ? std::string() : gbk;
}

bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string decodeEntities(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        // "&" (0x26) and ";" are never trail bytes of a GBK character.
        const std::size_t amp = text.find('&', at);
        if (amp == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, amp - at));
        at = amp + 1;
        std::size_t end = at;
        while (end < text.size() && end - at <= 10 && (isAsciiAlnum(text[end]) || (end == at && text[end] == '#'))) {
            ++end;
        }
        std::string decoded;
        if (end < text.size() && text[end] == ';' && end > at) {
            const std::string_view name = text.substr(at, end - at);
            if (name[0] == '#' && name.size() > 1) {
                const bool hex = name[1] == 'x' || name[1] == 'X';
                const std::string_view digits = name.substr(hex ? 2 : 1);
                std::uint32_t value = 0;
                bool valid = !digits.empty() && digits.size() <= 7;
                for (char c : digits) {
                    int d = -1;
                    if (c >= '0' && c <= '9') {
                        d = c - '0';
                    } else if (hex && c >= 'a' && c <= 'f') {
                        d = c - 'a' + 10;
                    } else if (hex && c >= 'A' && c <= 'F') {
                        d = c - 'A' + 10;
                    }
                    if (d < 0) {
                        valid = false;
                        break;
                    }
                    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
                }
                if (valid) {
                    decoded = characterOf(value);
                }
            } else {
                for (const NamedEntity& entity : kNamedEntities) {
                    if (name == entity.name) {
                        decoded = characterOf(entity.codePoint);
                        break;
                    }
                }
            }
        }
        if (decoded.empty()) {
            out += '&';
        } else {
            out += decoded;
            at = end + 1;
        }
    }
    return out;
}

PageItems matchItemPage(std::string_view pageText)
{
    PageItems result;
    const std::string_view text = listingPart(pageText);
    if (text.empty()) {
        return result;
    }
    const std::vector<Layout>& all = layouts();
    const std::vector<CompiledLayout>& compiled = compiledLayouts();
    const std::string lower = lowered(text);
    for (std::size_t n = 0; n < all.size(); ++n) {
        const Layout& layout = all[n];
        std::vector<Groups> items = allMatches(compiled[n].item, layout.item, text, lower);
        if (items.empty()) {
            continue;
        }
        const std::vector<Groups> prices = allMatches(compiled[n].price, layout.price, text, lower);
        result.layout = static_cast<int>(n) + 1;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Groups& match = items[i];
            std::string id;
            switch (layout.idRule) {
            case IdRule::BetweenIdAndAmpersand: id = textBetween(group(match, 1), "id=", "&"); break;
            case IdRule::Group1: id = group(match, 1); break;
            case IdRule::Group2: id = group(match, 2); break;
            case IdRule::BeforeAmpersand: id = textBetween(group(match, 1), "", "&"); break;
            }
            if (id.empty()) {
                continue;
            }
            result.items.push_back({std::move(id), decodeEntities(group(match, layout.titleGroup)),
                                    i < prices.size() ? group(prices[i], 1) : std::string()});
        }
        break;
    }
    return result;
}

}  // namespace kestrelo
