/*
 * Sends single HTTP requests, limited in time and body size, and fits them into the pacing of
 * their host when pacing is in force. BoundedRequester::request() hands a sending function to
 * requestUnderPacing(), which takes a ticket from the host's pacer, sends, and reports the outcome
 * under that ticket. The sending function splits the address, builds a plain http URL and its
 * headers, and passes them to the transfer layer. What pacing learns is left on the response,
 * where pushBackText() reads it for the log. Cookie collecting stands apart and works on header
 * text alone.
 */
#include "net/bounded_requester.h"

#include "net/abort_token.h"
#include "net/curl_transfer.h"
#include "net/host_pacing.h"
#include "net/retry_after.h"
#include "support/gbk.h"
#include "support/numbers.h"
#include "support/text_cut.h"

namespace kestrelo {
namespace {

const char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
constexpr int kDefaultBoundSeconds = 90;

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

}  // namespace

// Works without a scheme too: "Shop:8080/a?b=1" gives host "shop", port 8080 and path "/a?b=1". An
// address with no slash after the host gets the path "/".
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
        const double port = leadingAsciiNumber(hostPart.substr(colon + 1));
        parts.port = port >= 0 && port <= 65535 ? static_cast<int>(port) : -1;
        hostPart = hostPart.substr(0, colon);
    }
    parts.host = asciiLower(hostPart);
    parts.path = "/";
    if (!parts.host.empty()) {
        // The host is now in lower case while the url keeps its own, so the search must ignore
        // case.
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

void collectSetCookies(std::string_view headers, std::string& cookies)
{
    if (headers.find("Set-Cookie") == std::string_view::npos) {
        return;
    }
    std::size_t start = 0;
    // For a last line without CR LF, end is the size and start becomes size + 2, which ends the
    // loop.
    while (start <= headers.size()) {
        std::size_t end = headers.find("\r\n", start);
        if (end == std::string_view::npos) {
            end = headers.size();
        }
        const std::string_view line = headers.substr(start, end - start);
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
            // 11 is the length of "Set-Cookie:". From "Set-Cookie: id=7; Path=/" this takes "id=7"
            // and drops the attributes; added to "a=1" it makes "a=1; id=7", the form a Cookie
            // header uses.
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

HttpResponse BoundedRequester::request(const std::string& url)
{
    BoundedRequest request;
    request.url = url;
    return BoundedRequester::request(request);
}

// Calls send at most once and never retries. Without pacing its response comes back as it is, with
// no host, block or trouble filled in here.
HttpResponse requestUnderPacing(std::string_view url, ExpectedReply expected, const AbortToken* abort,
                                const std::function<HttpResponse()>& send)
{
    HostPacing* pacing = currentHostPacing();
    if (pacing == nullptr) {
        return send();
    }
    HostPacer& pacer = pacing->forUrl(url);
    // The same choice is made again in send(), so the wait for a ticket and the transfer watch the
    // same token.
    if (abort == nullptr) {
        abort = currentAbortToken();
    }
    const PaceTicket ticket = pacer.acquire(abort);
    // Stopped while waiting for its turn: nothing was sent, so the pacer gets no report on this
    // ticket.
    if (!ticket.granted) {
        HttpResponse stopped;
        stopped.failureKind = RequestFailure::Stopped;
        stopped.failure = "已停止";
        stopped.host = pacer.host();
        return stopped;
    }
    HttpResponse response = send();
    response.host = pacer.host();
    // Tested before the page is judged: a 429 or 503 counts as throttling whatever its body says,
    // and its block verdict stays empty.
    if (response.replied() && (response.status == 429 || response.status == 503)) {
        response.throttled = true;
        response.trouble = pacer.onThrottled(
            ticket, parseRetryAfter(retryAfterValue(response.headers), std::chrono::system_clock::now(),
                                    pacing->policy().retryAfterCap));
    } else if (response.replied()) {
        ReplyToJudge judged;
        judged.expected = expected;
        judged.status = response.status;
        judged.requestedUrl = url;
        judged.finalUrl = response.finalUrl;
        judged.contentType = response.contentType;
        judged.body = response.body;
        response.block = recogniseBlock(judged);
        // An uncertain block stays on the response for the caller, but the pacer counts it as a
        // success, so one odd picture reply does not slow the whole host.
        if (response.block.certain) {
            response.trouble = pacer.onBlocked(ticket);
        } else {
            pacer.onSuccess(ticket);
        }
    } else if (response.connectionReset) {
        // One reset may be the network; a burst of them is the server
        // pushing back, as a 503 would.
        response.trouble = pacer.onConnectionReset(ticket);
        // Set only when the pacer backed off, so a lone reset gives no push-back text.
        response.resetBurst = response.trouble.backedOff;
    }
    return response;
}

// An empty result means the host did not push back. requestUnderPacing() sets at most one of the
// three marks, as they come from separate branches; an uncertain block gives no text.
std::string pushBackText(const HttpResponse& response)
{
    if (response.throttled) {
        return "服务限流：" + std::to_string(response.status) + "（" + response.host + "）";
    }
    if (response.block.certain) {
        return blockLogText(response.block);
    }
    if (response.resetBurst) {
        return "连接多次被中断（" + response.host + "）";
    }
    return {};
}

namespace {

HttpResponse send(const BoundedRequest& request);

}  // namespace

HttpResponse BoundedRequester::request(const BoundedRequest& request)
{
    // Capturing by reference is enough, because the function is called before requestUnderPacing()
    // returns.
    return requestUnderPacing(request.url, request.expected, request.abort, [&request] { return send(request); });
}

namespace {

HttpResponse send(const BoundedRequest& request)
{
    const std::string method = asciiUpper(request.method);
    const bool isPost = method == "POST";
    // An empty method counts as GET, and case does not matter.
    if (!method.empty() && method != "GET" && !isPost) {
        return {};  // nothing is sent for any other method
    }

    const AddressParts address = splitAddress(request.url);
    if (address.host.empty() || address.port < 0 || address.port > 65535) {
        return {};
    }
    // Port 0 stands for no port given. Port 80 is left out of the URL below, while 8080 is added
    // as ":8080".
    const int port = address.port == 0 ? 80 : address.port;

    net_detail::TransferRequest transfer;
    transfer.url = "http://" + address.host + (port == 80 ? std::string() : ":" + std::to_string(port)) +
                   net_detail::encodeRequestTarget(address.path);
    transfer.method = isPost ? "POST" : "GET";
    transfer.userAgent = kUserAgent;
    // Zero or a negative timeout means the default: 90 seconds, so 90000 ms. There is no way to
    // ask for an unlimited wait.
    const int boundSeconds = request.timeoutSeconds > 0 ? request.timeoutSeconds : kDefaultBoundSeconds;
    transfer.totalTimeoutMs = static_cast<long>(boundSeconds) * 1000L;
    transfer.abort = request.abort != nullptr ? request.abort : currentAbortToken();

    transfer.headers.emplace_back(net_detail::kAcceptHeader);
    transfer.headers.push_back("Referer: " + net_detail::headerValue(request.url));
    transfer.headers.emplace_back("Accept-Language: zh-cn");
    if (isPost && !request.body.empty()) {
        // The body's length is left to the transport: a header of our own
        // would stay on the GET that a 302 or 303 turns the POST into, and
        // the server would wait for a body that never comes.
        transfer.headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
        transfer.sendBody = true;
        transfer.body = request.body;
    } else if (isPost) {
        // A POST without a body carries no content headers at all.
        transfer.headers.emplace_back("Content-Type:");
        transfer.headers.emplace_back("Content-Length:");
        transfer.sendBody = true;
    }
    // In libcurl a header name with nothing after the colon removes that header. Without Expect, a
    // larger POST does not pause for a "100 Continue" before sending its body.
    transfer.headers.emplace_back("Expect:");

    transfer.maxBodyBytes = request.maxBodyBytes;
    return net_detail::perform(transfer);
}

}  // namespace

}  // namespace kestrelo
