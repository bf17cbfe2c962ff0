// Internal to the network layer: one HTTP transfer over libcurl on the
// calling thread, with a hard bound, an abort hook and a per-thread handle
// that keeps its connections alive between transfers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_response.h"

namespace kestrelo {

class AbortToken;

namespace net_detail {

struct TransferRequest {
    std::string url;     // absolute, already fit for a request line (see encodeRequestTarget)
    std::string method;  // "GET", "POST" or any other verb
    bool sendBody = false;
    std::string_view body;
    std::vector<std::string> headers;  // "Name: value" lines without CR LF; "Name:" removes a header
    std::string userAgent;
    std::string proxy;            // empty: direct (the environment's proxy ignored)
    long totalTimeoutMs = 90000;  // hard bound on the whole transfer
    long connectTimeoutMs = 0;    // 0: only the hard bound
    long idleTimeoutSeconds = 0;  // fail when nothing arrives for this long; 0: off
    const AbortToken* abort = nullptr;
    std::size_t maxBodyBytes = 0;  // a longer body fails the transfer; 0: no cap
};

// Why a request failed for a body over `limit` bytes (GBK), as callers
// report it.
std::string bodyTooLargeText(std::size_t limit);

// A reply whatever its status, or no reply with the failure's kind and
// text; a transfer that never started is NotSent with no text.
HttpResponse perform(const TransferRequest& transfer);

// Percent-encodes the bytes that cannot stand raw in a request line
// (controls, space, bytes from 0x7F, and " < > \ ^ ` { | }); everything
// else, "%" included, stays as it is.
std::string encodeRequestTarget(std::string_view url);

// The Accept header both requesters send.
inline constexpr char kAcceptHeader[] =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, */*";

// A value put into a header line, without CR and LF (they would start new
// header lines).
std::string headerValue(std::string_view text);

// True when the address parses as an absolute http or https URL.
bool isUsableUrl(const std::string& url);

}  // namespace net_detail
}  // namespace kestrelo
