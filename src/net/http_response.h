// What became of one request, as a value: the reply (status, headers, body)
// or why none came.
#pragma once

#include <string>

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
    std::string failure;  // why no reply came, in the user's words (GBK); empty when one came or none was sent

    bool replied() const { return failureKind == RequestFailure::None; }
    bool timedOut() const { return failureKind == RequestFailure::TimedOut; }
    bool tooLarge() const { return failureKind == RequestFailure::TooLarge; }
};

}  // namespace kestrelo
