// The first transport for description pictures: a plain synchronous HTTP
// request with fixed browser-like headers and per-phase time-outs.
//
// libcurl is always present, so the request cannot be refused for want of
// a transport. Runs on the calling thread; safe from many threads.
#pragma once

#include <cstddef>
#include <string>

#include "net/http_response.h"
#include "net/service_config.h"

namespace kestrelo {

class AbortToken;

struct PhaseTimedRequest {
    std::string url;     // absolute "http://" address
    std::string method;  // "GET" when empty; otherwise sent as given
    std::string body;
    std::string cookie;                         // "Cookie" header when not empty
    std::string proxy;                          // "host:port" of an HTTP proxy; empty: direct
    int timeoutSeconds = 0;                     // each of resolve, connect, send, receive; 0 means 15
    const AbortToken* abort = nullptr;          // nullptr: the thread's current token
    std::size_t maxBodyBytes = kPageBodyLimit;  // a longer body fails the request; 0: no cap
    int boundSeconds = 0;                       // when not 0: a hard bound on the whole call, below four phases
    // What the reply should be; under a HostPacing the request is paced
    // and judged as BoundedRequester's are.
    ExpectedReply expected = ExpectedReply::Page;
};

class PhaseTimedRequester {
public:
    // Sends, in this order, the headers Referer (the address itself),
    // Accept, Accept-Language, Content-Type (also on a GET) and Cookie
    // (when given). Returns the final response (status, headers, body
    // whatever the status), or no body and why on failure, time-out or
    // abort; the response's cookies are collectSetCookies(headers).
    // Redirects are followed. No phase waits longer than its time-out, so
    // the whole call ends within four of them (a paced request may first
    // wait for its host's turn; see requestUnderPacing).
    static HttpResponse request(const PhaseTimedRequest& request);
    static HttpResponse request(const std::string& url);
};

}  // namespace kestrelo
