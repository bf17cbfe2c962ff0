// The general request transport: pages of the marketplace, item-detail
// requests, main and sale-property pictures, the second attempt at a
// description picture.
//
// Runs on the calling thread over libcurl with a hard bound on the whole
// call (90 s, or timeoutSeconds): when it passes, the call returns the empty
// result and nothing of the transfer is left behind. Consecutive requests of
// one thread to one host reuse the connection (keep-alive); every request
// still carries exactly its own headers. Safe to call from many threads at
// once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/service_config.h"

namespace kestrelo {

class AbortToken;

// Parameters of one request. Every field but `url` may be left as is; an
// empty text counts as omitted.
struct WinInetRequest {
    std::string url;     // "http://host[:port]/path?query"; without "http://" the host starts at once
    std::string method;  // "GET" (also when empty) or "POST", any case; any other method sends nothing
    std::string body;    // sent with a POST
    int timeoutSeconds = 0;  // hard bound on the whole call; 0 means 90
    // The token this request watches; nullptr: the thread's current token.
    const AbortToken* abort = nullptr;
    // A response body longer than this fails the request (the transfer
    // ends as soon as the cap is passed); 0: no cap.
    std::size_t maxBodyBytes = kPageBodyLimit;
    // When not null: why the request failed, in the user's words (GBK:
    // refused, reset, time-out, the cap, ...); emptied on success.
    std::string* failure = nullptr;
    // When not null: set to whether the request failed for want of time.
    bool* timedOut = nullptr;
    // When not null: the HTTP status of the final response; 0 on failure.
    long* status = nullptr;
};

class WinInetRequester {
public:
    // Performs the request and returns the response body as received,
    // whatever the HTTP status; the empty string on any failure, time-out
    // or abort. Redirects are followed.
    static std::string request(const WinInetRequest& request);
    // The address alone, every other parameter at its default.
    static std::string request(const std::string& url);
};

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
// nothing. HttpRequester collects a response's cookies with it.
void collectSetCookies(std::string_view headers, std::string& cookies);

}  // namespace kestrelo
