/*
 * Runs BoundedRequester::request against loopback servers with scripted replies, then checks both
 * what the client returned and the raw request the server recorded. The servers are created inside
 * the tests, and their port is known only once they exist, so addresses are built from
 * server.base(). Timing checks tell a prompt failure from one that waited for its timeout. The
 * abort and pacing tests install their object through a scope guard, which the request then picks
 * up without being handed it. Two table tests at the end cover address splitting and cookie
 * collection on plain strings, with no server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "canned_server.h"
#include "net/abort_token.h"
#include "net/bounded_requester.h"
#include "net/host_pacing.h"

using namespace kestrelo;
using kestrelo::test::bodyOf;
using kestrelo::test::CannedReply;
using kestrelo::test::CannedServer;
using kestrelo::test::headerLinesOf;
using kestrelo::test::requestLineOf;

namespace {

// Compared as one whole line, so a change in the order or spacing of the types fails the test.
const char kAccept[] =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, */*";

// Returns the server as a temporary that is built directly in the caller's variable. That matters
// because its accept thread holds this, so the object must not change address. The callback copies
// body and headers, since it runs after these parameters are gone.
CannedServer okServer(const std::string& body = "hello", const std::string& headers = "")
{
    return CannedServer([body, headers](const std::string&, int) { return CannedServer::reply(body, headers); });
}

// The match is exact, including letter case and the whole value; countPrefix is the looser check.
bool hasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Ignores letter case by lowering both sides, so a count of 0 shows a header is absent however it
// is spelled. A line shorter than the prefix gives a shorter substring and cannot match.
int countPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    int n = 0;
    for (const auto& line : lines) {
        std::string lower = line.substr(0, prefix.size());
        std::string want = prefix;
        for (auto* s : {&lower, &want}) {
            std::transform(s->begin(), s->end(), s->begin(), [](unsigned char c) { return std::tolower(c); });
        }
        n += lower == want ? 1 : 0;
    }
    return n;
}

long long elapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

TEST(BoundedRequester, GetSendsAgentAndDefaultHeaders)
{
    auto server = okServer();
    const std::string url = server.base() + "/a/b.htm?x=1&y=2";
    EXPECT_EQ(BoundedRequester::request(url).body, "hello");
    const auto requests = server.requests();
    // ASSERT and not EXPECT, because requests[0] below must not be read when the list is empty.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requestLineOf(requests[0]), "GET /a/b.htm?x=1&y=2 HTTP/1.1");
    const auto lines = headerLinesOf(requests[0]);
    EXPECT_TRUE(hasLine(lines, "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)"));
    EXPECT_TRUE(hasLine(lines, kAccept));
    EXPECT_TRUE(hasLine(lines, "Referer: " + url));
    EXPECT_TRUE(hasLine(lines, "Accept-Language: zh-cn"));
    EXPECT_TRUE(hasLine(lines, "Host: 127.0.0.1:" + std::to_string(server.port())));
    EXPECT_EQ(countPrefix(lines, "Cookie:"), 0);
    EXPECT_EQ(countPrefix(lines, "Content-Type:"), 0);
    EXPECT_EQ(countPrefix(lines, "Content-Length:"), 0);
    // The defaults in the order Accept, Referer, Accept-Language.
    const auto accept = std::find(lines.begin(), lines.end(), std::string(kAccept));
    const auto language = std::find(lines.begin(), lines.end(), std::string("Accept-Language: zh-cn"));
    // Iterators into one vector compare by position. Both headers were looked for above, so a
    // missing one has already been reported.
    EXPECT_LT(accept, language);
}

TEST(BoundedRequester, PostContentHeadersOnlyWithABody)
{
    auto server = okServer();
    BoundedRequest request;
    request.url = server.base() + "/item_get";
    // Given in lower case on purpose: the request line checked below must still say POST.
    request.method = "post";
    request.body = "a=b";
    EXPECT_EQ(BoundedRequester::request(request).body, "hello");
    // The same object is sent again with only the body emptied, so any difference between the two
    // recorded requests comes from the body.
    request.body.clear();
    EXPECT_EQ(BoundedRequester::request(request).body, "hello");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requestLineOf(requests[0]), "POST /item_get HTTP/1.1");
    auto lines = headerLinesOf(requests[0]);
    EXPECT_TRUE(hasLine(lines, "Content-Type: application/x-www-form-urlencoded"));
    EXPECT_TRUE(hasLine(lines, "Content-Length: 3"));
    EXPECT_EQ(bodyOf(requests[0]), "a=b");

    EXPECT_EQ(requestLineOf(requests[1]), "POST /item_get HTTP/1.1");
    lines = headerLinesOf(requests[1]);
    EXPECT_EQ(countPrefix(lines, "Content-Type:"), 0);
    EXPECT_EQ(countPrefix(lines, "Content-Length:"), 0);
}

TEST(BoundedRequester, OtherMethodsSendNothing)
{
    auto server = okServer();
    // The body is set as well, to show that it does not make these methods go out. The connection
    // count of 0 below proves the refusal comes before connecting, not after.
    for (const char* method : {"PUT", "DELETE", "HEAD"}) {
        BoundedRequest request;
        request.url = server.base() + "/";
        request.method = method;
        request.body = "abc";
        EXPECT_EQ(BoundedRequester::request(request).body, "") << method;
    }
    EXPECT_EQ(server.connections(), 0);
    EXPECT_TRUE(server.requests().empty());
}

TEST(BoundedRequester, ErrorStatusBodyIsReturned)
{
    // A 404 is still a reply, so its page is handed back like any other body instead of an empty
    // string.
    CannedServer server([](const std::string&, int) {
        return CannedServer::reply("<html>404 Not Found</html>", "Content-Type: text/html\r\n", 404);
    });
    EXPECT_EQ(BoundedRequester::request(server.base() + "/missing").body, "<html>404 Not Found</html>");
}

TEST(BoundedRequester, HardBoundAgainstAServerThatNeverAnswers)
{
    CannedServer server([](const std::string&, int) { return CannedReply{"", 0, true}; });
    BoundedRequest request;
    request.url = server.base() + "/slow";
    request.timeoutSeconds = 1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(BoundedRequester::request(request).body, "");
    const auto ms = elapsedMs(start);
    // The 1 second timeout gets 50 ms of slack below, for timer rounding, and 500 ms above. The
    // lower bound catches a request that fails at once instead of waiting.
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 1500);
}

TEST(BoundedRequester, RedirectsAreFollowed)
{
    CannedServer server([](const std::string& request, int) {
        // Only the first request line holds /old. The second asks for /new and falls through to
        // the 200 reply, so the test cannot loop. The Location has no host, so it has to be
        // resolved against the address that was requested.
        if (requestLineOf(request).find("/old") != std::string::npos) {
            return CannedServer::reply("moved", "Location: /new\r\nSet-Cookie: r=1; path=/\r\n", 302);
        }
        return CannedServer::reply("new place", "Set-Cookie: n=2; path=/\r\n");
    });
    BoundedRequest request;
    request.url = server.base() + "/old";
    EXPECT_EQ(BoundedRequester::request(request).body, "new place");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(requestLineOf(server.requests()[1]), "GET /new HTTP/1.1");
}

TEST(BoundedRequester, LongResponseHeadersAreReadWhole)
{
    // Puts the header block well over 3000 bytes, so a reader with a small fixed buffer for the
    // head would cut it short or spill part of it into the body.
    const std::string padding(3000, 'p');
    CannedServer server([padding](const std::string&, int) {
        return CannedServer::reply("body", "X-Padding: " + padding + "\r\nSet-Cookie: late=1; path=/\r\n");
    });
    BoundedRequest request;
    request.url = server.base() + "/";
    EXPECT_EQ(BoundedRequester::request(request).body, "body");
}

TEST(BoundedRequester, ConsecutiveRequestsReuseTheConnection)
{
    // The index counts requests over all connections of this server, so only the first request
    // ever gets the cookie.
    CannedServer server([](const std::string&, int index) {
        return index == 0 ? CannedServer::reply("first", "Set-Cookie: s=1; path=/\r\n") : CannedServer::reply("second");
    });
    BoundedRequest first;
    first.url = server.base() + "/1";
    EXPECT_EQ(BoundedRequester::request(first).body, "first");
    BoundedRequest second;
    second.url = server.base() + "/2";
    EXPECT_EQ(BoundedRequester::request(second).body, "second");
    EXPECT_EQ(BoundedRequester::request(server.base() + "/3").body, "second");
    // Three requests over one connection. This works because the canned replies carry a
    // Content-Length and leave close unset, so the server keeps reading on the same socket.
    EXPECT_EQ(server.connections(), 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The cookie set by the first reply must not come back on the second request. The Referer is
    // the address being requested, not the previous one.
    EXPECT_EQ(countPrefix(headerLinesOf(requests[1]), "Cookie:"), 0);
    EXPECT_TRUE(hasLine(headerLinesOf(requests[1]), "Referer: " + second.url));
}

TEST(BoundedRequester, AbortFromAnotherThreadEndsAHangingRequest)
{
    CannedServer server([](const std::string&, int) { return CannedReply{"", 0, true}; });
    AbortToken token;
    std::string result = "unset";
    long long ms = 0;
    std::thread worker([&] {
        // Installed inside the worker because the request is made there. The request itself names
        // no token, so the scope is what links it to the one aborted below.
        ScopedAbortToken scope(&token);
        const auto start = std::chrono::steady_clock::now();
        result = BoundedRequester::request(server.base() + "/hang").body;
        ms = elapsedMs(start);
    });
    // The server records a request before it starts to hang, so leaving this loop means the
    // request is in flight. Aborting earlier would test the refusal before sending, which is the
    // second half of this test.
    while (server.requests().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.abort();
    // The worker writes result and ms without a lock; they may be read only after the join.
    worker.join();
    EXPECT_EQ(result, "");
    EXPECT_LT(ms, 1500);  // far below the 90 s bound

    // An aborted token stops later requests before anything is sent.
    auto ok = okServer();
    BoundedRequest request;
    request.url = ok.base() + "/";
    request.abort = &token;
    EXPECT_EQ(BoundedRequester::request(request).body, "");
    EXPECT_EQ(ok.connections(), 0);
    // Sending the same request object after the reset shows that the token alone held it back.
    token.reset();
    EXPECT_EQ(BoundedRequester::request(request).body, "hello");
}

TEST(BoundedRequester, SpacesInTheAddressAreEncodedOnTheWire)
{
    auto server = okServer();
    // The space becomes %20 and each quote %22, while the colons, = and & stay as they are.
    // Without this the space would split the request line in the wrong place.
    BoundedRequester::request(server.base() + "/router/rest?timestamp=2013-05-06 07:08:09&x=\"q\"");
    EXPECT_EQ(requestLineOf(server.requests().at(0)),
              "GET /router/rest?timestamp=2013-05-06%2007:08:09&x=%22q%22 HTTP/1.1");
}

TEST(BoundedRequester, AddressWithoutSchemeConnectsToTheHostItNames)
{
    auto server = okServer();
    EXPECT_EQ(BoundedRequester::request("127.0.0.1:" + std::to_string(server.port()) + "/p").body, "hello");
    EXPECT_EQ(requestLineOf(server.requests().at(0)), "GET /p HTTP/1.1");
}

TEST(BoundedRequester, BadAddressesFailWithoutWaiting)
{
    // One clock covers the whole list. Each request may take up to 5 seconds, so a single address
    // that waits out its timeout already breaks the limit at the end.
    const auto start = std::chrono::steady_clock::now();
    for (const char* url : {"", "http://", "garbage", "http://::::/x", "http://bad host/x", "http://a\r\nb/",
                            "http://127.0.0.1:99999/", "http://no-such-host.invalid/x", "http://127.0.0.1:1/"}) {
        BoundedRequest request;
        request.url = url;
        request.timeoutSeconds = 5;
        EXPECT_EQ(BoundedRequester::request(request).body, "") << url;
    }
    EXPECT_LT(elapsedMs(start), 5000);
}

TEST(BoundedRequester, BrokenRepliesGiveTheBodyOrNothing)
{
    struct Case {
        const char* name;
        CannedReply reply;
        std::string expected;
    };
    // The length is passed because the last byte is zero; building from the bare literal would
    // stop after three bytes.
    const std::string gzipHead("\x1f\x8b\x08\x00", 4);
    // The first two replies promise 1000 bytes and send 11, and the partial text must not be
    // returned. The chunked reply joins pieces of 5 and 6 bytes into the 11 of "hello world". A
    // body without a length is complete when the connection closes, so there an early close is no
    // error.
    const Case cases[] = {
        {"reset mid-body", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a part", 0, false, false, true}, ""},
        {"closed mid-body", {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a part", 0, false, true}, ""},
        {"garbage head", {"\x01\x02garbage\r\n\r\nbody", 0, false, true}, ""},
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 0, false,
          false},
         "hello world"},
        {"compressed, returned as received",
         {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n" + gzipHead, 0, false, false},
         gzipHead},
        {"no length, ends at close", {"HTTP/1.1 200 OK\r\n\r\nuntil close", 0, false, true}, "until close"},
    };
    for (const auto& c : cases) {
        CannedServer server([&c](const std::string&, int) { return c.reply; });
        BoundedRequest request;
        request.url = server.base() + "/";
        request.timeoutSeconds = 5;
        EXPECT_EQ(BoundedRequester::request(request).body, c.expected) << c.name;
    }
}

TEST(BoundedRequester, AFailedRequestSaysWhyAndAReplyGivesItsStatus)
{
    struct Case {
        const char* name;
        CannedReply reply;
        std::string failure;  // empty: a reply came
        long status;
        RequestFailure kind;
    };
    // Both replies over the cap must give the same text, whether the excess is declared (2048) or
    // only found while reading (4096). A 404 counts as a reply: it has a status and no failure,
    // while the failed requests report status 0.
    const Case cases[] = {
        {"reset mid-body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a part", 0, false, false, true},
         "连接被中断",
         0,
         RequestFailure::Network},
        {"closed mid-body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a part", 0, false, true},
         "回复不完整，连接提前关闭",
         0,
         RequestFailure::Network},
        {"closed without a byte", {"", 0, false, true}, "服务器关闭了连接，没有回复", 0, RequestFailure::Network},
        {"over the cap",
         {"HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n", 2048},
         "回复超过 1024 字节 的上限，已放弃",
         0,
         RequestFailure::TooLarge},
        {"over the cap, no length",
         {"HTTP/1.1 200 OK\r\n\r\n", 4096, false, true},
         "回复超过 1024 字节 的上限，已放弃",
         0,
         RequestFailure::TooLarge},
        {"never answers", {"", 0, true}, "等待 1 秒后超时", 0, RequestFailure::TimedOut},
        {"not found", CannedServer::reply("<html>gone</html>", "", 404), "", 404, RequestFailure::None},
        {"fine", CannedServer::reply("hello"), "", 200, RequestFailure::None},
    };
    for (const auto& c : cases) {
        CannedServer server([&c](const std::string&, int) { return c.reply; });
        BoundedRequest request;
        request.url = server.base() + "/";
        // One second keeps the case that never answers short, and it is the number that appears in
        // that case's expected text.
        request.timeoutSeconds = 1;
        // Lies below the 2048 and 4096 byte bodies and above the small pages, so only the two
        // cases meant to exceed it do.
        request.maxBodyBytes = 1024;
        const HttpResponse response = BoundedRequester::request(request);
        EXPECT_EQ(response.failure, c.failure) << c.name;
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.failureKind, c.kind) << c.name;
        EXPECT_EQ(response.timedOut(), c.kind == RequestFailure::TimedOut) << c.name;
        EXPECT_EQ(response.replied(), c.kind == RequestFailure::None) << c.name;
        // Text received before a failure is dropped, headers included, so a caller cannot take
        // part of a page for the whole.
        if (!response.replied()) {
            EXPECT_EQ(response.body, "") << c.name;
            EXPECT_EQ(response.headers, "") << c.name;
        }
    }
    // Nothing listens on the port of a server that has gone.
    int port = 0;
    {
        // The server lives only for this block. Its destructor closes the listening socket, which
        // leaves a port number that was just valid and now refuses connections.
        CannedServer gone([](const std::string&, int) { return CannedServer::reply(""); });
        port = gone.port();
    }
    BoundedRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const HttpResponse refused = BoundedRequester::request(request);
    EXPECT_EQ(refused.failure, "连接被拒绝");
    EXPECT_EQ(refused.failureKind, RequestFailure::Network);
}

TEST(BoundedRequester, HundredMegabyteBody)
{
    // 100 << 20 is 104857600 bytes, sent as filler after the head and not built in the callback.
    const std::size_t size = 100u << 20;
    CannedServer server([size](const std::string&, int) {
        return CannedReply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n", size};
    });
    // Over the default cap of a page, within a raised one.
    BoundedRequest request;
    request.url = server.base() + "/big";
    request.maxBodyBytes = size + 1;
    const std::string body = BoundedRequester::request(request).body;
    EXPECT_EQ(body.size(), size);
    // The filler is all 'x', so any other byte would mean header bytes or damage in the body.
    // Together with the size this checks the whole content.
    EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
}

TEST(SplitAddress, Cases)
{
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* path;
    };
    // The host is lowered but the path keeps its case. A missing port gives 80 and an empty one 0;
    // 65535 is the highest accepted, and 65536, a negative number or one too long for an integer
    // gives -1. The host ends only at a colon or slash here, so a query without a slash stays in
    // the host and the path becomes "/".
    const Case cases[] = {
        {"http://WWW.Example.COM:8080/Shop/Search.htm?q=A&b=1", "www.example.com", 8080, "/Shop/Search.htm?q=A&b=1"},
        {"http://item.example.com", "item.example.com", 80, "/"},
        {"item.example.com/x.htm", "item.example.com", 80, "/x.htm"},
        {"http://host:/p", "host", 0, "/p"},
        {"http://host:65535/p", "host", 65535, "/p"},
        {"http://host:65536/p", "host", -1, "/p"},
        {"http://host:-8080/p", "host", -1, "/p"},
        {"http://host:99999999999999999999/p", "host", -1, "/p"},
        {"http://a.com?x=1", "a.com?x=1", 80, "/"},
        {"", "", 80, "/"},
    };
    for (const auto& c : cases) {
        const AddressParts parts = splitAddress(c.url);
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.path, c.path) << c.url;
    }
}

TEST(CollectSetCookies, Cases)
{
    const std::string threeLines =
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; path=/\r\nSet-Cookie: b=; path=/\r\n"
        "Set-Cookie: c=3\r\n\r\n";
    struct Case {
        std::string headers;
        std::string before;
        std::string after;
    };
    // From threeLines only a=1 is taken: b has an empty value and c=3 has no semicolon after it.
    // Values are trimmed, as with d=4, and a repeated name is appended, not replaced, so a=1 and
    // a=5 both remain. The header name is matched by case, so set-cookie in lower case adds
    // nothing.
    const Case cases[] = {
        {threeLines, "", "a=1"},
        {threeLines, "x=9", "x=9; a=1"},
        {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1; path=/\r\nSet-Cookie:  d=4 ; path=/\r\nSet-Cookie: a=5;\r\n", "",
         "a=1; d=4; a=5"},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", "x=9", "x=9"},
        {"HTTP/1.1 200 OK\r\nset-cookie: a=1; path=/\r\n", "", ""},
        {"", "keep", "keep"},
    };
    for (const auto& c : cases) {
        std::string cookies = c.before;
        // Adds to the string in place, so cookies collected earlier stay in front, and headers
        // without cookies leave it as it was.
        collectSetCookies(c.headers, cookies);
        EXPECT_EQ(cookies, c.after) << c.headers;
    }
}

// Connection resets count against the host: one alone may be the network,
// the one that completes a burst backs the host off as a 503 would, and a
// reply between them starts the count afresh.
TEST(BoundedRequester, ResetsInABurstBackTheHostOff)
{
    CannedServer server([](const std::string& request, int) {
        CannedReply reply;
        if (request.find("/ok") != std::string::npos) {
            reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            return reply;
        }
        // Declares 1000 bytes and sends 11, so the reset always hits an unfinished body and cannot
        // be mistaken for the end of a complete reply.
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a part";
        reply.reset = true;
        return reply;
    });
    PacingPolicy policy;
    policy.maxRequestsPerSecond = 0;
    policy.resetsInABurst = 3;
    // With both the first wait and the cap at 1 ms, backing off cannot slow the test noticeably.
    policy.firstBackoff = std::chrono::milliseconds(1);
    policy.backoffCap = std::chrono::milliseconds(1);
    HostPacing pacing(policy);
    // Declared after pacing, so it is destroyed first and the scope never refers to a dead object.
    const ScopedHostPacing paced(&pacing);
    // reset, reset, a reply, then three resets: the last one is a burst.
    const char* const targets[] = {"/r", "/r", "/ok", "/r", "/r", "/r"};
    std::vector<bool> bursts;
    for (const char* target : targets) {
        const HttpResponse response = BoundedRequester::request(server.base() + target);
        EXPECT_EQ(response.connectionReset, std::string(target) == "/r") << target;
        // No reply here has a status that asks the client to slow down, so a burst is the only
        // thing that can count as push-back.
        EXPECT_EQ(response.pushedBack(), response.resetBurst);
        bursts.push_back(response.resetBurst);
        if (response.resetBurst) {
            EXPECT_TRUE(response.trouble.backedOff);
            EXPECT_EQ(pushBackText(response), "连接多次被中断（" + response.host + "）");
        }
    }
    EXPECT_EQ(bursts, (std::vector<bool>{false, false, false, false, false, true}));
    // The targets share one host, so there is one entry. Its single back-off comes from the burst,
    // and throttled stays 0 because resets are not counted there.
    ASSERT_EQ(pacing.figures().size(), 1u);
    EXPECT_EQ(pacing.figures()[0].backoffs, 1);
    EXPECT_EQ(pacing.figures()[0].throttled, 0);
}
