#include <gtest/gtest.h>

#include <chrono>

#include "canned_server.h"
#include "net/bounded_requester.h"
#include "net/phase_timed_requester.h"

using namespace kestrelo;
using kestrelo::test::bodyOf;
using kestrelo::test::CannedReply;
using kestrelo::test::CannedServer;
using kestrelo::test::headerLinesOf;
using kestrelo::test::requestLineOf;

namespace {

const char kAccept[] =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, */*";

// The header lines the requester sets, in the order they were sent.
std::vector<std::string> ownHeaders(const std::string& request)
{
    std::vector<std::string> own;
    for (const auto& line : headerLinesOf(request)) {
        for (const char* name : {"Referer:", "Accept:", "Accept-Language:", "Content-Type:", "Cookie:"}) {
            if (line.rfind(name, 0) == 0) {
                own.push_back(line);
            }
        }
    }
    return own;
}

}  // namespace

TEST(PhaseTimedRequester, UrlAloneSendsTheFixedHeadersInOrder)
{
    CannedServer server([](const std::string&, int) { return CannedServer::reply("pic"); });
    const std::string url = server.base() + "/img/a.jpg";
    EXPECT_EQ(PhaseTimedRequester::request(url).body, "pic");
    const std::string sent = server.requests().at(0);
    EXPECT_EQ(requestLineOf(sent), "GET /img/a.jpg HTTP/1.1");
    const std::vector<std::string> expected = {"Referer: " + url, kAccept, "Accept-Language: zh-cn",
                                               "Content-Type: application/x-www-form-urlencoded"};
    EXPECT_EQ(ownHeaders(sent), expected);
}

TEST(PhaseTimedRequester, CookieMethodAndBody)
{
    CannedServer server([](const std::string&, int) { return CannedServer::reply("done"); });
    PhaseTimedRequest request;
    request.url = server.base() + "/form";
    request.method = "POST";
    request.body = "k=v";
    request.cookie = "c=1";
    EXPECT_EQ(PhaseTimedRequester::request(request).body, "done");
    const std::string sent = server.requests().at(0);
    EXPECT_EQ(requestLineOf(sent), "POST /form HTTP/1.1");
    EXPECT_EQ(bodyOf(sent), "k=v");
    const std::vector<std::string> expected = {"Referer: " + request.url, kAccept, "Accept-Language: zh-cn",
                                               "Content-Type: application/x-www-form-urlencoded", "Cookie: c=1"};
    EXPECT_EQ(ownHeaders(sent), expected);
}

TEST(PhaseTimedRequester, ReceivedCookiesAreAppended)
{
    CannedServer server([](const std::string&, int) {
        return CannedServer::reply("ok", "Set-Cookie: a=1; path=/\r\nSet-Cookie: b=; path=/\r\n");
    });
    PhaseTimedRequest request;
    request.url = server.base() + "/";
    std::string cookies = "x=9";
    const HttpResponse response = PhaseTimedRequester::request(request);
    EXPECT_EQ(response.body, "ok");
    collectSetCookies(response.headers, cookies);
    EXPECT_EQ(cookies, "x=9; a=1");
}

TEST(PhaseTimedRequester, ErrorPageBodyAndFailures)
{
    CannedServer server([](const std::string&, int) { return CannedServer::reply("<h1>404</h1>", "", 404); });
    EXPECT_EQ(PhaseTimedRequester::request(server.base() + "/gone").body, "<h1>404</h1>");
    EXPECT_EQ(PhaseTimedRequester::request("not an address").body, "");
    EXPECT_EQ(PhaseTimedRequester::request("127.0.0.1:1/no-scheme").body, "");
    EXPECT_EQ(PhaseTimedRequester::request("http://127.0.0.1:1/refused").body, "");
}

TEST(PhaseTimedRequester, PhaseTimeOutEndsASilentServer)
{
    CannedServer server([](const std::string&, int) { return CannedReply{"", 0, true}; });
    PhaseTimedRequest request;
    request.url = server.base() + "/silent";
    request.timeoutSeconds = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PhaseTimedRequester::request(request).body, "");
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 900);
    EXPECT_LE(ms, 4500);  // never beyond the four phases
}

TEST(PhaseTimedRequester, ThroughAProxy)
{
    CannedServer proxy([](const std::string&, int) { return CannedServer::reply("through the proxy"); });
    PhaseTimedRequest request;
    request.url = "http://far.example/page";
    request.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    EXPECT_EQ(PhaseTimedRequester::request(request).body, "through the proxy");
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requestLineOf(requests.back()), "GET http://far.example/page HTTP/1.1");
}
