#include "intake/intake_types.h"
#include "net/wininet_requester.h"

namespace kestrelo {

PageFetcher defaultPageFetcher()
{
    return [](const std::string& address, const AbortToken& abort) {
        WinInetRequest request;
        request.url = address;
        request.abort = &abort;
        return WinInetRequester::request(request);
    };
}

}  // namespace kestrelo
