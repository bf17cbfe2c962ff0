// Body caps: a response longer than the request's cap fails the request
// with a reason, whether its length is declared or not, and ends the
// transfer without reading the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "canned_server.h"
#include "net/bounded_requester.h"
#include "net/curl_transfer.h"
#include "net/phase_timed_requester.h"

using namespace kestrelo;
using kestrelo::test::CannedReply;
using kestrelo::test::CannedServer;

namespace {

// 1 << 20 is 1048576 bytes, so kCap + 1 is the smallest body that goes over.
constexpr std::size_t kCap = std::size_t{1} << 20;

struct Outcome {
    std::string body;
    std::string failure;
};

// The 20 second timeout lies well above the 5 second check in the test, so a transfer that ends
// only by timing out is caught there.
Outcome viaBounded(const std::string& url, std::size_t cap)
{
    Outcome outcome;
    BoundedRequest request;
    request.url = url;
    request.timeoutSeconds = 20;
    request.maxBodyBytes = cap;
    HttpResponse response = BoundedRequester::request(request);
    outcome.body = std::move(response.body);
    outcome.failure = std::move(response.failure);
    return outcome;
}

Outcome viaPhaseTimed(const std::string& url, std::size_t cap)
{
    Outcome outcome;
    PhaseTimedRequest request;
    request.url = url;
    request.timeoutSeconds = 20;
    request.maxBodyBytes = cap;
    HttpResponse response = PhaseTimedRequester::request(request);
    outcome.body = std::move(response.body);
    outcome.failure = std::move(response.failure);
    return outcome;
}

}  // namespace

TEST(BodyLimit, LongerBodiesFailWithAReasonOnBothRequesters)
{
    struct Case {
        const char* what;
        CannedReply reply;
        std::size_t cap;
        // Zero doubles as the marker for a failing case, so a successful empty body cannot be
        // expressed in this table.
        std::size_t bodySize;  // expected; 0 with a failure
    };
    // The declared 1048577 bytes match the filler the server sends, so the same reply can be read
    // in full when the cap is 0.
    const std::string declaredOver = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kCap + 1) + "\r\n\r\n";
    const std::string streamed = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    const std::string atCap = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kCap) + "\r\n\r\n";
    // The flags in each reply are hang, close and reset, in that order. The streamed case sets
    // close because, without a length, only the end of the connection could end its body.
    const std::vector<Case> cases = {
        {"declared length one byte over", {declaredOver, kCap + 1, false, false, false}, kCap, 0},
        // 200 MB streamed without a length: the transfer must end at the cap.
        {"streamed without a length", {streamed, std::size_t{200} << 20, false, true, false}, kCap, 0},
        {"exactly the cap", {atCap, kCap, false, false, false}, kCap, kCap},
        {"no cap", {declaredOver, kCap + 1, false, false, false}, 0, kCap + 1},
    };
    for (const Case& c : cases) {
        for (const bool http : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (http ? " (PhaseTimedRequester)" : " (BoundedRequester)"));
            // A new server for each run keeps the runs apart. The callback holds c by reference,
            // which is sound because the server is destroyed at the end of the inner loop body.
            CannedServer server([&](const std::string&, int) { return c.reply; });
            const auto begin = std::chrono::steady_clock::now();
            const Outcome outcome =
                http ? viaPhaseTimed(server.base() + "/page", c.cap) : viaBounded(server.base() + "/page", c.cap);
            EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
            EXPECT_EQ(outcome.body.size(), c.bodySize);
            if (c.bodySize == 0) {
                // Comparing with bodyTooLargeText ties the failure to the cap and not to a timeout
                // or a broken connection; the wording itself is pinned by the next test.
                EXPECT_EQ(outcome.failure, net_detail::bodyTooLargeText(c.cap));
            } else {
                EXPECT_TRUE(outcome.failure.empty()) << outcome.failure;
            }
        }
    }
}

TEST(BodyLimit, TheReasonNamesTheCap)
{
    // 32 << 20 is a whole number of megabytes and is shown as 32 MB, while 1000 is not and is
    // shown in bytes.
    EXPECT_EQ(net_detail::bodyTooLargeText(std::size_t{32} << 20), "回复超过 32 MB 的上限，已放弃");
    EXPECT_EQ(net_detail::bodyTooLargeText(1000), "回复超过 1000 字节 的上限，已放弃");
}
