#include "intake/intake_types.h"
#include "net/curl_transfer.h"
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
        std::string failure;
        request.failure = &failure;
        request.timedOut = &page.timedOut;
        page.body = WinInetRequester::request(request);
        // Only a page that ran out of time or over the cap is told apart:
        // any other failure may well be a wrong address.
        if (page.body.empty() && (page.timedOut || (bodyLimit > 0 && failure == net_detail::bodyTooLargeText(bodyLimit)))) {
            page.failure = std::move(failure);
        }
        return page;
    };
}

}  // namespace kestrelo
