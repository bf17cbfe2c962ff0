#include <utility>

#include "intake/intake_types.h"
#include "net/bounded_requester.h"

namespace kestrelo {

PageFetcher defaultPageFetcher(std::size_t bodyLimit, int timeoutSeconds)
{
    return [bodyLimit, timeoutSeconds](const std::string& address, const AbortToken& abort) {
        BoundedRequest request;
        request.url = address;
        request.abort = &abort;
        request.maxBodyBytes = bodyLimit;
        request.timeoutSeconds = timeoutSeconds;
        HttpResponse response = BoundedRequester::request(request);
        FetchedPage page(std::move(response.body));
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
