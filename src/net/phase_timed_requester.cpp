/*
 * Translates per-phase time-outs into the connect, idle and total limits of one transfer, adds a
 * fixed set of headers and hands the transfer to requestUnderPacing as a callable. The overload
 * that takes only an address fills a default request and goes the same way. Each call builds its
 * own transfer, so threads share only constants.
 */
#include "net/phase_timed_requester.h"

#include <algorithm>

#include "net/abort_token.h"
#include "net/bounded_requester.h"
#include "net/curl_transfer.h"

namespace kestrelo {
namespace {

const char kUserAgent[] = "Mozilla/4.0 (compatible; Win32; WinHttp.WinHttpRequest.5)";
constexpr int kDefaultPhaseSeconds = 15;

}  // namespace

HttpResponse PhaseTimedRequester::request(const std::string& url)
{
    PhaseTimedRequest request;
    request.url = url;
    return PhaseTimedRequester::request(request);
}

HttpResponse PhaseTimedRequester::request(const PhaseTimedRequest& request)
{
    const long phaseSeconds = request.timeoutSeconds > 0 ? request.timeoutSeconds : kDefaultPhaseSeconds;
    const long phaseMs = phaseSeconds * 1000L;

    net_detail::TransferRequest transfer;
    transfer.url = net_detail::encodeRequestTarget(request.url);
    transfer.method = request.method.empty() ? std::string("GET") : net_detail::headerValue(request.method);
    // A POST is marked as having a body even when that body is empty.
    transfer.sendBody = !request.body.empty() || transfer.method == "POST";
    transfer.body = request.body;
    transfer.userAgent = kUserAgent;
    if (!request.proxy.empty()) {
        transfer.proxy = request.proxy.find("://") == std::string::npos ? "http://" + request.proxy : request.proxy;
    }
    // Resolving and connecting are two phases; sending and receiving two
    // more. Receiving fails when nothing arrives for a whole phase.
    transfer.connectTimeoutMs = 2 * phaseMs;
    transfer.idleTimeoutSeconds = phaseSeconds;
    transfer.totalTimeoutMs = 4 * phaseMs;
    // The bound can only shorten: 15-second phases give 30 s to connect and 60 s in total; a bound
    // of 20 cuts both to 20 s, while 90 changes nothing.
    if (request.boundSeconds > 0) {
        transfer.totalTimeoutMs = std::min(transfer.totalTimeoutMs, request.boundSeconds * 1000L);
        transfer.connectTimeoutMs = std::min(transfer.connectTimeoutMs, transfer.totalTimeoutMs);
    }
    // Chosen once, so the pacing wait and the transfer watch the same token.
    transfer.abort = request.abort != nullptr ? request.abort : currentAbortToken();

    transfer.headers.push_back("Referer: " + net_detail::headerValue(request.url));
    transfer.headers.emplace_back(net_detail::kAcceptHeader);
    transfer.headers.emplace_back("Accept-Language: zh-cn");
    transfer.headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
    if (!request.cookie.empty()) {
        transfer.headers.push_back("Cookie: " + net_detail::headerValue(request.cookie));
    }
    // To libcurl a header with nothing after the colon means leaving it out, so no "Expect:
    // 100-continue" delays a body.
    transfer.headers.emplace_back("Expect:");

    transfer.maxBodyBytes = request.maxBodyBytes;
    // The callable holds a reference to the local transfer, so it must not be kept beyond this
    // call.
    return requestUnderPacing(request.url, request.expected, transfer.abort,
                              [&transfer] { return net_detail::perform(transfer); });
}

}  // namespace kestrelo
