// The general request transport: pages of the marketplace, item-detail
// requests, main and sale-property pictures, the second attempt at a
// description picture.
//
// Runs on the calling thread over libcurl with a hard bound on the whole
// call (90 s, or timeoutSeconds): when it passes, the call returns a
// timed-out response without a body and nothing of the transfer is left
// behind. Consecutive requests of
// one thread to one host reuse the connection (keep-alive); every request
// still carries exactly its own headers. Safe to call from many threads at
// once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "net/block_page.h"
#include "net/http_response.h"
#include "net/service_config.h"

namespace kestrelo {

class AbortToken;

// Parameters of one request. Every field but `url` may be left as is; an
// empty text counts as omitted.
struct BoundedRequest {
    std::string url;         // "http://host[:port]/path?query"; without "http://" the host starts at once
    std::string method;      // "GET" (also when empty) or "POST", any case; any other method sends nothing
    std::string body;        // sent with a POST
    int timeoutSeconds = 0;  // hard bound on the whole call; 0 means 90
    // The token this request watches; nullptr: the thread's current token.
    const AbortToken* abort = nullptr;
    // A response body longer than this fails the request (the transfer
    // ends as soon as the cap is passed); 0: no cap.
    std::size_t maxBodyBytes = kPageBodyLimit;
    // What the reply should be; under a HostPacing, a reply that is not
    // (a verification, login or refusal page) is a block.
    ExpectedReply expected = ExpectedReply::Page;
};

class BoundedRequester {
public:
    // Performs the request and returns the final response (status,
    // headers, body as received whatever the status), or, on a failure,
    // time-out or abort, no body and why (failureKind, failure: refused,
    // reset, the time-out, the cap, ... in the user's words). An address or
    // method it cannot send is NotSent. Redirects are followed.
    //
    // Under the thread's HostPacing (currentHostPacing) the request first
    // takes its host's turn (a stop during the wait returns Stopped without
    // sending anything); a 429 or 503 reply or a certain block page backs
    // the host off, and the response says so (throttled, block, trouble).
    // It is never retried here. A connection reset counts against the host
    // too: the one that completes a burst backs it off (resetBurst).
    static HttpResponse request(const BoundedRequest& request);
    // The address alone, every other parameter at its default.
    static HttpResponse request(const std::string& url);
};

// One request of any transport under the calling thread's HostPacing
// (without one, `send` is called at once and its response returned as it
// is): the host's turn is taken first (a stop during the wait returns
// Stopped and sends nothing), then `send` performs the request, and its
// reply is judged against what was `expected` and reported to the host (a
// 429 or 503, a certain block page, a burst of connection resets back it
// off); the response says so. `abort` nullptr: the thread's current token.
HttpResponse requestUnderPacing(std::string_view url, ExpectedReply expected, const AbortToken* abort,
                                const std::function<HttpResponse()>& send);

// Why the host pushed back on a request (GBK, for a log line): "服务限流：429
// （host）", blockLogText of the block, "连接多次被中断（host）"; empty when
// it did not (see HttpResponse::pushedBack).
std::string pushBackText(const HttpResponse& response);

// An address split the way the requester connects: host in lower case,
// port (80 when none is written; 0 when ":" is followed by no number; -1
// when the number is outside 0..65535) and the object path with its query
// ("/" when there is none).
struct AddressParts {
    std::string host;
    int port = 80;
    std::string path;
};
AddressParts splitAddress(std::string_view url);

// Appends the cookies of the "Set-Cookie" lines of a raw header text (lines
// separated by CR LF) to `cookies`, as name=value pairs joined by "; ".
// A line whose value is empty, or whose value is not followed by ";", adds
// nothing. A response's cookies are collected from its headers with it.
void collectSetCookies(std::string_view headers, std::string& cookies);

}  // namespace kestrelo
