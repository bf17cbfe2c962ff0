// Block pages are told from data by a table of signs; ordinary pages that
// merely mention logging in, and replies that quote such words, are not.
#include <gtest/gtest.h>

#include <string>

#include "net/block_page.h"
#include "sandbox/sandbox.h"
#include "support/gbk.h"

using namespace kestrelo;

namespace {

// Built from counted pieces because the body is binary: the 40 zero bytes are part of the string
// and do not end it.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF" + std::string(40, '\0');

// A shop's search page: the header greets a visitor who has not logged in
// and offers a login link, as every page of the marketplace does.
const std::string kShopPage =
    "<!DOCTYPE html><html><head><meta charset=\"gbk\"><title>首页-某某旗舰店-天猫</title></head><body>"
    "<div class=\"site-nav\">亲，请<a href=\"https://login.example.com/member/login.jhtml\">登录</a> "
    "<a href=\"/reg\">免费注册</a></div><form action=\"/search.htm\"><input name=\"q\" type=\"text\">"
    "<button>搜索</button></form><div>排序 <a class=\"item-name\" href=\"item.htm?id=1\">手机壳</a> 到第</div>"
    "</body></html>";

// The title has no block words, so the verdict has to come from the prompt in the body, which is
// the sign its expected reason quotes.
const std::string kVerificationGbk =
    "<html><head><title>安全提示</title></head><body><form><p>请输入验证码：</p><img src=\"/checkcode.jpg\">"
    "<input name=\"code\"></form></body></html>";

// Judged once with status 200 and once with 403, and a refusal both times. The title is neutral
// here too; the sign is the heading in the body.
const std::string kRefusal =
    "<html><head><title>提示</title></head><body><h1>访问受限</h1><p>您的访问过于频繁，请稍后再试。</p></body></html>";

// A login form whose title does not say so.
const std::string kPasswordForm =
    "<html><head><title>淘！我喜欢</title></head><body><form action=\"https://passport.example.com/newlogin/login.do\">"
    "<input name=\"loginId\"><input name=\"password2\" type=\"password\"><button>提交</button></form></body></html>";

// An item whose own title and description contain the words for verification code, login and
// refused access. They are data inside well-formed XML, so a search for signs that ignored the
// kind of document would wrongly report a block.
const std::string kXmlReply =
    "<?xml version=\"1.0\" encoding=\"gb2312\"?><item_get_response><item><title>短信验证码登录器</title>"
    "<desc>&lt;p&gt;请输入验证码 访问受限 登录&lt;/p&gt;</desc></item></item_get_response>";

// One row of the table. Rows are filled by position, so a field added or moved here means changing
// every row.
struct Case {
    const char* name;
    ExpectedReply expected;
    long status;
    // Filled in only by the redirect rows; the others leave it empty and are judged by status,
    // content type and body.
    std::string finalUrl;
    // Empty in one row, where a byte order mark and a line break also come before the doctype: the
    // reply must be recognised as HTML from its body alone.
    std::string contentType;
    std::string body;
    BlockKind kind;
    // False for every row that is not blocked, and for one that is: an HTML page with status 200
    // in place of a picture, whose title only says that the page does not exist. An HTML page in
    // place of a service reply is certain.
    bool certain;
    std::string reason;  // GBK; empty: not checked
};

}  // namespace

// Each row is turned into a ReplyToJudge and given to recogniseBlock. Many rows come in pairs that
// differ in one input, so a changed rule shows up as one row of a pair failing. When adding a
// sign, add both a page that must match and an ordinary one that must not.
TEST(BlockPage, TableOfPages)
{
    // Shared by all rows, so a redirect row differs from it only through finalUrl. With the same
    // shop page as body, ending at login.example.com/member/login.jhtml is a login block, while
    // ending at the https form of this address is not. A login word after the question mark does
    // not count either.
    const std::string requested = "http://shop.example.com/search.htm?pageNum=2";
    // Where a sign stands matters as much as the sign. The words that make the short refusal page
    // a block are ignored when they follow an ordinary shop page and 100,000 spaces. Status
    // matters too: HTML in place of a picture is unexpected with 200, but with 404 it is just a
    // missing picture.
    const Case cases[] = {
        {"the sandbox's verification page (UTF-8)", ExpectedReply::Page, 200, "", "text/html; charset=utf-8",
         sandbox::Sandbox::verificationPage(), BlockKind::Verification, true, "验证页面（标题含“验证码”）"},
        {"a verification page in GBK", ExpectedReply::Page, 200, "", "text/html", kVerificationGbk,
         BlockKind::Verification, true, "验证页面（页面含“请输入验证码”）"},
        {"the sandbox's login page (GBK)", ExpectedReply::Page, 200, "", "text/html; charset=gbk",
         sandbox::Sandbox::loginPage(), BlockKind::Login, true, "登录页面（标题含“登录”）"},
        {"a login form without a login title", ExpectedReply::Page, 200, "", "text/html", kPasswordForm,
         BlockKind::Login, true, "登录页面（页面要求输入密码）"},
        {"a refusal page", ExpectedReply::Page, 200, "", "text/html", kRefusal, BlockKind::Refusal, true,
         "拒绝访问的页面（页面含“访问受限”）"},
        {"a refusal with status 403", ExpectedReply::Page, 403, "", "text/html", kRefusal, BlockKind::Refusal, true,
         ""},
        {"an English refusal", ExpectedReply::Page, 200, "", "text/html",
         "<html><head><title>Access Denied</title></head><body>Sorry.</body></html>", BlockKind::Refusal, true, ""},
        {"an ordinary shop page that offers a login", ExpectedReply::Page, 200, "", "text/html; charset=gbk", kShopPage,
         BlockKind::None, false, ""},
        {"the same shop page in UTF-8", ExpectedReply::Page, 200, "", "text/html", gbkToUtf8(kShopPage),
         BlockKind::None, false, ""},
        {"a marker far down a long ordinary page", ExpectedReply::Page, 200, "", "text/html",
         kShopPage + std::string(100000, ' ') + "访问受限", BlockKind::None, false, ""},
        {"a plain 404 page", ExpectedReply::Page, 404, "", "text/html",
         "<html><body><h1>404 Not Found</h1></body></html>", BlockKind::None, false, ""},
        // Redirects.
        {"a redirect to a login address", ExpectedReply::Page, 200,
         "https://login.example.com/member/login.jhtml?redirect_url=http%3A%2F%2Fshop.example.com%2F", "text/html",
         kShopPage, BlockKind::Login, true, "转到了登录页面（login.example.com/member/login.jhtml）"},
        {"a redirect to a verification address", ExpectedReply::ServiceReply, 200,
         "http://shop.example.com/_____tmd_____/punish?x5secdata=abc", "text/html", "<html></html>",
         BlockKind::Verification, true, "转到了验证页面（shop.example.com/_____tmd_____/punish）"},
        {"a redirect to another ordinary page", ExpectedReply::Page, 200, "https://shop.example.com/search.htm",
         "text/html", kShopPage, BlockKind::None, false, ""},
        {"login words only in the redirect's query", ExpectedReply::Page, 200,
         "http://shop.example.com/list.htm?from=login", "text/html", kShopPage, BlockKind::None, false, ""},
        // Service replies.
        {"an XML reply that quotes block words", ExpectedReply::ServiceReply, 200, "", "text/xml;charset=gbk",
         kXmlReply, BlockKind::None, false, ""},
        {"a verification page in place of a reply", ExpectedReply::ServiceReply, 200, "", "text/html; charset=utf-8",
         sandbox::Sandbox::verificationPage(), BlockKind::Verification, true, ""},
        {"an HTML page in place of a reply", ExpectedReply::ServiceReply, 200, "", "",
         "\xEF\xBB\xBF\r\n<!DOCTYPE html><html><body>hello</body></html>", BlockKind::UnexpectedPage, true,
         "回复是网页，不是 XML"},
        {"an error page of the service", ExpectedReply::ServiceReply, 404, "", "text/html",
         "<html><body>404</body></html>", BlockKind::None, false, ""},
        // Pictures.
        {"a picture whose bytes spell a marker", ExpectedReply::Picture, 200, "", "image/jpeg",
         kJpeg + "验证码 登录 type=\"password\" login", BlockKind::None, false, ""},
        {"a verification page in place of a picture", ExpectedReply::Picture, 200, "", "text/html; charset=utf-8",
         sandbox::Sandbox::verificationPage(), BlockKind::Verification, true, ""},
        {"a page in place of a picture", ExpectedReply::Picture, 200, "", "text/html; charset=gbk",
         "<html><head><title>页面不存在</title></head><body></body></html>", BlockKind::UnexpectedPage, false,
         "回复是网页，不是图片"},
        {"a JSON error in place of a picture", ExpectedReply::Picture, 200, "", "application/json",
         "{\"code\":40001,\"msg\":\"invalid picture\"}", BlockKind::None, false, ""},
        {"a missing picture's page", ExpectedReply::Picture, 404, "", "text/html",
         "<html><body>404 Not Found</body></html>", BlockKind::None, false, ""},
    };
    for (const Case& c : cases) {
        // Adds the row's name to any failure in this pass. The checks are EXPECT, so one wrong row
        // does not hide the results of those after it.
        SCOPED_TRACE(c.name);
        ReplyToJudge reply;
        reply.expected = c.expected;
        reply.status = c.status;
        reply.requestedUrl = requested;
        reply.finalUrl = c.finalUrl;
        reply.contentType = c.contentType;
        reply.body = c.body;
        const BlockVerdict verdict = recogniseBlock(reply);
        EXPECT_EQ(verdict.kind, c.kind);
        // An uncertain verdict still counts as blocked; only BlockKind::None does not.
        EXPECT_EQ(verdict.blocked(), c.kind != BlockKind::None);
        EXPECT_EQ(verdict.certain, c.certain);
        // Rows without a reason pin down only the kind and the certainty, so the wording for them
        // can change without failing here.
        if (!c.reason.empty()) {
            // Both sides are converted only so that a failure prints readable UTF-8.
            EXPECT_EQ(gbkToUtf8(verdict.reason), gbkToUtf8(c.reason));
            // The log line is a fixed GBK prefix followed directly by the reason. It is compared
            // with the table's text, not with verdict.reason, so it is checked independently of
            // the line above.
            EXPECT_EQ(blockLogText(verdict), "被限制访问：" + c.reason);
        }
    }
}
