// What became of one request, as a value: the reply (status, headers, body)
// or why none came.
#pragma once

#include <string>

#include "net/block_page.h"
#include "net/host_pacing.h"

namespace kestrelo {

enum class RequestFailure {
    None,      // a reply came, whatever its HTTP status
    NotSent,   // nothing went out: an address or method the requester cannot send, or a stop before it began
    Stopped,   // the request's AbortToken stopped it
    TooLarge,  // the body passed the request's cap
    TimedOut,  // the bound on the call, a phase's time-out or the idle time ran out
    Network,   // refused, reset, closed early, a host that does not resolve, ...
};

struct HttpResponse {
    long status = 0;      // of the final response; 0 when no reply came
    std::string headers;  // raw header block of the final response (CR LF lines); empty when no reply came
    std::string body;     // as received, whatever the status; empty when no reply came
    RequestFailure failureKind = RequestFailure::NotSent;
    std::string failure;      // why no reply came, in the user's words (GBK); empty when one came or none was sent
    std::string finalUrl;     // the address the final response came from (after redirects); empty when no reply came
    std::string contentType;  // the final response's Content-Type; empty when it named none
    bool connectionReset = false;  // the failure was the server resetting or closing the connection

    // Set only for a request sent under a HostPacing (see ScopedHostPacing):
    bool throttled = false;   // a 429 or 503 reply
    BlockVerdict block;       // the reply is a verification, login or refusal page
    HostTrouble trouble;      // what the reply did to its host (a back-off, the run asked to pause)
    bool resetBurst = false;  // a connection reset that completed a burst: the host backs off
    std::string host;         // the host the pacing counted the request against

    // The host pushed back (it backs off): the request may be asked again
    // after the wait.
    bool pushedBack() const { return throttled || block.certain || resetBurst; }
    bool replied() const { return failureKind == RequestFailure::None; }
    bool timedOut() const { return failureKind == RequestFailure::TimedOut; }
    bool tooLarge() const { return failureKind == RequestFailure::TooLarge; }
};

}  // namespace kestrelo
