#include "intake/page_layouts.h"

#include <boost/regex.hpp>

#include <exception>

#include "support/gbk.h"
#include "support/text.h"

namespace kestrelo {
namespace {

// "\n" inside these patterns is a real line feed of the stored pattern;
// "\\s" is the pattern escape.
struct Layout {
    const char* name;
    const char* itemPattern;
    const char* pricePattern;
    enum class IdRule { BetweenIdAndAmpersand, Group1, Group2, BeforeAmpersand } idRule;
    int titleGroup;
};

const Layout kLayouts[] = {
    {"普通", "<a target=\"_blank\" href=\"(.*?)\" class=\"permalink\" style=\"\">\n(.*?)\n\\s*</a>",
     "&yen;</s><strong>(.*?)</strong>\n", Layout::IdRule::BetweenIdAndAmpersand, 2},
    {"旺铺", "<a class=\"item-name\" href=\".*?id=(.*?)\" target=\"_blank\">(.*?)</a>",
     "<span class=\"c-price\">(.*?)</span>", Layout::IdRule::Group1, 2},
    {"店铺街", "<a title=\"(.*?)\"  href=\".*?id=(.*?)\" target=\"_blank\">", "<strong>(.*?) 元</strong>",
     Layout::IdRule::Group2, 1},
    {"新天猫", "<a class=\"item-name\"[\\s\\S]*?href=\".*?id=(.*?)\" target=\"_blank\">(.*?)</a>",
     "<span class=\"c-price\">(.*?)</span>", Layout::IdRule::BeforeAmpersand, 2},
};
constexpr int kLayoutCount = static_cast<int>(sizeof kLayouts / sizeof kLayouts[0]);

struct CompiledLayout {
    boost::regex item;
    boost::regex price;
};

// Compiled once; a const boost::regex may be used by many threads at once.
const CompiledLayout* compiledLayouts()
{
    static const std::vector<CompiledLayout> compiled = [] {
        std::vector<CompiledLayout> out;
        const auto flags = boost::regex::perl | boost::regex::icase;
        for (const Layout& layout : kLayouts) {
            out.push_back({boost::regex(layout.itemPattern, flags), boost::regex(layout.pricePattern, flags)});
        }
        return out;
    }();
    return compiled.data();
}

using Groups = std::vector<std::string>;  // [0] whole match, [1..] groups

// Every non-overlapping match from left to right. An engine error (the
// complexity limit, memory) counts as no match at all.
std::vector<Groups> allMatches(const boost::regex& re, std::string_view text)
{
    std::vector<Groups> out;
    try {
        boost::cregex_iterator it(text.data(), text.data() + text.size(), re);
        for (const boost::cregex_iterator end; it != end; ++it) {
            Groups groups;
            groups.reserve(it->size());
            for (std::size_t g = 0; g < it->size(); ++g) {
                const auto& sub = (*it)[static_cast<int>(g)];
                groups.push_back(sub.matched ? sub.str() : std::string());
            }
            out.push_back(std::move(groups));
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
    if (layout < 1 || layout > kLayoutCount) {
        return {};
    }
    return kLayouts[layout - 1].name;
}

PageItems matchItemPage(std::string_view pageText)
{
    PageItems result;
    const std::string_view text = listingPart(pageText);
    if (text.empty()) {
        return result;
    }
    const CompiledLayout* compiled = compiledLayouts();
    for (int n = 0; n < kLayoutCount; ++n) {
        std::vector<Groups> items = allMatches(compiled[n].item, text);
        if (items.empty()) {
            continue;
        }
        const Layout& layout = kLayouts[n];
        const std::vector<Groups> prices = allMatches(compiled[n].price, text);
        result.layout = n + 1;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Groups& match = items[i];
            std::string id;
            switch (layout.idRule) {
            case Layout::IdRule::BetweenIdAndAmpersand: id = textBetween(group(match, 1), "id=", "&"); break;
            case Layout::IdRule::Group1: id = group(match, 1); break;
            case Layout::IdRule::Group2: id = group(match, 2); break;
            case Layout::IdRule::BeforeAmpersand: id = textBetween(group(match, 1), "", "&"); break;
            }
            if (id.empty()) {
                continue;
            }
            result.items.push_back(
                {std::move(id), group(match, layout.titleGroup), i < prices.size() ? group(prices[i], 1) : std::string()});
        }
        break;
    }
    return result;
}

}  // namespace kestrelo
