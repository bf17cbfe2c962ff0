// The one-pass description handling against the forms it stands for: the
// picture patterns run by RegexEngine (Boost.Regex), the address rewrites
// applied one replaceAll after another, and the clean-up lists applied
// entry by entry.
//
// Random texts are built from the tokens the patterns, addresses and lists
// are made of. KESTRELO_DESC_CASES (default 3000 per property) sets the
// number of cases and KESTRELO_DESC_SEED (default 1) the seed; a failure
// names its seed and case.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/regex_engine.h"
#include "package/description.h"
#include "package/picture_references.h"
#include "support/gbk.h"

using namespace kestrelo;
using kestrelo::test::RegexEngine;

namespace {

std::uint64_t numberFromEnvironment(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

std::uint64_t caseCount() { return numberFromEnvironment("KESTRELO_DESC_CASES", 3000); }
std::uint64_t seed() { return numberFromEnvironment("KESTRELO_DESC_SEED", 1); }

std::string randomText(std::mt19937_64& random, const std::vector<std::string>& tokens, std::size_t maxTokens)
{
    std::string text;
    const std::size_t count = random() % (maxTokens + 1);
    for (std::size_t i = 0; i < count; ++i) {
        text += tokens[random() % tokens.size()];
    }
    return text;
}

const PictureReference kKinds[] = {PictureReference::Tag, PictureReference::MobileTag, PictureReference::Background};

// What the scanner finds, as RegexEngine reports matches: whole text and
// first group of each.
std::vector<std::pair<std::string, std::string>> scanned(std::string_view text, PictureReference kind)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const PictureMatch& m : findPictureReferences(text, kind)) {
        EXPECT_LE(m.begin, m.addressBegin);
        EXPECT_LE(m.addressBegin, m.addressEnd);
        EXPECT_LE(m.addressEnd, m.end);
        out.emplace_back(std::string(text.substr(m.begin, m.end - m.begin)),
                         std::string(text.substr(m.addressBegin, m.addressEnd - m.addressBegin)));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> matchedByEngine(std::string_view text, PictureReference kind)
{
    RegexEngine engine;
    EXPECT_TRUE(engine.Create(picturePattern(kind)));
    const int count = engine.Execute(text);
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 1; i <= count; ++i) {
        out.emplace_back(engine.MatchValue(i), engine.SubMatch(i, 1));
    }
    return out;
}

std::string printable(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '\\') {
            out.push_back(c);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

// The tokens of the three patterns in their cases and broken forms, with
// line breaks, double-byte characters (some whose trail bytes are letters),
// stray lead bytes and https or unquoted sources.
const std::vector<std::string>& scanTokens()
{
    static const std::vector<std::string> tokens = {
        "<IMG ",
        "<img ",
        "<iMg ",
        "<IMG",
        "<img>",
        "<IMG>",
        "</img>",
        "</IMG>",
        "</img",
        "<",
        "\"http://",
        "\"HTTP://",
        "\"Http://",
        "\"https://",
        "http://",
        "https://",
        "src=",
        "src=http://",
        ">",
        "\"",
        "\"\"",
        "\n",
        "\r",
        "\r\n",
        " ",
        "a.jpg",
        "x/",
        "background=\"\"http://",
        "BackGround=\"\"HTTP://",
        "background=",
        "ackground=\"\"http://",
        "b",
        "宝贝",
        "图片",
        "\x81",
        "\xB0",
        "\xB0\xA1",
        "\x81\x40",
        "\xFF",
        "\x80",
        "\xA3",
        "\x81\x7F",
        "\xB0"
        "b",
        "=",
        "\"\"http://",
        "_",
        "图",
        "\xA1"
        "background=\"\"http://",
    };
    return tokens;
}

TEST(PictureReferences, FindsWhatThePatternsMatchOnRandomTexts)
{
    std::mt19937_64 random(seed());
    const std::uint64_t cases = caseCount();
    int found = 0;
    for (std::uint64_t c = 0; c < cases; ++c) {
        const std::string text = randomText(random, scanTokens(), 40);
        for (const PictureReference kind : kKinds) {
            const auto expected = matchedByEngine(text, kind);
            found += static_cast<int>(expected.size());
            ASSERT_EQ(scanned(text, kind), expected) << "KESTRELO_DESC_SEED=" << seed() << " case " << c << " kind "
                                                     << static_cast<int>(kind) << " text: " << printable(text);
        }
    }
    // The texts must hold matches for the comparison to mean anything.
    EXPECT_GT(found, static_cast<int>(cases / 4));
}

// Shapes that make a backtracking search slow: one long line of pictures
// whose sources are https or unquoted (no match can complete), matches
// spread over one line, openings that never close.
TEST(PictureReferences, FindsWhatThePatternsMatchOnHostileShapes)
{
    auto repeat = [](std::string_view piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) {
            out += piece;
        }
        return out;
    };
    const std::vector<std::string> texts = {
        repeat("<p>宝贝<IMG src=\"https://img.example.com/a.jpg\" width=\"750\"></p>", 400),
        repeat("<IMG src=http://img.example.com/a.jpg>", 400) + "<IMG src=\"http://x/y.jpg\">",
        repeat("<IMG src=\"https://a/b.jpg\">", 300) + "<IMG src=\"http://a/last.jpg\">" + repeat("<IMG ", 100),
        repeat("<IMG src=\"http://a/b.jpg\" alt=\"x\"", 15) + "\n" + repeat("<IMG \"http://c/d.jpg\">", 50),
        repeat("<IMG src=\"http://a/b.jpg", 300) + ">",
        repeat("<img>http://a/b.jpg<img>http://c", 300) + "</img>" + repeat("<img>http://e\n", 50),
        repeat("background=\"\"http://a/b.jpg\"", 300) + "\"" +
            repeat("\xB0"
                   "background=\"\"http://x\"\"",
                   50),
        repeat("<IMG src=\"\"http://a/", 200) + "\"\">" + repeat("\r\n<IMG \"http://b\">", 100),
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        for (const PictureReference kind : kKinds) {
            EXPECT_EQ(scanned(texts[i], kind), matchedByEngine(texts[i], kind))
                << "shape " << i << " kind " << static_cast<int>(kind);
        }
    }
    // Twice as long, the same shape exceeds the engine's bound on backtracking
    // (every quote of the first line is tried as the end of the address, and
    // for each every ">" of the rest), and the engine then reports no match
    // at all; the scanner still finds those of the second line.
    const std::string longer =
        repeat("<IMG src=\"http://a/b.jpg\" alt=\"x\"", 300) + "\n" + repeat("<IMG \"http://c/d.jpg\">", 50);
    EXPECT_TRUE(matchedByEngine(longer, PictureReference::Tag).empty());
    const auto found = scanned(longer, PictureReference::Tag);
    ASSERT_EQ(found.size(), 50u);
    EXPECT_EQ(found.front(), std::make_pair(std::string("<IMG \"http://c/d.jpg\">"), std::string("c/d.jpg")));
}

TEST(PictureReferences, NamedCasesOfTheMatchRules)
{
    struct Case {
        PictureReference kind;
        std::string text;
        std::vector<std::pair<std::string, std::string>> matches;
    };
    const std::vector<Case> cases = {
        // The first "http:// after the opening, the first quote after that,
        // the first ">" after that: a match may span several elements.
        {PictureReference::Tag,
         "<IMG src=\"https://a\"><IMG src=\"http://b\">",
         {{"<IMG src=\"https://a\"><IMG src=\"http://b\">", "b"}}},
        // "." does not cross a line feed (a carriage return it does).
        {PictureReference::Tag, "<IMG \n\"http://a\">", {}},
        {PictureReference::Tag, "<IMG \r\"http://a\"\r>", {{"<IMG \r\"http://a\"\r>", "a"}}},
        // An opening whose line has no match leaves the rest of its line.
        {PictureReference::Tag, "<IMG <IMG \"http://a\"\n>", {}},
        {PictureReference::MobileTag,
         "<IMG>HTTP://a</IMG><img>http://</img>",
         {{"<IMG>HTTP://a</IMG>", "a"}, {"<img>http://</img>", ""}}},
        // The "b" of "background" after a lead byte is its trail byte; after
        // an invalid pair it is a character of its own.
        {PictureReference::Background,
         "\xB0"
         "background=\"\"http://a\"\"",
         {}},
        {PictureReference::Background,
         "\xFF"
         "background=\"\"http://a\"\"",
         {{"background=\"\"http://a\"\"", "a"}}},
        {PictureReference::Background, "background=\"\"http://a\"b\"\"", {{"background=\"\"http://a\"b\"\"", "a\"b"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matchedByEngine(c.text, c.kind), c.matches) << printable(c.text);
        EXPECT_EQ(scanned(c.text, c.kind), c.matches) << printable(c.text);
    }
}

// ---- address rewrites ----

std::string rewrittenOneByOne(std::string text, const std::vector<AddressRewrite>& rewrites)
{
    for (const AddressRewrite& r : rewrites) {
        text = replaceAll(text, r.from, r.to, true);
    }
    return text;
}

TEST(PictureReferences, RewritesLikeTheRewritesOneAfterAnother)
{
    const std::vector<std::string> textTokens = {
        "http://", "HTTP://", "Http://",  "a",  "A",    "b",        "/",         ".jpg", "\"\"",
        "\"",      "<",       ">",        "x",  "h",    "ht",       "http:/",    "p://", "tp://",
        "file://", "\x81",    "\xB0\xA1", "宝", "\r\n", "https://", "a.jpg\"\"",
    };
    const std::vector<std::string> addressTokens = {"a", "A", "b", "/", ".jpg", "\x81", "http://", "h", "a.jpg"};
    const std::vector<std::string> targets = {
        "",           "file:///p/q/1.jpg",
        "/p/q/2.jpg", "http://a",
        "x",          "h",
        "ht",         "ttp://b",
        "p://",       "/",
        "\x81",       "file:///p/http://a",
        "宝",         "file:///p/\"\"q\"\"/3.jpg",
    };
    std::mt19937_64 random(seed() + 1);
    const std::uint64_t cases = caseCount();
    std::uint64_t swept = 0;
    for (std::uint64_t c = 0; c < cases; ++c) {
        const std::string text = randomText(random, textTokens, 30);
        std::vector<AddressRewrite> rewrites(random() % 7);
        for (AddressRewrite& r : rewrites) {
            // Mostly addresses; now and then one without the scheme or an
            // empty one.
            const auto shape = random() % 16;
            r.from = shape == 0 ? "" : shape == 1 ? "a" : "http://" + randomText(random, addressTokens, 3);
            r.to = targets[random() % targets.size()];
        }
        const std::string expected = rewrittenOneByOne(text, rewrites);
        ASSERT_EQ(rewriteAddresses(text, rewrites), expected)
            << "KESTRELO_DESC_SEED=" << seed() << " case " << c << " text: " << printable(text);
        std::string out;
        if (rewriteAddressesInOneSweep(text, rewrites, out)) {
            ++swept;
            ASSERT_EQ(out, expected) << "KESTRELO_DESC_SEED=" << seed() << " case " << c
                                     << " text: " << printable(text);
        }
    }
    // The tokens are chosen to make rewrites interfere, so many cases fall
    // back; a good share must still be decided by the sweep itself.
    EXPECT_GT(swept, cases / 4);
}

// The shapes of real descriptions stay on the one-sweep path: the same
// picture several times, one address a prefix of another (either order),
// removals, pictures side by side, double-byte text around them.
TEST(PictureReferences, RealShapesAreRewrittenInOneSweep)
{
    const std::string text =
        "<p>宝贝<IMG src=\"\"http://img.example.com/a.jpg\"\"><IMG src=\"\"HTTP://img.example.com/a.jpg_b.jpg\"\">"
        "中http://img.example.com/a.jpg <IMG src=\"\"http://img.example.com/a.jpg\"\">"
        "<IMG src=\"\"http://img.example.com/dead.jpg\"\"><IMG src=\"\"https://img.example.com/c.jpg\"\"></p>";
    const std::vector<std::vector<AddressRewrite>> plans = {
        {{"http://img.example.com/a.jpg", "file:///tmp/p/宝贝/1.jpg"},
         {"http://img.example.com/a.jpg_b.jpg", "file:///tmp/p/宝贝/2.jpg"},
         {"http://img.example.com/a.jpg", "file:///tmp/p/宝贝/1.jpg"},
         {"http://img.example.com/dead.jpg", ""}},
        {{"http://img.example.com/a.jpg_b.jpg", "file:///tmp/p/\"\"q\"\"/2.jpg"},
         {"http://img.example.com/a.jpg", "/tmp/p/1.jpg"}},
    };
    for (const auto& rewrites : plans) {
        std::string out;
        ASSERT_TRUE(rewriteAddressesInOneSweep(text, rewrites, out));
        EXPECT_EQ(out, rewrittenOneByOne(text, rewrites));
    }
}

// ---- clean-up lists ----

// The lists as ordered replacements, every occurrence of each entry in turn
// after the quotes were doubled: what the one-pass clean-up stands for.
// (What the entries are is pinned by DescriptionCleanUp's cases.)
std::string cleanedEntryByEntry(std::string_view text, bool pc)
{
    std::string result;
    for (const char c : text) {
        result += c == '"' ? std::string_view("\"\"") : std::string_view(&c, 1);
    }
    for (const DescriptionReplacement& entry : pc ? pcCleanUpList() : mobileCleanUpList()) {
        result = replaceAll(result, entry.from, entry.to);
    }
    return result;
}

TEST(PictureReferences, CleanUpEqualsTheOrderedEntries)
{
    const std::vector<std::string> tokens = {
        "&quot;",      ",",     "&lt;", "&gt;",     "&amp;nbsp;",   "&amp;ldquo;", "&amp;rdquo;", "&amp;hellip;",
        "&amp;mdash;", "\r\n",  "\n",   "\r",       "&amp;plusmn;", "&amp;Phi;",   "&amp;times;", "&amp;deg;",
        "_.webp",      "&amp;", "&",    "amp;",     "plu",          "smn;",        "de",          "g;",
        "_",           ".we",   "bp",   ";",        "\"",           "\x81",        "\xB0\xA1",    "宝",
        "x",           "quot;", "lt;",  "&amp;lt;", "\xFE",         "Phi;",        "times",
    };
    std::mt19937_64 random(seed() + 2);
    const std::uint64_t cases = caseCount();
    for (std::uint64_t c = 0; c < cases; ++c) {
        const std::string text = randomText(random, tokens, 40);
        ASSERT_EQ(cleanPcDescription(text), cleanedEntryByEntry(text, true))
            << "KESTRELO_DESC_SEED=" << seed() << " case " << c << " text: " << printable(text);
        ASSERT_EQ(cleanMobileDescription(text), cleanedEntryByEntry(text, false))
            << "KESTRELO_DESC_SEED=" << seed() << " case " << c << " text: " << printable(text);
    }
}

}  // namespace
