/*
 * Sends one HTTP GET or POST through net_detail::perform with a fixed set of default headers and
 * hands back the body. request checks the method and address first, then builds the URL,
 * credentials, time bound, header lines and cookies, and after the transfer fills the result
 * pointers the caller supplied. A cookie store guarded by a mutex is shared by the whole process:
 * its cookies can go out with a request, and those of a reply go in when storeCookies is set,
 * ready for the next request to that host.
 */
#include "net/wininet_requester.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "net/abort_token.h"
#include "net/curl_transfer.h"
#include "support/gbk.h"
#include "support/text.h"

namespace kestrelo {
namespace {

const char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
const char kAcceptHeader[] =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, */*\r\n";
constexpr int kDefaultBoundSeconds = 90;

// The process-wide cookie store: per host, cookies in the order first set;
// a cookie set again keeps its place and takes the new value.
class CookieStore {
public:
    void put(const std::string& host, const std::string& name, const std::string& value)
    {
        std::lock_guard lock(mutex_);
        // operator[] makes the host's list on its first cookie. The list is searched in order
        // instead of being sorted by name: a=1, b=2, then a=3 is sent as "a=3; b=2".
        auto& cookies = hosts_[host];
        for (auto& cookie : cookies) {
            if (cookie.first == name) {
                cookie.second = value;
                return;
            }
        }
        cookies.emplace_back(name, value);
    }

    std::string text(const std::string& host) const
    {
        std::lock_guard lock(mutex_);
        std::string out;
        const auto found = hosts_.find(host);
        if (found == hosts_.end()) {
            return out;
        }
        for (const auto& [name, value] : found->second) {
            if (!out.empty()) {
                out += "; ";
            }
            out += name + "=" + value;
        }
        return out;
    }

    void clear()
    {
        std::lock_guard lock(mutex_);
        hosts_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> hosts_;
};

CookieStore& cookieStore()
{
    // Built on first use; the language lets one thread build it while others wait.
    static CookieStore store;
    return store;
}

std::string withoutSpaces(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c != ' ') {
            out.push_back(c);
        }
    }
    return out;
}

std::string asciiUpper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Splits raw header text into lines (CR LF, or a lone LF) without the
// line ends, dropping empty lines.
std::vector<std::string> headerLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            lines.emplace_back(line);
        }
        start = end + 1;
    }
    return lines;
}

// Puts the response's cookies into the store, one per "Set-Cookie" line:
// after its first 12 characters, the name up to the first "=", the value
// up to the first ";" after it (attributes are not kept).
void storeResponseCookies(const std::string& host, std::string_view headers)
{
    for (const auto& line : headerLines(headers)) {
        if (line.find("Set-Cookie") == std::string::npos || line.size() <= 12) {
            continue;
        }
        // 12 is the length of "Set-Cookie: " with its space: "Set-Cookie: sid=7; Path=/" leaves
        // "sid=7; Path=/", which is stored as sid with the value 7.
        const std::string rest = line.substr(12);
        const std::size_t equals = rest.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string name = trimSpaces(rest.substr(0, equals));
        std::string data = rest.substr(equals + 1);
        const std::size_t semicolon = data.find(';');
        if (semicolon != std::string::npos) {
            data.resize(semicolon);
        }
        if (!name.empty()) {
            cookieStore().put(host, name, data);
        }
    }
}

}  // namespace

AddressParts splitAddress(std::string_view url)
{
    AddressParts parts;
    const std::size_t scheme = url.find("http://");
    const std::size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 7;
    std::size_t hostEnd = url.find('/', hostStart);
    if (hostEnd == std::string_view::npos) {
        hostEnd = url.size();
    }
    std::string_view hostPart = url.substr(hostStart, hostEnd - hostStart);
    const std::size_t colon = hostPart.find(':');
    if (colon != std::string_view::npos) {
        // A number outside 0..65535 names no port (and may not fit an int
        // at all): it reads as -1, which no request accepts.
        const double port = toNumber(hostPart.substr(colon + 1));
        parts.port = port >= 0 && port <= 65535 ? static_cast<int>(port) : -1;
        hostPart = hostPart.substr(0, colon);
    }
    parts.host = asciiLower(hostPart);
    parts.path = "/";
    if (!parts.host.empty()) {
        const std::size_t at = findText(url, parts.host, 0, true);
        if (at != npos) {
            const std::size_t slash = url.find('/', at);
            if (slash != std::string_view::npos) {
                parts.path = std::string(url.substr(slash));
            }
        }
    } else {
        const std::size_t slash = url.find('/', hostStart);
        if (slash != std::string_view::npos) {
            parts.path = std::string(url.substr(slash));
        }
    }
    return parts;
}

// Appends to what cookies already holds, joined with "; ". A line needs a ";" behind a non-empty
// value to count: "Set-Cookie: sid=7; Path=/" adds "sid=7", while "Set-Cookie: sid=7" adds
// nothing, although storeResponseCookies would store it.
void collectSetCookies(std::string_view headers, std::string& cookies)
{
    if (headers.find("Set-Cookie") == std::string_view::npos) {
        return;
    }
    std::size_t start = 0;
    // start may equal the size, where substr gives an empty line; beyond it substr would throw.
    while (start <= headers.size()) {
        std::size_t end = headers.find("\r\n", start);
        if (end == std::string_view::npos) {
            end = headers.size();
        }
        const std::string_view line = headers.substr(start, end - start);
        // Moved on before the checks, so that each continue below goes to the next line.
        start = end + 2;
        if (line.find("Set-Cookie") == std::string_view::npos) {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::size_t valueEnd = line.find(';', equals + 1);
        if (valueEnd == std::string_view::npos || valueEnd == equals + 1) {
            continue;  // no ";" after the value, or an empty value
        }
        std::string pair;
        const std::size_t label = line.find("Set-Cookie:");
        if (label != std::string_view::npos) {
            const std::size_t pairEnd = line.find(';', label + 11);
            if (pairEnd != std::string_view::npos) {
                pair = trimSpaces(line.substr(label + 11, pairEnd - label - 11));
            }
        }
        if (!cookies.empty()) {
            cookies += "; ";
        }
        cookies += pair;
    }
}

void clearStoredCookies() { cookieStore().clear(); }

// The host is looked up as given, while request files cookies under the lower-case host without
// its port; pass it in that form.
std::string storedCookies(std::string_view host) { return cookieStore().text(std::string(host)); }

std::string WinInetRequester::request(const std::string& url)
{
    WinInetRequest request;
    request.url = url;
    return WinInetRequester::request(request);
}

// Returns the body, or an empty string on failure. A refused method or address returns before any
// result pointer is written, so callers should set those variables beforehand. Once perform has
// run, failure, timedOut and status are written for success and failure alike, with status 0 for a
// failed transfer.
std::string WinInetRequester::request(const WinInetRequest& request)
{
    const std::string method = asciiUpper(request.method);
    const bool isPost = method == "POST";
    if (!method.empty() && method != "GET" && !isPost) {
        return {};  // nothing is sent for any other method
    }

    const AddressParts address = splitAddress(request.url);
    if (address.host.empty() || address.port < 0 || address.port > 65535) {
        return {};
    }
    const int port = address.port == 0 ? 80 : address.port;

    net_detail::TransferRequest transfer;
    transfer.url = "http://" + address.host + (port == 80 ? std::string() : ":" + std::to_string(port)) +
               net_detail::encodeRequestTarget(address.path);
    transfer.method = isPost ? "POST" : "GET";
    transfer.userAgent = kUserAgent;
    const std::string proxy = withoutSpaces(request.proxy);
    if (!proxy.empty()) {
        transfer.proxy = "http://" + proxy;
    }
    // The user name is tested without its spaces but passed on unchanged, so one made of spaces
    // alone means no login. The proxy above loses its spaces for good.
    if (!withoutSpaces(request.user).empty()) {
        transfer.user = request.user;
        transfer.password = withoutSpaces(request.password).empty() ? std::string() : request.password;
    }
    // Zero or a negative number means the 90 s default, so that no transfer is started without a
    // bound.
    const int boundSeconds = request.timeoutSeconds > 0 ? request.timeoutSeconds : kDefaultBoundSeconds;
    transfer.totalTimeoutMs = static_cast<long>(boundSeconds) * 1000L;
    transfer.abort = request.abort != nullptr ? request.abort : currentAbortToken();

    // The header text: the caller's lines, then the defaults it lacks.
    std::string headerText = request.extraHeaders;
    // The defaults are joined directly to the caller's text, so extraHeaders must end with a line
    // break when it is not empty; otherwise its last line and the first default become one.
    if (!containsText(headerText, "Accept: ", true)) {
        headerText += kAcceptHeader;
    }
    if (!containsText(headerText, "Referer: ", true)) {
        headerText += "Referer: " + net_detail::headerValue(request.url) + "\r\n";
    }
    if (!containsText(headerText, "Accept-Language: ", true)) {
        headerText += "Accept-Language: zh-cn\r\n";
    }
    // A blank cookie counts as none, and then the store alone is used. With an own cookie, the
    // store is added behind it when storeCookies is set: own "a=1" and stored "b=2" give "a=1;
    // b=2". Equal names are not merged.
    const bool ownCookie = !trimSpaces(request.cookie).empty();
    const bool useStore = !ownCookie || request.storeCookies;
    std::string cookieText = ownCookie ? net_detail::headerValue(request.cookie) : std::string();
    if (useStore) {
        const std::string stored = cookieStore().text(address.host);
        if (!stored.empty()) {
            cookieText += (cookieText.empty() ? "" : "; ") + stored;
        }
    }
    const bool sendBody = isPost && !request.body.empty();
    if (sendBody) {
        if (!containsText(headerText, "Content-Type: ", true)) {
            headerText += "Content-Type: application/x-www-form-urlencoded\r\n";
        }
    }
    // headerText must be complete here; later lines go to transfer.headers directly. The split
    // also drops blank lines, so an empty line inside extraHeaders does not end the header block
    // early.
    transfer.headers = headerLines(headerText);
    if (!cookieText.empty()) {
        transfer.headers.push_back("Cookie: " + cookieText);
    }
    if (sendBody) {
        transfer.headers.push_back("Content-Length: " + std::to_string(request.body.size()));
        transfer.sendBody = true;
        transfer.body = request.body;
    } else if (isPost) {
        // A POST without a body carries no content headers at all.
        transfer.headers.emplace_back("Content-Type:");
        transfer.headers.emplace_back("Content-Length:");
        transfer.sendBody = true;
    }
    // A name with nothing behind the colon tells libcurl to leave out its own header. Without this
    // it can announce a larger POST with "Expect: 100-continue" and wait for the server's answer
    // before sending the body.
    transfer.headers.emplace_back("Expect:");

    transfer.maxBodyBytes = request.maxBodyBytes;
    net_detail::TransferResult result = net_detail::perform(transfer);
    if (request.failure != nullptr) {
        *request.failure = result.ok ? std::string() : result.failure;
    }
    if (request.timedOut != nullptr) {
        *request.timedOut = result.timedOut;
    }
    if (request.status != nullptr) {
        *request.status = result.ok ? result.status : 0;
    }
    if (!result.ok) {
        return {};
    }
    const bool hasSetCookie = result.headers.find("Set-Cookie:") != std::string::npos;
    // Filed under the host without its port, so services on different ports of one host share
    // their cookies.
    if (request.storeCookies && hasSetCookie) {
        storeResponseCookies(address.host, result.headers);
    }
    // Overwritten, not extended: a reply without cookies leaves it empty.
    if (request.receivedCookies != nullptr) {
        std::string cookies;
        if (hasSetCookie) {
            collectSetCookies(result.headers, cookies);
        }
        *request.receivedCookies = std::move(cookies);
    }
    // Moved last, since both cookie steps above read these headers.
    if (request.receivedHeaders != nullptr) {
        *request.receivedHeaders = std::move(result.headers);
    }
    // result.body is a member, not a local variable, and would be copied without the move.
    return std::move(result.body);
}

}  // namespace kestrelo
