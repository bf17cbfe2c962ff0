#include <utility>

#include "intake/intake_types.h"
#include "net/bounded_requester.h"

namespace kestrelo {

PageFetcher defaultPageFetcher(std::size_t bodyLimit, int timeoutSeconds, HostPacing* pacing)
{
    return [bodyLimit, timeoutSeconds, pacing](const std::string& address, const AbortToken& abort) {
        const ScopedHostPacing paced(pacing != nullptr ? pacing : currentHostPacing());
        BoundedRequest request;
        request.url = address;
        request.abort = &abort;
        request.maxBodyBytes = bodyLimit;
        request.timeoutSeconds = timeoutSeconds;
        request.expected = ExpectedReply::Page;
        HttpResponse response = BoundedRequester::request(request);
        FetchedPage page;
        page.pushBack = pushBackText(response);
        page.trouble = response.trouble;
        if (page.pushBack.empty()) {
            page.body = std::move(response.body);
        }
        page.timedOut = response.timedOut();
        // Only a page that ran out of time or over the cap is told apart:
        // any other failure may well be a wrong address.
        if (response.timedOut() || response.tooLarge()) {
            page.failure = std::move(response.failure);
        }
        return page;
    };
}

}  // namespace kestrelo
