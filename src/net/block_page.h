// Replies that are a server's refusal rather than what was asked for: a
// verification page, a login page or a refusal page, with status 200 or
// after a redirect. Such a reply is never data: a crawl does not read it as
// a page without items, an item is not parsed from it, a picture made of it
// is unusable.
//
// Recognised by a small table of signs: a redirect to a login or
// verification address, known markers in the page's title or text (in GBK
// or UTF-8), and an HTML page where an XML reply or a picture was expected.
// A page that merely mentions logging in (a shop's header link) is not a
// block.
#pragma once

#include <string>
#include <string_view>

namespace kestrelo {

// What the request asked for.
enum class ExpectedReply { Page, ServiceReply, Picture };

enum class BlockKind {
    None,
    Verification,    // a captcha or slider to solve
    Login,           // a login form or a redirect to one
    Refusal,         // "access denied", "too many requests"
    UnexpectedPage,  // an HTML page where an XML reply or a picture was expected
};

struct ReplyToJudge {
    ExpectedReply expected = ExpectedReply::Page;
    long status = 0;
    std::string_view requestedUrl;
    std::string_view finalUrl;     // after redirects; empty: the requested one
    std::string_view contentType;  // the Content-Type header's value
    std::string_view body;
};

struct BlockVerdict {
    BlockKind kind = BlockKind::None;
    // Recognised by an explicit sign (a redirect, a marker, an HTML page in
    // place of a service reply), so the host is pushing back. A picture
    // host's HTML page without any marker is a block for that picture only
    // (it may just be a missing picture's page).
    bool certain = false;
    std::string reason;  // GBK, short, for the log line
    bool blocked() const { return kind != BlockKind::None; }
};

BlockVerdict recogniseBlock(const ReplyToJudge& reply);

// The log text of a block (GBK): "被限制访问：" + its reason.
std::string blockLogText(const BlockVerdict& verdict);

}  // namespace kestrelo
