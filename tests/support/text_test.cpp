/*
 * Exercises the small text helpers: time stamps, searching and trimming, numbers, MD5 text, GBK
 * conversion and the check of web addresses. The tests share no state and call the helpers
 * directly, many from tables of input and expected result. Strings are GBK bytes, so a character's
 * second byte can equal an ASCII sign or letter, and several cases exist to prove that such a byte
 * is not taken for one. Literals are split after a hex escape where the next letter would
 * otherwise be read as part of it.
 */
#include <gtest/gtest.h>

#include <optional>

#include "support/gbk.h"
#include "support/md5_hex.h"
#include "support/numbers.h"
#include "support/text_cut.h"
#include "support/time_stamp.h"
#include "support/web_address.h"

using namespace kestrelo;

// A zero part is dropped only when the parts after it are zero too: 0:00:01 keeps its zero hour
// and minute, 0:01:00 loses just the seconds, and midnight leaves the date alone.
TEST(TimeStampText, DropsTrailingZeroParts)
{
    struct Case {
        int hour, minute, second;
        const char* expected;
    };
    const Case cases[] = {
        {9, 5, 7, "2026年3月4日9时5分7秒"}, {9, 5, 0, "2026年3月4日9时5分"},    {9, 0, 0, "2026年3月4日9时"},
        {0, 0, 0, "2026年3月4日"},          {0, 0, 1, "2026年3月4日0时0分1秒"}, {0, 1, 0, "2026年3月4日0时1分"},
    };
    for (const auto& c : cases) {
        std::tm t{};
        // std::tm counts years from 1900 and months from 0, so 126 and 2 give March 2026.
        t.tm_year = 126;
        t.tm_mon = 2;
        t.tm_mday = 4;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        EXPECT_EQ(timeStampText(t), c.expected);
    }
}

// The marks match in any case and the first pair found wins. An empty start mark means the
// beginning of the text; if either mark is missing the result is empty, not the rest of the text.
TEST(TextBetween, Cases)
{
    EXPECT_EQ(textBetween("<TITLE>abc</Title>", "<title>", "</title>"), "abc");
    // In a mark, #引号 stands for a double quote, so the marks here are itemId:" and ", around 123.
    EXPECT_EQ(textBetween("itemId:\"123\",x", "itemId:#引号", "#引号,"), "123");
    EXPECT_EQ(textBetween("abc", "", "b"), "a");
    EXPECT_EQ(textBetween("", "", "b"), "");
    EXPECT_EQ(textBetween("abc", "x", "c"), "");
    EXPECT_EQ(textBetween("abc", "a", "x"), "");
    EXPECT_EQ(textBetween("a1b a2b", "a", "b"), "1");
}

TEST(TextSearch, NeverMatchesInsideADoubleByteCharacter)
{
    // GBK 0x81 0x7C is one character whose trail byte is "|"; 0x95 0x5C has "\".
    const std::string text = "x\x81|y|z";
    // The bytes are x, 81, |, y, |, z: the | at index 2 is the second half of a character, so the
    // first real one is at 4.
    EXPECT_EQ(findText(text, "|"), 4u);
    EXPECT_EQ(textBetween(text, "x", "|"), "\x81|y");
    // The only backslash byte is a trail byte, so the separator does not occur and the result is
    // empty.
    EXPECT_EQ(textAfterLast("a\x95\\b", "\\"), "");
    EXPECT_EQ(replaceAll("\x81|a|", "|", "-"), "\x81|a-");
    // A trail byte that looks like a capital letter is not lower-cased.
    EXPECT_EQ(asciiLower("A\x81"
                         "AB"),
              "a\x81"
              "Ab");
    // Bytes 81 41 form one character, so the match starts at index 2. In the next check the bytes
    // A and B stand side by side as well, but A belongs to the character before, so nothing
    // matches.
    EXPECT_EQ(findText("\x81"
                       "Aab",
                       "ab", 0, true),
              2u);
    EXPECT_EQ(findText("\x81"
                       "AB",
                       "ab", 0, true),
              npos);
}

TEST(TrimSpaces, HalfAndFullWidthOnly)
{
    EXPECT_EQ(trimSpaces("  \xA1\xA1 a b \xA1\xA1 "), "a b");
    // Tabs and line ends are not spaces here and stay.
    EXPECT_EQ(trimSpaces("\ta\n"), "\ta\n");
    EXPECT_EQ(trimSpaces("   "), "");
    // A character ending in byte A1 followed by A1 A1 keeps its own bytes.
    EXPECT_EQ(trimSpaces("\xB0\xA1\xA1\xA1"), "\xB0\xA1");
}

TEST(Numbers, ReadAndWrite)
{
    struct Case {
        const char* text;
        double value;
    };
    // Reading stops at the first character that does not fit, and no digits give 0. Exponents are
    // not read, so 1e3 is 1. Full-width digits, sign and point count like the ASCII ones.
    const Case cases[] = {
        {"12.5abc", 12.5}, {"  -3", -3}, {"abc", 0}, {"", 0},         {"1e3", 1},
        {"+.5", 0.5},      {".", 0},     {"-", 0},   {"１２０", 120}, {"－５．５", -5.5},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(leadingNumberAnyWidth(c.text), c.value) << c.text;
    }
    EXPECT_DOUBLE_EQ(leadingAsciiNumber(" 12/3"), 12);
    EXPECT_DOUBLE_EQ(leadingAsciiNumber("１２"), 0);
    EXPECT_EQ(writeNumber(70.8), "70.8");
    EXPECT_EQ(writeNumber(59.0), "59");
    // The product may carry a binary rounding error in its last digits, which must not show in the
    // text.
    EXPECT_EQ(writeNumber(33.3 * 1.2), "39.96");
    EXPECT_EQ(writeNumber(-0.0), "0");
}

// Settings numbers: digits only, within the range; nothing else is read as
// the digits it starts with.
TEST(Numbers, StrictWholeAndPlainDecimal)
{
    struct Whole {
        const char* text;
        long long min, max;
        std::optional<long long> value;
    };
    // Leading zeros are allowed, signs are not: -5 is refused although the range starts at -10.
    // The last two rows sit on either side of the largest long long, where one more has to be
    // refused instead of wrapping round.
    const Whole wholes[] = {
        {"30", 1, 89, 30},
        {"089", 1, 89, 89},
        {"1", 1, 89, 1},
        {"0", 1, 89, std::nullopt},
        {"90", 1, 89, std::nullopt},
        {"1e9", 1, 4096, std::nullopt},
        {"2GB", 1, 4096, std::nullopt},
        {"1e3", 1, 4096, std::nullopt},
        {"5 minutes", 1, 89, std::nullopt},
        {" 5", 1, 89, std::nullopt},
        {"+5", 1, 89, std::nullopt},
        {"-5", -10, 89, std::nullopt},
        {"2.5", 1, 89, std::nullopt},
        {"", 0, 9, std::nullopt},
        {"１２", 0, 99, std::nullopt},
        {"99999999999999999999999999", 0, 999999999, std::nullopt},
        {"9223372036854775807", 0, 9223372036854775807LL, 9223372036854775807LL},
        {"9223372036854775808", 0, 9223372036854775807LL, std::nullopt},
    };
    for (const Whole& c : wholes) {
        EXPECT_EQ(readWholeNumber(c.text, c.min, c.max), c.value) << c.text;
    }
    struct Decimal {
        const char* text;
        std::optional<double> value;
    };
    const Decimal decimals[] = {
        {"120", 120},
        {"95.5", 95.5},
        {"0.0001", 0.0001},
        {"123456.1234", 123456.1234},
        {"0", 0},
        {".5", std::nullopt},
        {"5.", std::nullopt},
        {"1.2.3", std::nullopt},
        {"+1", std::nullopt},
        {"1e2", std::nullopt},
        {"1234567", std::nullopt},
        {"1.23456", std::nullopt},
        {"", std::nullopt},
        {"12%", std::nullopt},
    };
    for (const Decimal& c : decimals) {
        // At most 6 digits before the point and 4 after it: 123456.1234 just fits, 1234567 and
        // 1.23456 are one digit too long. A point needs digits on both sides.
        const std::optional<double> value = readPlainDecimal(c.text, 6, 4);
        ASSERT_EQ(value.has_value(), c.value.has_value()) << c.text;
        if (value) {
            EXPECT_DOUBLE_EQ(*value, *c.value) << c.text;
        }
    }
}

TEST(Md5, HexForms)
{
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // The short form is the middle of the long one, without its first and last 8 digits.
    EXPECT_EQ(md5Hex16("abc"), "3cd24fb0d6963f7d");
}

// Whatever cannot be converted becomes a question mark and the conversion goes on behind it. A
// whole emoji of four bytes gives one mark, and so does a stray byte, a lead byte cut off at the
// end or an unpaired surrogate.
TEST(Gbk, ConversionsNeverStop)
{
    EXPECT_EQ(utf8ToGbk("\xE4\xB8\xAD"), "\xD6\xD0");  // 中
    EXPECT_EQ(gbkToUtf8("\xD6\xD0"), "\xE4\xB8\xAD");
    EXPECT_EQ(utf8ToGbk("a\xF0\x9F\x98\x80"
                        "b"),
              "a?b");  // emoji: not in GBK
    EXPECT_EQ(utf8ToGbk("a\xFF"
                        "b\xE4"),
              "a?b?");
    EXPECT_EQ(gbkToUtf8("a\xFF"
                        "b\x81"),
              "a?b?");
    EXPECT_EQ(gbkToUtf16("\xD6\xD0"
                         "a"),
              u"\u4E2D"
              "a");
    EXPECT_EQ(utf16ToGbk(u"\u4E2Da\xD800"),
              "\xD6\xD0"
              "a?");
    const std::string junk =
        "\x81\x20\xFF\x00\xD6\xD0\x80"
        "abc\xFE";
    EXPECT_EQ(narrowWide(widenGbk(junk)), junk);
    // A double-byte character takes one wide unit, so three bytes give two.
    EXPECT_EQ(widenGbk("\xD6\xD0"
                       "a")
                  .size(),
              2u);
}

TEST(Gbk, TableConversionAgreesWithIconv)
{
    // Every BMP character, then random bytes biased towards UTF-8 shapes.
    EXPECT_EQ(utf8ToGbk("x\xE4\xB8"), "x?");
    std::string all;
    // The surrogate range is not skipped: its three-byte forms are not valid UTF-8, and both
    // converters have to treat them alike. As an example, 4E2D is put together as E4 B8 AD.
    for (char32_t cp = 1; cp < 0x10000; ++cp) {
        if (cp < 0x80) {
            all.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            all.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            all.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            all.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            all.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            all.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    EXPECT_EQ(utf8ToGbk(all), utf8ToGbkViaIconv(all));
    // The fixed seed gives the same inputs on each run, so the round number in a failure is enough
    // to find its bytes again.
    unsigned state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0xFF;
    };
    // ASCII, continuation bytes, lead bytes of each length and bytes that never occur in UTF-8, so
    // that short random strings often hold broken or cut-off sequences.
    const unsigned char pool[] = {'a',  0x80, 0xBF, 0xC2, 0xDF, 0xE0, 0xE4, 0xED,
                                  0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xB8, 0xAD, 0xA0};
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        const int length = static_cast<int>(next() % 12);
        for (int i = 0; i < length; ++i) {
            bytes.push_back(static_cast<char>(pool[next() % sizeof pool]));
        }
        // iconv reports a cut-off sequence at the very end in its own way;
        // with a plain tail both must agree exactly.
        bytes += "abc";
        ASSERT_EQ(utf8ToGbk(bytes), utf8ToGbkViaIconv(bytes)) << round;
    }
}

TEST(IsWebAddress, OnlyHttpAndHttpsWithAHost)
{
    struct Case {
        const char* address;
        bool web;
    };
    const Case cases[] = {
        {"http://item.taobao.com/item.htm?id=1", true},
        {"HTTPS://shop1.taobao.com/", true},
        {"https://127.0.0.1:8080/x", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://host/", false},
        {"http://", false},
        {"http:///path", false},
        {"http://host/a b", false},
        {"http://host/\n", false},
        {"item.taobao.com/item.htm", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isWebAddress(c.address), c.web) << c.address;
    }
}
