#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/gbk.h"
#include "support/xml_document.h"

using namespace kestrelo;

namespace {

struct PathCase {
    const char* path;
    const char* text;
    int children;
};

void expectPaths(const XmlDocument& doc, const std::vector<PathCase>& cases)
{
    for (const auto& c : cases) {
        EXPECT_EQ(doc.TextAt(c.path), c.text) << "path " << c.path;
        EXPECT_EQ(doc.ChildCount(c.path), c.children) << "path " << c.path;
    }
}

void expectEmpty(const XmlDocument& doc)
{
    EXPECT_EQ(doc.nodeCount(), 0u);
    EXPECT_EQ(doc.rootIndex(), 0u);
    EXPECT_EQ(doc.cdataCount(), 0u);
    for (const char* path : {"@1", "@#0", "@#1", "a", "a/b", "@1/msg"}) {
        EXPECT_EQ(doc.TextAt(path), "") << path;
        EXPECT_EQ(doc.ChildCount(path), 0) << path;
    }
}

// Checks the numbering invariants of a loaded document: every child has a
// smaller index than its parent and points back to it, and the root is the
// last node completed.
void expectConsistent(const XmlDocument& doc)
{
    EXPECT_EQ(doc.rootIndex(), doc.nodeCount());
    for (std::uint32_t i = 1; i <= doc.nodeCount(); ++i) {
        const XmlNode n = doc.node(i);
        ASSERT_EQ(n.index, i);
        for (std::uint32_t child : n.children) {
            ASSERT_LT(child, i);
            ASSERT_EQ(doc.node(child).parent, i);
        }
    }
}

const char kItemReply[] =
    "<?xml version=\"1.0\" encoding=\"gb2312\" ?>\r\n"
    "<item_get_response>\r\n"
    "  <item>\r\n"
    "    <title>宝贝 &amp; 标题</title>\r\n"
    "    <num_iid>123456</num_iid>\r\n"
    "    <location><state>浙江</state><city>杭州</city></location>\r\n"
    "    <item_imgs>\r\n"
    "      <item_img><id>1</id><url>http://img/a.jpg</url></item_img>\r\n"
    "      <item_img><id>2</id><url>http://img/b.jpg</url></item_img>\r\n"
    "    </item_imgs>\r\n"
    "    <desc><![CDATA[<p><img src=\"http://img/d.jpg\"></p>]]></desc>\r\n"
    "    <skus/>\r\n"
    "  </item>\r\n"
    "</item_get_response>\r\n";

}  // namespace

TEST(XmlDocument, ErrorReplyAndListPaths)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.Load("<error_response><code>7</code><msg>bad call</msg></error_response>"));
    expectPaths(doc, {
                         {"@1/msg", "bad call", 0},
                         {"error_response/msg", "bad call", 0},
                         {"item_get_response/item/title", "", 0},
                         {"@1", "", 2},
                     });

    ASSERT_TRUE(doc.Load("<a><b>1</b><b>2</b><c/></a>"));
    expectPaths(doc, {
                         {"a/b", "1", 0},
                         {"a/@1", "1", 0},
                         {"a/@2", "2", 0},
                         {"a/@3", "", 0},
                         {"a/@4", "", 0},
                         {"a/@0", "", 0},
                         {"a", "", 3},
                         {"@#2", "2", 0},
                         {"@#0", "", 3},
                         {"@#4", "", 3},
                         {"@#5", "", 0},
                         {"@#1/@#2", "2", 0},  // "@#" works from any node
                         {"a/c", "", 0},
                         {"A", "", 0},   // names compare in their case
                         {"@2", "", 0},  // as the first segment only "@1" names the root
                     });
    EXPECT_EQ(doc.find("a/@3"), 3u);
    EXPECT_EQ(doc.node(3).name, "c");
    EXPECT_EQ(doc.find("a/c"), 3u);
    expectConsistent(doc);
    EXPECT_EQ(doc.node(1).parent, 4u);
    EXPECT_EQ(doc.node(4).parent, 0u);
}

TEST(XmlDocument, ItemReplyPaths)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.Load(kItemReply));
    expectPaths(doc, {
                         {"item_get_response/item/title", "宝贝 &amp; 标题", 0},
                         {"@1/item/title", "宝贝 &amp; 标题", 0},
                         {"item_get_response/item/location/city", "杭州", 0},
                         {"item_get_response/item/item_imgs", "", 2},
                         {"item_get_response/item/item_imgs/@2/url", "http://img/b.jpg", 0},
                         {"item_get_response/item/item_imgs/@1/@2", "http://img/a.jpg", 0},
                         {"item_get_response/item/item_imgs/@3/url", "", 0},
                         {"item_get_response/item/desc", "<p><img src=\"http://img/d.jpg\"></p>", 0},
                         {"item_get_response/item/skus", "", 0},
                         {"item_get_response/item/prop_imgs", "", 0},
                     });
    expectConsistent(doc);
}

TEST(XmlDocument, MalformedPathsNameNothing)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.Load(kItemReply));
    for (const char* path : {"",
                             "/",
                             "//",
                             "@",
                             "@#",
                             "@#x",
                             "@x",
                             "@1x",
                             "@ 1",
                             "@-1",
                             "@+1",
                             "a//b",
                             "item_get_response//item",
                             "item_get_response/",
                             "/item_get_response",
                             "@99999999999999999999",
                             "@#99999999999999999999",
                             "@1/@99999999999999999999",
                             "@1/@",
                             "@1/@#",
                             "Item_get_response"}) {
        EXPECT_EQ(doc.TextAt(path), "") << path;
        EXPECT_EQ(doc.ChildCount(path), 0) << path;
        EXPECT_EQ(doc.find(path), 0u) << path;
    }
    EXPECT_EQ(doc.ChildCount("@01"), 1);  // leading zeros are still a number
}

TEST(XmlDocument, Texts)
{
    struct Case {
        const char* reply;
        const char* path;
        std::string text;
    };
    const Case cases[] = {
        {"<t>A &amp; B</t>", "t", "A &amp; B"},
        {"<t>   </t>", "t", ""},
        {"<t>\r\n\t </t>", "t", ""},
        {"<t> x </t>", "t", " x "},
        {"<t>x\xA1\xA1</t>", "t", "x\xA1\xA1"},
        {"<名称>值</名称>", "名称", "值"},
        {"<t>\x81\x5C\x81\x7C\x95\x5B</t>", "t", "\x81\x5C\x81\x7C\x95\x5B"},
        {"<t k=\"1\">v</t>", "t", "v"},
        {"<a><b/>tail</a>", "a", ""},
        {"<a><b>x</b>\r\n</a>", "a/b", "x"},
        {"<a>head<b>x</b></a>", "a", "head"},
        {"<a>x</a >", "a", "x"},
        {"<a>x</ a>", "a", "x"},
        {"<a/ >", "a", ""},
        {"<?xml version=\"1.0\"?><!DOCTYPE a><!-- note --><a>1</a><?pi x?>", "a", "1"},
    };
    XmlDocument doc;
    for (const auto& c : cases) {
        ASSERT_TRUE(doc.Load(c.reply)) << c.reply;
        EXPECT_EQ(doc.TextAt(c.path), c.text) << c.reply;
    }
    // A NUL byte in a reply that is not converted stays in the text.
    ASSERT_TRUE(doc.Load(std::string("<t>x\0y</t>", 10)));
    EXPECT_EQ(doc.TextAt("t"), std::string("x\0y", 3));
}

TEST(XmlDocument, EncodingStep)
{
    // "中" in UTF-8 and in GBK.
    const std::string utf8 = "\xE4\xB8\xAD";
    const std::string gbk = "\xD6\xD0";
    struct Case {
        std::string declaration;
        bool converted;
    };
    const Case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", true},
        {"<?xml version=\"1.0\" ENCODING = \" Utf-8 \" ?>", true},
        {"<?xml version=\"1.0\" encoding=\"gb2312\"?>", false},
        {"<?xml version=\"1.0\" encoding=\"GBK\"?>", false},
        {"<?xml version=\"1.0\" encoding='utf-8'?>", false},
        {"<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>", false},
        {"<?xml version=\"1.0\"?>", false},
        {"<?xml version=\"1.0\" encoding=\"utf-8\">", false},  // no "?>" after the word
        {"", false},
    };
    XmlDocument doc;
    for (const auto& c : cases) {
        ASSERT_TRUE(doc.Load(c.declaration + "<t>" + utf8 + "</t>")) << c.declaration;
        EXPECT_EQ(doc.TextAt("t"), c.converted ? gbk : utf8) << c.declaration;
    }

    // The first "encoding" anywhere counts, even in element text.
    ASSERT_TRUE(doc.Load("<a><b>x</b><!-- encoding=\"utf-8\" ?> --><t>" + utf8 + "</t></a>"));
    EXPECT_EQ(doc.TextAt("a/t"), gbk);
    ASSERT_TRUE(doc.Load("<a><b>encoding: none</b><?x utf-8?><t>" + utf8 + "</t></a>"));
    EXPECT_EQ(doc.TextAt("a/t"), utf8);

    // The conversion stops at the first NUL; unconvertible characters and
    // invalid bytes do not stop it.
    ASSERT_TRUE(doc.Load("<?xml encoding=\"utf-8\"?><t>" + utf8 + "</t>" + std::string("\0<u>x", 5)));
    EXPECT_EQ(doc.TextAt("t"), gbk);
    EXPECT_EQ(doc.nodeCount(), 1u);
    ASSERT_TRUE(doc.Load("<?xml encoding=\"utf-8\"?><t>\xF0\x9F\x98\x80\xFF" + utf8 + "</t>"));
    EXPECT_EQ(doc.TextAt("t"), "??" + gbk);
}

// The conversion of a "utf-8" reply gives what converting the whole reply
// at once gives, for valid and broken UTF-8 alike.
TEST(XmlDocument, Utf8ConversionOfAnyBytes)
{
    std::mt19937 random(7);
    const unsigned char pieces[] = {0xE4, 0xB8, 0xAD, 0xF0, 0x9F, 0x98, 0x80, 0xC3, 0xA9, 0xED, 0xA0, 0xFF, 'a', ' '};
    XmlDocument doc;
    for (int round = 0; round < 300; ++round) {
        std::string body = "x";
        for (std::size_t n = random() % 200; n > 0; --n) {
            const auto c = static_cast<unsigned char>(round % 2 ? random() : pieces[random() % sizeof pieces]);
            body.push_back(c == '<' || c == '>' || c == 0 ? 'y' : static_cast<char>(c));
        }
        const std::string reply = "<?xml encoding=\"utf-8\"?><t>" + body + "</t>";
        const std::string whole = utf8ToGbk(reply);
        const std::size_t begin = whole.find("<t>") + 3;
        const std::size_t end = whole.rfind("</t>");
        ASSERT_TRUE(doc.Load(reply));
        ASSERT_EQ(doc.TextAt("t"), whole.substr(begin, end - begin));
    }
}

TEST(XmlDocument, CdataSections)
{
    struct Case {
        std::string reply;
        const char* path;
        std::string text;
        std::size_t sections;
    };
    const Case cases[] = {
        {"<d><![CDATA[<p>x</p>]]></d>", "d", "<p>x</p>", 1},
        {"<d>a<![CDATA[x]]>b</d>", "d", "x", 1},
        {"<d><![CDATA[]]></d>", "d", "", 1},
        {"<d><![CDATA[  \r\n ]]></d>", "d", "", 1},
        {"<d><![CDATA[a]]b]]></d>", "d", "a]]b", 1},
        {"<d><![CDATA[a<![CDATA[b]]></d>", "d", "a<![CDATA[b", 1},
        {"<d><![CDATA[one]]><![CDATA[two]]></d>", "d", "one", 2},
        {"<a><d><![CDATA[1]]></d><e><![CDATA[2]]></e></a>", "a/e", "2", 2},
        {"<d><![CDATA[</d>]]></d>", "d", "</d>", 1},
        {"<d><![CDATA[@ABCDE,1.]]></d>", "d", "@ABCDE,1.", 1},
        {"<a><d>@ABCDE,3.</d><e><![CDATA[x]]></e></a>", "a/d", "@ABCDE,3.", 1},
        {"<a k=\"<![CDATA[v]]>\">t</a>", "a", "t", 1},
        // A section without "]]>" takes the rest of the input: d stays open
        // and is discarded, b is the last element completed.
        {"<a><b>x</b><d><![CDATA[<p>rest</a>", "b", "x", 1},
    };
    XmlDocument doc;
    for (const auto& c : cases) {
        ASSERT_TRUE(doc.Load(c.reply)) << c.reply;
        EXPECT_EQ(doc.TextAt(c.path), c.text) << c.reply;
        EXPECT_EQ(doc.cdataCount(), c.sections) << c.reply;
        ASSERT_EQ(doc.marker().size(), 6u);
        EXPECT_EQ(doc.marker()[0], '@');
        for (char letter : doc.marker().substr(1)) {
            EXPECT_TRUE(letter >= 'A' && letter <= 'Z');
        }
    }
    ASSERT_TRUE(doc.Load("<a><b>x</b><d><![CDATA[<p>rest</a>"));
    EXPECT_EQ(doc.cdata(1), "<p>rest</a>");
    EXPECT_EQ(doc.rootIndex(), 1u);
    EXPECT_EQ(doc.TextAt("a/b"), "");

    ASSERT_TRUE(doc.Load("<a k=\"<![CDATA[v]]>\">t</a>"));
    ASSERT_EQ(doc.node(1).attributes.size(), 1u);
    EXPECT_EQ(doc.node(1).attributes[0].value, std::string(doc.marker()) + ",1.");
}

TEST(XmlDocument, MarkerIsRedrawnWhileItOccursInTheInput)
{
    // Letters come from the source: 0 -> A, 1 -> B, ...
    std::uint32_t calls = 0;
    XmlDocument doc([&calls] { return calls++ / 5; });
    ASSERT_TRUE(doc.Load("<a><b>@AAAAA,1.</b><c><![CDATA[x]]></c></a>"));
    EXPECT_EQ(doc.marker(), "@BBBBB");
    EXPECT_EQ(doc.TextAt("a/b"), "@AAAAA,1.");
    EXPECT_EQ(doc.TextAt("a/c"), "x");

    // Every draw occurs in the input: without CDATA the load goes on
    // without a marker; with CDATA it fails.
    XmlDocument stuck([] { return 0u; });
    ASSERT_TRUE(stuck.Load("<a>@AAAAA</a>"));
    EXPECT_EQ(stuck.marker(), "");
    EXPECT_EQ(stuck.TextAt("a"), "@AAAAA");
    EXPECT_FALSE(stuck.Load("<a>@AAAAA<![CDATA[x]]></a>"));
    expectEmpty(stuck);
    ASSERT_TRUE(stuck.Load("<a><![CDATA[x]]></a>"));
    EXPECT_EQ(stuck.TextAt("a"), "x");
}

TEST(XmlDocument, Attributes)
{
    struct Attr {
        std::string name, value;
    };
    struct Case {
        std::string reply;
        std::string name;
        std::vector<Attr> attributes;
    };
    const std::vector<Case> cases = {
        {"<a k = \"v w\" m=\"1\"/>", "a", {{"k", "v w"}, {"m", "1"}}},
        {"<a k=\"v\">t</a>", "a", {{"k", "v"}}},
        {"<a  k=\"1\"   m=\"2\" />", "a", {{"k", "1"}, {"m", "2"}}},
        {"<a />", "a", {}},
        {"<a k='v'/>", "a", {{"k", "'v'"}}},  // single quotes have no meaning
        {"<a k=\"x=y\"/>", "a", {{"k", "x=y"}}},
        {"<a k=a\"b\"c/>", "a", {{"k", "abc"}}},
        {"<a k=\"\"/>", "a", {{"k", ""}}},
        {"<a k=\"x = y\"/>", "a", {{"k", "x=y"}}},  // blanks next to "=" go, quoted or not
        {"<a k=\" v \"/>", "a", {{"k", " v "}}},
        {"<a k\t =v/>", "a", {{"k", "v"}}},
        {"<a k=\"1\"\r\n m=\"2\">x</a>", "a", {{"k", "1\r\n"}, {"m", "2"}}},  // only spaces split
        {"<a\tk=\"v\"/>", "a\tk=\"v\"", {}},
        {"<a k=\"v / w\"/>", "a", {{"k", "v / w"}}},
    };
    XmlDocument doc;
    for (const auto& c : cases) {
        ASSERT_TRUE(doc.Load(c.reply)) << c.reply;
        const XmlNode n = doc.node(doc.rootIndex());
        EXPECT_EQ(n.name, c.name) << c.reply;
        ASSERT_EQ(n.attributes.size(), c.attributes.size()) << c.reply;
        for (std::size_t i = 0; i < c.attributes.size(); ++i) {
            EXPECT_EQ(n.attributes[i].name, c.attributes[i].name) << c.reply;
            EXPECT_EQ(n.attributes[i].value, c.attributes[i].value) << c.reply;
        }
    }
}

TEST(XmlDocument, FailedLoadsLeaveTheDocumentEmpty)
{
    const std::vector<std::string> replies = {
        "\xEF\xBB\xBF<a>x</a>",  // bytes before the first "<"
        "x<a/>",
        "<a>1 < 2</a>",         // raw "<" in text
        "<a k=\"1<2\">x</a>",   // raw "<" in an attribute value
        "<a>1 > 2</a>",         // raw ">" in text
        "<a><b>x</b>tail</a>",  // mixed content
        "<a></b>",
        "<a></A>",
        "<a></a/>",  // end tag that is also empty
        "</a>",      // end tag with nothing open
        "<a/></a>",
        "<a k/>",  // attribute without "="
        "<a k>x</a>",
        "<a k='v w'/>",
        "<a k \t=v/>",            // " =" is gone before "\t=" leaves one
        "< a/>",                  // empty name, then "a" without "="
        "<a><!-- x < y --></a>",  // "<" inside a comment
        "<a><b",
        "<a>x</a><b",
    };
    XmlDocument doc;
    for (const auto& reply : replies) {
        ASSERT_TRUE(doc.Load("<z><y>1</y></z>"));
        EXPECT_FALSE(doc.Load(reply)) << reply;
        expectEmpty(doc);
    }
    // The document stays usable.
    ASSERT_TRUE(doc.Load("<z><y>1</y></z>"));
    EXPECT_EQ(doc.TextAt("z/y"), "1");
}

// A load that fails says what stopped it and where, as a byte offset in the
// reply as read: CDATA sections count with their own length, a UTF-8 reply
// counts in its GBK conversion.
TEST(XmlDocument, AFailedLoadSaysWhatAndWhere)
{
    struct Case {
        std::string reply;
        XmlLoadStatus status;
        std::size_t offset;
    };
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    const Case cases[] = {
        {"hello<a/>", XmlLoadStatus::TagNotClosed, 0},
        {"<a>1 < 2</a>", XmlLoadStatus::TagNotClosed, 5},
        {"<a><b", XmlLoadStatus::TagNotClosed, 3},
        {"</a>", XmlLoadStatus::EndTagMismatch, 0},
        {"<a><b>x</b></A>", XmlLoadStatus::EndTagMismatch, 11},
        {"<a><c k=\"v\"/><b k>x</b></a>", XmlLoadStatus::AttributeNoValue, 13},
        {"<a><![CDATA[x<y]]></b>", XmlLoadStatus::EndTagMismatch, 18},
        {"<a><![CDATA[1]]><![CDATA[22]]><b></c>", XmlLoadStatus::EndTagMismatch, 33},
        {"<a><![CDATA[x", XmlLoadStatus::Ok, 0},
        // "\u4E2D" is three bytes in UTF-8 and two in GBK.
        {declaration + "<t>\xE4\xB8\xAD</t></u>", XmlLoadStatus::EndTagMismatch, declaration.size() + 9},
    };
    XmlDocument doc;
    for (const Case& c : cases) {
        const XmlLoadResult result = doc.Load(c.reply);
        EXPECT_EQ(result.status, c.status) << c.reply;
        EXPECT_EQ(result.offset, c.offset) << c.reply;
        EXPECT_EQ(static_cast<bool>(result), c.status == XmlLoadStatus::Ok) << c.reply;
    }

    XmlDocument stuck([] { return 0u; });
    const XmlLoadResult clash = stuck.Load("<a>@AAAAA<![CDATA[x]]></a>");
    EXPECT_EQ(clash.status, XmlLoadStatus::CdataMarkerClash);
    EXPECT_EQ(clash.offset, 9u);
    EXPECT_FALSE(clash);
}

TEST(XmlDocument, LoadsThatDoNotFail)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.Load(""));
    expectEmpty(doc);
    ASSERT_TRUE(doc.Load(" \r\n\t "));
    expectEmpty(doc);
    ASSERT_TRUE(doc.Load("<?xml version=\"1.0\"?>\r\n<!-- only a comment -->\r\n"));
    expectEmpty(doc);

    // Elements still open at the end are discarded; the root is the last
    // element completed.
    ASSERT_TRUE(doc.Load("<a><b>x</b>"));
    EXPECT_EQ(doc.TextAt("b"), "x");
    EXPECT_EQ(doc.TextAt("a/b"), "");
    EXPECT_EQ(doc.nodeCount(), 1u);
    EXPECT_EQ(doc.node(1).parent, 0u);

    // Several top-level elements: the last one is the root.
    ASSERT_TRUE(doc.Load("<a>1</a><b>2</b>"));
    EXPECT_EQ(doc.TextAt("@1"), "2");
    EXPECT_EQ(doc.TextAt("b"), "2");
    EXPECT_EQ(doc.TextAt("a"), "");
    EXPECT_EQ(doc.TextAt("@#1"), "1");
}

TEST(XmlDocument, LoadReplacesThePreviousContent)
{
    XmlDocument doc;
    ASSERT_TRUE(doc.Load(kItemReply));
    ASSERT_TRUE(doc.Load("<d><![CDATA[y]]></d>"));
    EXPECT_EQ(doc.nodeCount(), 1u);
    EXPECT_EQ(doc.cdataCount(), 1u);
    EXPECT_EQ(doc.TextAt("item_get_response/item/title"), "");
    ASSERT_TRUE(doc.Load("<e/>"));
    EXPECT_EQ(doc.cdataCount(), 0u);
    EXPECT_EQ(doc.TextAt("d"), "");

    // A moved document keeps its content.
    ASSERT_TRUE(doc.Load(kItemReply));
    XmlDocument moved(std::move(doc));
    EXPECT_EQ(moved.TextAt("@1/item/item_imgs/@1/url"), "http://img/a.jpg");
    // The moved-from document is empty and can load again.
    EXPECT_EQ(doc.TextAt("@1/item/title"), "");  // NOLINT(bugprone-use-after-move)
    ASSERT_TRUE(doc.Load("<d><![CDATA[z]]></d>"));
    EXPECT_EQ(doc.TextAt("d"), "z");
}

// Bad input of every kind: the load ends with true or false, never reads out
// of bounds (the sanitizer builds check that), and the document stays
// consistent.
TEST(XmlDocument, EveryPrefixOfAReply)
{
    const std::string reply = kItemReply;
    XmlDocument doc;
    for (std::size_t n = 0; n <= reply.size(); ++n) {
        if (doc.Load(reply.substr(0, n))) {
            expectConsistent(doc);
        } else {
            expectEmpty(doc);
        }
        (void)doc.TextAt("item_get_response/item/desc");
        (void)doc.ChildCount("@1/item/item_imgs");
    }
}

TEST(XmlDocument, RandomBytes)
{
    std::mt19937 random(12345);
    const std::string alphabet = "<>/=\"?! \t\r\nab@[]CDAT\x81\xA1";
    XmlDocument doc;
    for (int round = 0; round < 400; ++round) {
        std::string bytes(random() % 2000, '\0');
        for (char& c : bytes) {
            c = round % 2 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
        }
        if (doc.Load(bytes)) {
            expectConsistent(doc);
        }
        (void)doc.TextAt("@1/a/@2");
        (void)doc.ChildCount("@#3");
    }
}

TEST(XmlDocument, DeepNesting)
{
    const int depth = 100000;
    std::string reply;
    for (int i = 0; i < depth; ++i) reply += "<a>";
    reply += "x";
    for (int i = 0; i < depth; ++i) reply += "</a>";
    XmlDocument doc;
    ASSERT_TRUE(doc.Load(reply));
    EXPECT_EQ(doc.nodeCount(), static_cast<std::uint32_t>(depth));
    EXPECT_EQ(doc.TextAt("@#1"), "x");
    EXPECT_EQ(doc.TextAt("a/a/a"), "");
    EXPECT_EQ(doc.ChildCount("a/a/a"), 1);

    // Never closed: every element is discarded.
    ASSERT_TRUE(doc.Load(reply.substr(0, depth * 3 + 1)));
    expectEmpty(doc);
}

TEST(XmlDocument, ManyCdataSections)
{
    const int sections = 10000;
    std::string reply = "<r>";
    for (int i = 1; i <= sections; ++i) {
        reply += "<v><![CDATA[<b>" + std::to_string(i) + "</b>]]></v>";
    }
    reply += "</r>";
    XmlDocument doc;
    ASSERT_TRUE(doc.Load(reply));
    EXPECT_EQ(doc.cdataCount(), static_cast<std::size_t>(sections));
    EXPECT_EQ(doc.ChildCount("r"), sections);
    EXPECT_EQ(doc.TextAt("r/@1"), "<b>1</b>");
    EXPECT_EQ(doc.TextAt("r/@9999"), "<b>9999</b>");
    EXPECT_EQ(doc.TextAt("r/@10000"), "<b>10000</b>");
}

TEST(XmlDocument, LargeReply)
{
    // 50 MB: a long text, many small elements with a marker-like text.
    std::string reply = "<?xml version=\"1.0\" encoding=\"gb2312\"?><r><t>";
    reply.append(45u << 20, 'x');
    reply += "</t><l>";
    std::string block;
    while (block.size() < (1u << 20)) {
        block += "<i k=\"1\">@ABCDE,3.</i>";
    }
    while (reply.size() < (50u << 20)) {
        reply += block;
    }
    reply += "</l><d><![CDATA[end]]></d></r>";
    XmlDocument doc;
    ASSERT_TRUE(doc.Load(reply));
    EXPECT_EQ(doc.TextAt("r/t").size(), 45u << 20);
    EXPECT_EQ(doc.TextAt("r/l/@1"), "@ABCDE,3.");
    EXPECT_EQ(doc.TextAt("r/d"), "end");
    EXPECT_GT(doc.ChildCount("r/l"), 200000);
}

// The reader scans long stretches many bytes at a time: a "<", ">", "@" or
// "<![CDATA[" must be seen at every offset of a long text, including the
// last bytes, which the wide steps leave to a byte-wise tail.
TEST(XmlDocument, ScansSeeMarkupAtEveryOffsetOfLongTexts)
{
    std::mt19937 random(5);
    const std::string letters = "abcdefghij\xB0\xA1\xD6\xD0";
    for (std::size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 130u, 200u}) {
        std::string filler;
        for (std::size_t i = 0; i < length; ++i) {
            filler += letters[random() % letters.size()];
        }
        for (std::size_t at = 0; at < length; ++at) {
            const std::string before = filler.substr(0, at);
            const std::string after = filler.substr(at);
            XmlDocument doc;

            // A ">" inside the text ends the tag there: the tag then reads
            // up to it and the text starts after it.
            ASSERT_TRUE(doc.Load("<r><t k=\"v\">" + before + ">" + after + "</t></r>")) << length << " " << at;
            EXPECT_EQ(doc.TextAt("r/t"), after) << length << " " << at;
            ASSERT_EQ(doc.node(1).attributes.size(), 1u);
            EXPECT_EQ(doc.node(1).attributes[0].value, "v>" + before) << length << " " << at;

            // A "<" inside the text starts a piece of markup.
            ASSERT_TRUE(doc.Load("<r><t>" + before + "<u/>" + after + "</t></r>")) << length << " " << at;
            EXPECT_EQ(doc.TextAt("r/t"), before) << length << " " << at;
            EXPECT_EQ(doc.ChildCount("r/t"), 1);

            // A section anywhere in a long text is captured.
            ASSERT_TRUE(doc.Load("<r>" + before + "<![CDATA[<x>]]>" + after + "</r>")) << length << " " << at;
            EXPECT_EQ(doc.cdataCount(), 1u);
            EXPECT_EQ(doc.cdata(1), "<x>");

            // The first marker drawn occurs in the text: the next draw is taken.
            std::uint32_t calls = 0;
            XmlDocument drawn([&calls] { return calls++ / 5; });
            ASSERT_TRUE(drawn.Load("<r><a>" + before + "@AAAAA" + after + "</a><c><![CDATA[x]]></c></r>"));
            EXPECT_EQ(drawn.marker(), "@BBBBB") << length << " " << at;
            EXPECT_EQ(drawn.TextAt("r/a"), before + "@AAAAA" + after);
        }
    }
}
