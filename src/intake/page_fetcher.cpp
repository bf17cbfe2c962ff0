#include "intake/intake_types.h"
#include "net/wininet_requester.h"

namespace kestrelo {

PageFetcher defaultPageFetcher(std::size_t bodyLimit, int timeoutSeconds)
{
    return [bodyLimit, timeoutSeconds](const std::string& address, const AbortToken& abort) {
        WinInetRequest request;
        request.url = address;
        request.abort = &abort;
        request.maxBodyBytes = bodyLimit;
        request.timeoutSeconds = timeoutSeconds;
        FetchedPage page;
        request.failure = &page.failure;
        request.timedOut = &page.timedOut;
        page.body = WinInetRequester::request(request);
        return page;
    };
}

}  // namespace kestrelo
