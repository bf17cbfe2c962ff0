// The sandbox's pushing back, read over real loopback sockets with a bare
// HTTP client (status, headers and body exactly as sent): the rate limit
// with its Retry-After, the verification pages of a blocked host and their
// end, the login redirect; and the command-line options that set them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/block_page.h"
#include "net/bounded_requester.h"
#include "net/host_pacing.h"
#include "net/retry_after.h"
#include "sandbox/command_line.h"
#include "sandbox/sandbox.h"
#include "support/gbk.h"

using namespace kestrelo;

namespace {

// A status of 0 means no connection was made or the answer was not a complete HTTP/1.1 head; the
// strings are then empty.
struct RawReply {
    int status = 0;
    std::string head;  // status line and header lines
    std::string body;
    // The search runs on a lower-case copy of the head, but the value is cut from the original at
    // the same offsets, so its case is kept. Starting the match at a line break skips the status
    // line and stops one name from matching inside a longer one. A missing header gives an empty
    // string, the same as an empty value.
    std::string header(const std::string& name) const
    {
        const std::string lowerHead = asciiLower(head);
        const std::size_t at = lowerHead.find("\r\n" + asciiLower(name) + ": ");
        if (at == std::string::npos) {
            return {};
        }
        // Four covers the line break before the name and the ": " after it. For Retry-After, 11
        // letters long, the value starts 15 characters past the match.
        const std::size_t start = at + 4 + name.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// One request on a connection of its own, read to the end.
RawReply rawRequest(int port, const std::string& method, const std::string& target, const std::string& body = {})
{
    RawReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return reply;
    }
    // "Connection: close" makes the server end the connection after its reply, and the receive
    // loop below depends on that to stop. The length is sent even for an empty body.
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    char chunk[16384];
    ssize_t got = 0;
    // Zero means the server closed the connection and a negative value an error. Both end the
    // loop, and what has come so far is still read.
    while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        all.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    const std::size_t headEnd = all.find("\r\n\r\n");
    // Searching backwards from position 0 can match just at the start, so this tests the prefix
    // without scanning the whole reply.
    if (all.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) {
        return reply;
    }
    // "HTTP/1.1 " is nine characters long, so the status digits begin at offset 9, and atoi stops
    // at the space after them.
    reply.status = std::atoi(all.c_str() + 9);
    // The line break that ends the last header is kept, since header() looks for one after each
    // value. The blank line itself goes into neither part, and the body starts four characters on.
    reply.head = all.substr(0, headEnd + 2);
    reply.body = all.substr(headEnd + 4);
    return reply;
}

RawReply get(int port, const std::string& target) { return rawRequest(port, "GET", target); }

// A shop's host is its address and port in one string; atoi reads the digits after the colon. An
// index out of range throws.
int shopPort(const sandbox::Sandbox& box, std::size_t index)
{
    const std::string& host = box.shops().at(index).host;
    return std::atoi(host.c_str() + host.find(':') + 1);
}

// Hands a raw reply to recogniseBlock in the shape it expects. The requested address is a fixed
// one and finalUrl is empty unless given, so most verdicts here rest on status, content type and
// body.
BlockVerdict judge(const RawReply& reply, ExpectedReply expected, const std::string& finalUrl = {})
{
    ReplyToJudge judged;
    judged.expected = expected;
    judged.status = reply.status;
    judged.requestedUrl = "http://127.0.0.1/";
    judged.finalUrl = finalUrl;
    // Kept in a named variable so that the text lives until the verdict is made, even if
    // contentType merely refers to it.
    const std::string type = reply.header("Content-Type");
    judged.contentType = type;
    judged.body = reply.body;
    return recogniseBlock(judged);
}

// Goes through the real command-line reader, so the tests set knobs just as the program's options
// would. The check is an EXPECT because gtest's ASSERT cannot be used in a function that returns a
// value.
sandbox::Knobs knobsOf(const std::vector<std::string>& arguments)
{
    const sandbox::SandboxCommandLine line = sandbox::readSandboxCommandLine(arguments);
    EXPECT_TRUE(line.ok);
    return line.knobs;
}

class SandboxPushbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sandbox::SandboxOptions options;
        // Two shops are enough to have one shop's port used while another's is still untouched.
        options.shopCount = 2;
        options.itemsPerShop = 6;
        ASSERT_TRUE(box.start(options));
        itemTarget = "/item.htm?id=" + box.items().at(0).id;
        // The picture address is the host followed by the path, without a scheme, so cutting off
        // the host's length leaves the request target.
        pictureTarget = box.pictureAddress("jpg", "a.jpg").substr(box.host().size());
    }
    sandbox::Sandbox box;
    std::string itemTarget;
    std::string pictureTarget;
};

}  // namespace

TEST(SandboxCommandLine, NewOptionsAndTheirWrongValues)
{
    struct Case {
        std::vector<std::string> arguments;
        bool ok;
    };
    // The table also holds one correct line, the last, to show that good options together are
    // still accepted. A rate limit of 0 is refused on the command line, although 0 in the knobs
    // stands for no limit.
    const Case wrong[] = {
        {{"--rate-limit", "0"}, false},      {{"--rate-limit", "x"}, false},
        {{"--rate-limit"}, false},           {{"--block-after", "-1"}, false},
        {{"--block-after", "2x"}, false},    {{"--retry-after", "1.5"}, false},
        {{"--retry-after", "-3"}, false},    {{"--block-pause", "abc"}, false},
        {{"--block-pause", "99999"}, false}, {{"--picture-error", "nope"}, false},
        {{"--no-such-option"}, false},       {{"--hang", "service", "--rate-limit", "3"}, true},
    };
    for (const Case& c : wrong) {
        EXPECT_EQ(sandbox::readSandboxCommandLine(c.arguments).ok, c.ok) << c.arguments[0];
    }

    sandbox::SandboxCommandLine line = sandbox::readSandboxCommandLine(
        {"--rate-limit", "10", "--retry-after", "7", "--block-after", "100", "--block-pause", "2", "--login-redirect",
         "--retry-after-date", "--seed", "5", "--reset", "picture"});
    ASSERT_TRUE(line.ok);
    EXPECT_EQ(line.knobs.rateLimit, 10);
    EXPECT_EQ(line.knobs.retryAfterSeconds, 7);
    EXPECT_TRUE(line.knobs.retryAfterAsDate);
    EXPECT_EQ(line.knobs.blockAfter, 100);
    // The option is given in seconds and stored in milliseconds.
    EXPECT_EQ(line.knobs.blockPauseMs, 2000);
    // --block-after and --login-redirect name no target, so they cover all of them, while --reset
    // covers just the pictures it was given.
    EXPECT_EQ(line.knobs.blockTargets, static_cast<unsigned>(sandbox::AllTargets));
    EXPECT_EQ(line.knobs.loginRedirect, static_cast<unsigned>(sandbox::AllTargets));
    EXPECT_EQ(line.knobs.resetMidBody, static_cast<unsigned>(sandbox::Pictures));
    EXPECT_EQ(line.options.seed, 5u);
    // "none" is stored as -1, which leaves the header out of the reply; the rate-limit test below
    // relies on this.
    EXPECT_EQ(sandbox::readSandboxCommandLine({"--retry-after", "none"}).knobs.retryAfterSeconds, -1);

    // Without them nothing pushes back.
    line = sandbox::readSandboxCommandLine({});
    EXPECT_EQ(line.knobs.rateLimit, 0);
    // Off is -1 here and not 0, because 0 is a real setting that blocks from the first request on.
    EXPECT_EQ(line.knobs.blockAfter, -1);
    EXPECT_EQ(line.knobs.loginRedirect, 0u);
    EXPECT_TRUE(sandbox::readSandboxCommandLine({"--help"}).help);
}

TEST_F(SandboxPushbackTest, MoreThanTheLimitInASecondGets429WithRetryAfter)
{
    box.setKnobs(knobsOf({"--rate-limit", "2", "--retry-after", "7"}));
    const auto began = std::chrono::steady_clock::now();
    std::vector<RawReply> replies;
    for (int i = 0; i < 6; ++i) {
        // Pages and pictures take turns on one port to show that they draw on the same allowance.
        replies.push_back(get(box.port(), i % 2 == 0 ? itemTarget : pictureTarget));
    }
    const auto took = std::chrono::steady_clock::now() - began;
    int accepted = 0;
    for (const RawReply& reply : replies) {
        if (reply.status == 200) {
            ++accepted;
        } else {
            EXPECT_EQ(reply.status, 429);
            EXPECT_EQ(reply.head.rfind("HTTP/1.1 429 Too Many Requests\r\n", 0), 0u) << reply.head;
            EXPECT_EQ(reply.header("Retry-After"), "7");
        }
    }
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[1].status, 200);
    // At most two in any second: all the rest were refused unless the
    // requests themselves took more than a second.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    // For requests that took 0.4 seconds the whole seconds are 0 and the bound is 2; for 1.4
    // seconds it is 4. The bound therefore holds on a slow machine too.
    EXPECT_LE(accepted, 2 * (seconds + 1));
    // The exact count can be demanded only when the six requests fitted into one second.
    if (took < std::chrono::seconds(1)) {
        EXPECT_EQ(accepted, 2);
    }
    // The limit is per host: a shop's port has its own.
    EXPECT_EQ(get(shopPort(box, 0), "/search.htm?search=y").status, 200);

    // No Retry-After, or one written as a date.
    box.setKnobs(knobsOf({"--rate-limit", "1", "--retry-after", "none"}));
    RawReply refused;
    // One request is allowed per second, so the second try is normally refused. The further tries
    // cover a slow run in which a new second begins between two requests.
    for (int i = 0; i < 5 && refused.status != 429; ++i) {
        refused = get(box.port(), itemTarget);
    }
    ASSERT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("Retry-After"), "");

    box.setKnobs(knobsOf({"--rate-limit", "1", "--retry-after", "30", "--retry-after-date"}));
    // Without this the 429 from the loop above would still be there, and the next loop would not
    // send a single request.
    refused = {};
    for (int i = 0; i < 5 && refused.status != 429; ++i) {
        refused = get(box.port(), itemTarget);
    }
    ASSERT_EQ(refused.status, 429);
    const auto wait = parseRetryAfter(refused.header("Retry-After"), std::chrono::system_clock::now());
    ASSERT_TRUE(wait.has_value()) << refused.header("Retry-After");
    // An HTTP date has whole seconds, and some time passes between the server writing it and this
    // reading, so 30 seconds comes back as a range. The lower bound leaves room for a slow
    // machine, the upper one for rounding up.
    EXPECT_GT(*wait, std::chrono::seconds(20));
    EXPECT_LE(*wait, std::chrono::seconds(31));
}

TEST_F(SandboxPushbackTest, ABlockedHostAnswersVerificationPagesUntilLeftAlone)
{
    // A pause of 60 seconds is far longer than the test needs, so the block cannot run out between
    // two requests.
    sandbox::Knobs knobs = knobsOf({"--block-after", "3", "--block-pause", "60"});
    box.setKnobs(knobs);
    const auto& item = box.items().at(0);
    const auto& credential = box.credential(sandbox::ServiceRoute::FirstProxy);
    // The service wants the item's id and, as its signature, the MD5 of that id followed by the
    // credential's secret.
    const std::string form = "_id=" + item.id + "&m=" + sandbox::sandboxMd5Hex(item.id + credential.secret);

    // Three requests are served as ever.
    EXPECT_NE(get(box.port(), itemTarget).body.find(item.id), std::string::npos);
    EXPECT_EQ(get(box.port(), pictureTarget).body, box.pictureBytes(pictureTarget));
    EXPECT_NE(rawRequest(box.port(), "POST", "/item_get", form).body.find("</item_get_response>"), std::string::npos);

    // Then pages, service replies and pictures are verification pages, and
    // asking again keeps the block up.
    for (int round = 0; round < 2; ++round) {
        const RawReply page = get(box.port(), itemTarget);
        const RawReply reply = rawRequest(box.port(), "POST", "/item_get", form);
        const RawReply picture = get(box.port(), pictureTarget);
        for (const RawReply* blocked : {&page, &reply, &picture}) {
            // The status is 200 as for a normal reply, so a caller that looked at the status alone
            // would take the page for an answer.
            EXPECT_EQ(blocked->status, 200);
            EXPECT_EQ(blocked->header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_EQ(blocked->body, sandbox::Sandbox::verificationPage());
        }
        EXPECT_EQ(judge(page, ExpectedReply::Page).kind, BlockKind::Verification);
        EXPECT_EQ(judge(reply, ExpectedReply::ServiceReply).kind, BlockKind::Verification);
        EXPECT_EQ(judge(picture, ExpectedReply::Picture).kind, BlockKind::Verification);
    }
    // The page is sent as UTF-8, so the GBK text is converted before the search.
    EXPECT_NE(sandbox::Sandbox::verificationPage().find(gbkToUtf8("请拖动下方滑块完成验证")), std::string::npos);

    // Another host counts for itself.
    EXPECT_EQ(judge(get(shopPort(box, 1), "/search.htm?search=y"), ExpectedReply::Page).kind, BlockKind::None);

    // Once the host has been left alone for the pause (here none at all),
    // it serves again and counts afresh.
    knobs.blockPauseMs = 0;
    box.setKnobs(knobs);
    // This request ends the block and is itself the first of a new three. The two below are the
    // second and third, and the fourth gets the verification page. Changing the knobs in between
    // does not restart the count.
    EXPECT_NE(get(box.port(), itemTarget).body.find(item.id), std::string::npos);
    knobs.blockPauseMs = 60000;
    box.setKnobs(knobs);
    EXPECT_NE(get(box.port(), itemTarget).body.find(item.id), std::string::npos);
    EXPECT_NE(get(box.port(), itemTarget).body.find(item.id), std::string::npos);
    EXPECT_EQ(get(box.port(), itemTarget).body, sandbox::Sandbox::verificationPage());

    // A block of pictures only leaves the service alone.
    box.setKnobs({});
    knobs = knobsOf({"--block-after", "0"});
    // The option blocks all targets, so the choice is narrowed by hand afterwards.
    knobs.blockTargets = sandbox::Pictures;
    box.setKnobs(knobs);
    // With a block after 0 requests the very first picture is already refused.
    EXPECT_EQ(get(box.port(), pictureTarget).body, sandbox::Sandbox::verificationPage());
    EXPECT_NE(get(box.port(), itemTarget).body.find(item.id), std::string::npos);
}

TEST_F(SandboxPushbackTest, LoginRedirectLeadsToTheLoginPage)
{
    box.setKnobs(knobsOf({"--login-redirect"}));
    // A page and a picture on the main host and a search page on a shop's port: the redirect must
    // cover each of them.
    const std::pair<int, std::string> requests[] = {
        {box.port(), itemTarget}, {box.port(), pictureTarget}, {shopPort(box, 0), "/search.htm?search=y"}};
    for (const auto& [port, target] : requests) {
        const RawReply reply = get(port, target);
        EXPECT_EQ(reply.status, 302);
        const std::string location = reply.header("Location");
        // A shop's redirect also leads to the main host, not to a login page on the shop's own
        // port.
        const std::string loginAddress = "http://" + box.host() + sandbox::kLoginPath + "?redirect_url=";
        ASSERT_EQ(location.rfind(loginAddress, 0), 0u) << location;
        // The address asked for is passed on percent-encoded. Three letters after the slash are
        // enough to recognise it, as in "%2Fite" for /item.htm, and they avoid the characters that
        // are encoded themselves.
        EXPECT_NE(location.find("%2F" + target.substr(1, 3)), std::string::npos) << location;
        // The raw client does not follow redirects, so Location stands in for the address where a
        // following client would end.
        const BlockVerdict verdict = judge(reply, ExpectedReply::Page, location);
        EXPECT_EQ(verdict.kind, BlockKind::Login);
    }
    // The login page itself is served, in GBK, and reads as a login page.
    const RawReply login = get(box.port(), std::string(sandbox::kLoginPath) + "?redirect_url=x");
    // The login path is exempt from the redirect; otherwise a client would be sent round in
    // circles.
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.body, sandbox::Sandbox::loginPage());
    EXPECT_EQ(judge(login, ExpectedReply::Page).kind, BlockKind::Login);
    // The verdict is the same when a picture was expected, so a login page is not taken for a
    // broken picture.
    EXPECT_EQ(judge(login, ExpectedReply::Picture).kind, BlockKind::Login);
}

// A POST that the server answers with a redirect to its login page: the
// GET that follows carries no body and says so (no Content-Length of the
// POST's), so the login page comes at once instead of after the time-out;
// under a pacing it is a login block.
TEST_F(SandboxPushbackTest, APostRedirectedToTheLoginPageGetsItWithoutWaitingForABody)
{
    box.setKnobs(knobsOf({"--login-redirect"}));
    BoundedRequest request;
    request.url = "http://" + box.host() + "/item_get";
    request.method = "POST";
    request.body = "_id=1&m=0123456789abcdef0123456789abcdef";
    request.timeoutSeconds = 30;
    request.expected = ExpectedReply::ServiceReply;
    HostPacing pacing;
    // The pacing must outlive this scope object. Locals are destroyed in reverse order, so
    // declaring it first is enough.
    const ScopedHostPacing paced(&pacing);
    const HttpResponse response = BoundedRequester::request(request);
    ASSERT_TRUE(response.replied()) << response.failure;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, sandbox::Sandbox::loginPage());
    EXPECT_NE(response.finalUrl.find(sandbox::kLoginPath), std::string::npos) << response.finalUrl;
    EXPECT_EQ(response.block.kind, BlockKind::Login);
    EXPECT_TRUE(response.block.certain);

    const auto requests = box.requests();
    // Exactly two, the POST and the GET that followed it. The check is fatal because both are
    // indexed below.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, request.body);
    // Finding the header here proves that the search works, which gives its absence from the GET
    // below its meaning. The leading line break ties the match to the start of a header line.
    EXPECT_NE(asciiLower(requests[0].head).find("\r\ncontent-length: " + std::to_string(request.body.size())),
              std::string::npos)
        << requests[0].head;
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target.rfind(sandbox::kLoginPath, 0), 0u) << requests[1].target;
    EXPECT_EQ(asciiLower(requests[1].head).find("content-length"), std::string::npos) << requests[1].head;
    EXPECT_EQ(requests[1].body, "");
}
