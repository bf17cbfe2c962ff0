#include "net/block_page.h"

#include <algorithm>
#include <vector>

#include "net/picture_fetch.h"
#include "support/gbk.h"

namespace kestrelo {
namespace {

// Block pages are small; markers further in than this are the text of an
// ordinary page.
constexpr std::size_t kScanLimit = 64 * 1024;

enum class Place { Title, Anywhere };

struct Marker {
    BlockKind kind;
    Place place;
    const char* text;  // GBK; ASCII letters compare without regard to case
};

// In order of precedence: a verification page that also says "登录" is a
// verification page.
const Marker kMarkers[] = {
    {BlockKind::Verification, Place::Title, "验证码"},
    {BlockKind::Verification, Place::Title, "安全验证"},
    {BlockKind::Verification, Place::Title, "captcha"},
    {BlockKind::Verification, Place::Anywhere, "请输入验证码"},
    {BlockKind::Verification, Place::Anywhere, "拖动下方滑块"},
    {BlockKind::Verification, Place::Anywhere, "请拖动滑块"},
    {BlockKind::Verification, Place::Anywhere, "滑动验证"},
    {BlockKind::Verification, Place::Anywhere, "滑块验证"},
    {BlockKind::Verification, Place::Anywhere, "人机验证"},
    {BlockKind::Verification, Place::Anywhere, "请完成安全验证"},
    {BlockKind::Refusal, Place::Anywhere, "访问受限"},
    {BlockKind::Refusal, Place::Anywhere, "访问被拒绝"},
    {BlockKind::Refusal, Place::Anywhere, "拒绝访问"},
    {BlockKind::Refusal, Place::Anywhere, "访问过于频繁"},
    {BlockKind::Refusal, Place::Anywhere, "请求过于频繁"},
    {BlockKind::Refusal, Place::Anywhere, "操作过于频繁"},
    {BlockKind::Refusal, Place::Title, "Access Denied"},
    {BlockKind::Refusal, Place::Title, "Too Many Requests"},
    {BlockKind::Refusal, Place::Title, "Forbidden"},
    {BlockKind::Login, Place::Title, "登录"},
    {BlockKind::Login, Place::Title, "login"},
    {BlockKind::Login, Place::Title, "sign in"},
};

// Words in the host or path of a redirect's target.
struct AddressSign {
    BlockKind kind;
    const char* word;
};
const AddressSign kAddressSigns[] = {
    {BlockKind::Login, "login"},         {BlockKind::Login, "signin"},        {BlockKind::Login, "sign_in"},
    {BlockKind::Login, "logon"},         {BlockKind::Login, "passport"},      {BlockKind::Verification, "captcha"},
    {BlockKind::Verification, "verify"}, {BlockKind::Verification, "punish"}, {BlockKind::Verification, "checkcode"},
};

// A password field: with "login" or "登录" on the same page it is a login
// form.
const char* const kPasswordFields[] = {"type=\"password\"", "type='password'", "type=password"};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(),
                                                      [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
}

// Plain byte search, ASCII letters without regard to case: for UTF-8,
// whose ASCII bytes are always characters of their own.
std::size_t findBytes(std::string_view text, std::string_view needle)
{
    const auto found = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                                   [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
    return found == text.end() ? std::string_view::npos : static_cast<std::size_t>(found - text.begin());
}

// Whether the bytes are UTF-8 holding at least one character beyond ASCII
// (a page cut at the scan limit may end in half a character).
bool looksUtf8(std::string_view text)
{
    bool wide = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t length = c < 0x80             ? 1
                                   : (c & 0xE0) == 0xC0 ? 2
                                   : (c & 0xF0) == 0xE0 ? 3
                                   : (c & 0xF8) == 0xF0 ? 4
                                                        : 0;
        if (length == 0) {
            return false;
        }
        if (i + length > text.size()) {
            return wide;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        wide = wide || length > 1;
        i += length;
    }
    return wide;
}

// A page's text (its first part) in its own encoding, searched for GBK
// markers.
class PageText {
public:
    PageText(std::string_view body, std::string_view contentType) : text_(body.substr(0, kScanLimit))
    {
        const std::string type = asciiLower(contentType);
        if (type.find("charset=utf-8") != std::string::npos || type.find("charset=\"utf-8\"") != std::string::npos) {
            utf8_ = true;
        } else if (type.find("charset=gb") == std::string::npos) {
            utf8_ = looksUtf8(text_);
        }
        title_ = between("<title", "</title>");
        if (!title_.empty()) {
            title_ = title_.substr(std::min(title_.find('>') + 1, title_.size()));
        }
    }

    bool contains(std::string_view gbk, Place place) const
    {
        return find(place == Place::Title ? title_ : text_, gbk) != std::string_view::npos;
    }

private:
    std::size_t find(std::string_view text, std::string_view gbk) const
    {
        if (!utf8_) {
            return findText(text, gbk, 0, true);
        }
        return findBytes(text, gbkToUtf8(gbk));
    }

    std::string_view between(std::string_view open, std::string_view close) const
    {
        const std::size_t start = find(text_, open);
        if (start == std::string_view::npos) {
            return {};
        }
        const std::size_t end = find(text_.substr(start), close);
        return end == std::string_view::npos ? std::string_view() : text_.substr(start, end);
    }

    std::string_view text_;
    std::string_view title_;
    bool utf8_ = false;
};

bool isHtml(std::string_view contentType, std::string_view body)
{
    const std::string type = asciiLower(contentType);
    if (type.starts_with("text/html") || type.starts_with("application/xhtml")) {
        return true;
    }
    // A body that starts like a page, after a byte order mark or white space.
    if (body.starts_with("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
    }
    while (!body.empty() &&
           (body.front() == ' ' || body.front() == '\t' || body.front() == '\r' || body.front() == '\n')) {
        body.remove_prefix(1);
    }
    return startsWithIgnoringCase(body, "<!doctype html") || startsWithIgnoringCase(body, "<html") ||
           startsWithIgnoringCase(body, "<head");
}

// Host and path of an address, in lower case, without its query.
std::string hostAndPath(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
    }
    return asciiLower(url.substr(0, url.find_first_of("?#")));
}

std::string shown(std::string text) { return text.size() > 80 ? text.substr(0, 80) + "…" : text; }

BlockVerdict makeVerdict(BlockKind kind, bool certain, std::string reason)
{
    BlockVerdict v;
    v.kind = kind;
    v.certain = certain;
    v.reason = std::move(reason);
    return v;
}

const char* pageName(BlockKind kind)
{
    switch (kind) {
    case BlockKind::Verification: return "验证页面";
    case BlockKind::Login: return "登录页面";
    default: return "拒绝访问的页面";
    }
}

BlockVerdict redirectSign(const ReplyToJudge& reply)
{
    if (reply.finalUrl.empty() || hostAndPath(reply.finalUrl) == hostAndPath(reply.requestedUrl)) {
        return {};
    }
    const std::string target = hostAndPath(reply.finalUrl);
    for (const AddressSign& sign : kAddressSigns) {
        if (target.find(sign.word) != std::string::npos) {
            return makeVerdict(sign.kind, true,
                               std::string("转到了") + pageName(sign.kind) + "（" + shown(target) + "）");
        }
    }
    return {};
}

BlockVerdict markerSign(const ReplyToJudge& reply)
{
    const PageText page(reply.body, reply.contentType);
    for (const Marker& marker : kMarkers) {
        if (page.contains(marker.text, marker.place)) {
            return makeVerdict(marker.kind, true,
                               std::string(pageName(marker.kind)) + "（" +
                                   (marker.place == Place::Title ? "标题" : "页面") + "含“" + marker.text + "”）");
        }
    }
    for (const char* field : kPasswordFields) {
        if (page.contains(field, Place::Anywhere) &&
            (page.contains("login", Place::Anywhere) || page.contains("登录", Place::Anywhere))) {
            return makeVerdict(BlockKind::Login, true, "登录页面（页面要求输入密码）");
        }
    }
    return {};
}

}  // namespace

BlockVerdict recogniseBlock(const ReplyToJudge& reply)
{
    if (BlockVerdict v = redirectSign(reply); v.blocked()) {
        return v;
    }
    // A picture is bytes of a picture whatever they spell; an XML reply may
    // quote any text in its descriptions.
    if (reply.expected == ExpectedReply::Picture && hasImageSignature(reply.body)) {
        return {};
    }
    const bool html = isHtml(reply.contentType, reply.body);
    if (reply.expected != ExpectedReply::Page && !html) {
        return {};
    }
    if (BlockVerdict v = markerSign(reply); v.blocked()) {
        return v;
    }
    if (reply.expected != ExpectedReply::Page && reply.status >= 200 && reply.status < 300) {
        const bool service = reply.expected == ExpectedReply::ServiceReply;
        return makeVerdict(BlockKind::UnexpectedPage, service,
                           service ? "回复是网页，不是 XML" : "回复是网页，不是图片");
    }
    return {};
}

std::string blockLogText(const BlockVerdict& verdict) { return "被限制访问：" + verdict.reason; }

}  // namespace kestrelo
