#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/regex_engine.h"
#include "support/gbk.h"

using namespace kestrelo;
using kestrelo::test::RegexEngine;

namespace {

// All group-1 texts (or whole matches when the pattern has no group).
std::vector<std::string> firstGroups(const RegexEngine& engine)
{
    std::vector<std::string> out;
    for (int i = 1; i <= engine.MatchCount(); ++i) {
        out.push_back(engine.SubMatchCount() > 0 ? engine.SubMatch(i, 1) : engine.MatchValue(i));
    }
    return out;
}

}  // namespace

TEST(RegexEngine, PictureElements)
{
    RegexEngine engine;
    ASSERT_TRUE(engine.Create("\\<img\\>http://(.*?)\\<\\/img\\>"));
    EXPECT_EQ(engine.Pattern(), "\\<img\\>http://(.*?)\\<\\/img\\>");
    EXPECT_EQ(engine.Execute("<IMG>http://a/1.jpg</IMG> x <img>http://b/2.jpg</img>"), 2);
    EXPECT_EQ(engine.MatchCount(), 2);
    EXPECT_EQ(engine.SubMatchCount(), 1);
    EXPECT_EQ(engine.SubMatch(1, 1), "a/1.jpg");
    EXPECT_EQ(engine.SubMatch(2, 1), "b/2.jpg");
    EXPECT_EQ(engine.MatchValue(1), "<IMG>http://a/1.jpg</IMG>");
    // Out of range.
    EXPECT_EQ(engine.SubMatch(1, 2), "");
    EXPECT_EQ(engine.SubMatch(3, 1), "");
    EXPECT_EQ(engine.SubMatch(0, 1), "");
    EXPECT_EQ(engine.SubMatch(1, 0), "");
    EXPECT_EQ(engine.MatchValue(0), "");
    EXPECT_EQ(engine.MatchValue(3), "");

    // A second Execute replaces the matches and the count.
    EXPECT_EQ(engine.Execute("<img>http://c/3.jpg</img>"), 1);
    EXPECT_EQ(engine.MatchCount(), 1);
    EXPECT_EQ(engine.SubMatch(1, 1), "c/3.jpg");
    EXPECT_EQ(engine.SubMatch(2, 1), "");

    EXPECT_EQ(engine.Execute("no pictures"), 0);
    EXPECT_EQ(engine.MatchCount(), 0);
    EXPECT_EQ(engine.SubMatchCount(), 0);
    EXPECT_EQ(engine.SubMatch(1, 1), "");
}

TEST(RegexEngine, PatternReadings)
{
    struct Case {
        const char* pattern;
        std::string subject;
        std::vector<std::string> expected;  // group 1 (or the match) of each match
        bool ignoreCase = true;
        bool multiline = true;
        bool global = true;
    };
    const std::vector<Case> cases = {
        // Lazy repetition stops at the first delimiter; matches do not overlap.
        {"(.*?),", "a,b,,c,", {"a", "b", "", "c"}},
        {"\"(.*?)\"", "x=\"1\" y=\"2\"", {"1", "2"}},
        {"<IMG .*?\"http://(.*?)\".*?>",
         "<img alt=\"\" src=\"http://h/a.jpg\" /><p><IMG SRC=\"http://h/b.gif\">",
         {"h/a.jpg", "h/b.gif"}},
        // "." takes a carriage return but not a line feed.
        {"a(.)b", "a\rb a\nb a\tb", {"\r", "\t"}},
        {"<img (.*?)>", "<img src=1\r\n><img\nsrc=2><img src=3\r>", {"src=3\r"}},
        {"<img (.*?)>", "<img src=1\n><img src=2>", {"src=2"}},
        // One "." is one GBK character, whatever its trail byte.
        {"x(.)y", "x中y x\x81\x5Cy x\x95\x5By", {"中", "\x81\x5C", "\x95\x5B"}},
        {"(..)", "中文ab", {"中文", "ab"}},
        {"\x81\x5C(.)",
         "\x81\x5C"
         "a",
         {"a"}},
        {"[\x81\x7C]+",
         "a\x81\x7C\x81\x7C"
         "b",
         {"\x81\x7C\x81\x7C"}},
        // Backslash before punctuation is a literal, in and out of classes.
        {"\\<b\\>", "<b> b", {"<b>"}},
        {"a\\/b\\.c", "a/b.c a/bxc", {"a/b.c"}},
        {"[a\\-c]", "abc-", {"a", "c", "-"}},
        {"[\\]x]+", "]x]y", {"]x]"}},
        {"\\`\\'", "`'", {"`'"}},
        {"\\\\d", "\\d 5", {"\\d"}},
        {"a[.]b", "axb a.b", {"a.b"}},
        {"a\\.b", "axb a.b", {"a.b"}},
        {"[[:digit:].]+", "a1.2b", {"1.2"}},
        {"[]a]+", "]a]b", {"]a]"}},
        {"\\Q.*\\E", "a.*b", {".*"}},
        // Word classes and other letter escapes keep their meaning.
        {"\\d+", "a12b345", {"12", "345"}},
        {"\\bab\\b", "ab cab ab", {"ab", "ab"}},
        // Case.
        {"<IMG", "<img <Img", {"<img", "<Img"}},
        {"<IMG", "<img <IMG", {"<IMG"}, false},
        // Multi-line anchors.
        {"^(\\w+)$", "one\ntwo\r\nthree", {"one", "two", "three"}},
        {"^(\\w+)", "one\ntwo", {"one"}, true, false},
        // Without the global flag only the first match counts.
        {"(\\d)", "1 2 3", {"1"}, true, true, false},
        // Empty matches advance one character at a time.
        {"x*", "ab", {"", "", ""}},
    };
    for (const auto& c : cases) {
        RegexEngine engine;
        ASSERT_TRUE(engine.Create(c.pattern, c.ignoreCase, c.multiline, c.global)) << c.pattern;
        EXPECT_EQ(engine.Execute(c.subject), static_cast<int>(c.expected.size())) << c.pattern;
        EXPECT_EQ(firstGroups(engine), c.expected) << c.pattern;
    }
}

TEST(RegexEngine, Groups)
{
    RegexEngine engine;
    ASSERT_TRUE(engine.Create("(a)(b)?(c)"));
    EXPECT_EQ(engine.Execute("ac abc"), 2);
    EXPECT_EQ(engine.SubMatchCount(), 3);
    EXPECT_EQ(engine.SubMatch(1, 1), "a");
    EXPECT_EQ(engine.SubMatch(1, 2), "");  // took part in no match
    EXPECT_EQ(engine.SubMatch(1, 3), "c");
    EXPECT_EQ(engine.SubMatch(2, 2), "b");
    EXPECT_EQ(engine.SubMatch(2, 4), "");
    EXPECT_EQ(engine.MatchValue(2), "abc");
}

TEST(RegexEngine, RejectedPatternsAndLimits)
{
    RegexEngine engine;
    for (const char* bad : {"(", "a)", "[a", "a\\", "*a", "a{2,1}"}) {
        EXPECT_FALSE(engine.Create(bad)) << bad;
        EXPECT_EQ(engine.Pattern(), "") << bad;
        EXPECT_EQ(engine.Execute("a(b)c"), 0) << bad;
        EXPECT_EQ(engine.MatchCount(), 0) << bad;
        EXPECT_EQ(engine.Replace("abc", "x"), "abc") << bad;
    }

    // A pattern whose matching exceeds the engine's limits yields no
    // matches instead of an error.
    ASSERT_TRUE(engine.Create("(a|aa)*(a|aa)*(a|aa)*(a|aa)*c"));
    EXPECT_EQ(engine.Execute(std::string(5000, 'a')), 0);
    EXPECT_EQ(engine.MatchCount(), 0);

    // A fresh engine has no pattern.
    RegexEngine fresh;
    EXPECT_EQ(fresh.Pattern(), "");
    EXPECT_EQ(fresh.Execute("abc"), 0);
    EXPECT_EQ(fresh.SubMatch(1, 1), "");
}

TEST(RegexEngine, CopiesShareTheLastMatches)
{
    RegexEngine engine;
    ASSERT_TRUE(engine.Create("(\\d)"));
    ASSERT_EQ(engine.Execute("1 2"), 2);
    RegexEngine copy = engine;
    EXPECT_EQ(copy.Pattern(), "(\\d)");
    EXPECT_EQ(copy.MatchCount(), 2);
    EXPECT_EQ(copy.SubMatch(2, 1), "2");

    // Each engine replaces only its own matches and pattern.
    ASSERT_EQ(engine.Execute("7"), 1);
    EXPECT_EQ(copy.MatchCount(), 2);
    EXPECT_EQ(copy.SubMatch(1, 1), "1");
    ASSERT_TRUE(copy.Create("(x)"));
    EXPECT_EQ(engine.Pattern(), "(\\d)");
    EXPECT_EQ(engine.SubMatch(1, 1), "7");
    EXPECT_EQ(copy.Execute("1 2 x"), 1);
}

TEST(RegexEngine, Replace)
{
    RegexEngine engine;
    ASSERT_TRUE(engine.Create("a(b)"));
    EXPECT_EQ(engine.Replace("xabyAB", "[$1]"), "x[b]y[B]");
    EXPECT_EQ(engine.Replace("xab", "$&$&"), "xabab");
    EXPECT_EQ(engine.Replace("中ab文", "文"), "中文文");
    ASSERT_TRUE(engine.Create("a(b)", true, true, false));
    EXPECT_EQ(engine.Replace("abab", "-"), "-ab");
    // Replace does not touch the matches of the last Execute.
    ASSERT_EQ(engine.Execute("ab"), 1);
    (void)engine.Replace("abab", "-");
    EXPECT_EQ(engine.MatchValue(1), "ab");
}

// Any bytes: every character is matched once, characters are the GBK
// characters of the text (as widenGbk reads them), and the matches put
// together give the bytes back.
TEST(RegexEngine, ArbitraryBytesRoundTrip)
{
    std::mt19937 random(99);
    const unsigned char tricky[] = {0x81, 0x40, 0x7F, 0xFF, 0x80, 0xFE, 0x20, 'a', 0xA1, 0x3F, 0x5C, 0x0A, 0x0D};
    RegexEngine engine;
    ASSERT_TRUE(engine.Create("[\\s\\S]"));
    for (int round = 0; round < 300; ++round) {
        std::string bytes(random() % 300, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(round % 2 ? random() : tricky[random() % sizeof tricky]);
        }
        const int characters = static_cast<int>(widenGbk(bytes).size());
        ASSERT_EQ(engine.Execute(bytes), characters);
        std::string joined;
        for (int i = 1; i <= engine.MatchCount(); ++i) {
            joined += engine.MatchValue(i);
        }
        ASSERT_EQ(joined, bytes);
    }
}
