#include <gtest/gtest.h>

#include "net/item_detail_client.h"
#include "sandbox/sandbox.h"
#include "support/md5_hex.h"

using namespace kestrelo;

namespace {

std::string upperHex(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

ServiceConfig configFor(const sandbox::Sandbox& box)
{
    ServiceConfig config;
    config.itemHost = config.mallItemHost = config.firstProxy = config.secondProxy = config.gateway = box.host();
    config.requestTimeoutSeconds = 10;
    return config;
}

ApiCredential toCredential(const sandbox::SandboxCredential& c) { return {c.key, c.secret}; }

}  // namespace

TEST(CredentialRoute, FromTheLastTwoBytesOfTheKey)
{
    EXPECT_EQ(credentialRoute("12345199"), CredentialRoute::FirstProxy);
    EXPECT_EQ(credentialRoute("99"), CredentialRoute::FirstProxy);
    EXPECT_EQ(credentialRoute("1288"), CredentialRoute::SecondProxy);
    EXPECT_EQ(credentialRoute("1298"), CredentialRoute::Gateway);
    EXPECT_EQ(credentialRoute("9"), CredentialRoute::Gateway);
    EXPECT_EQ(credentialRoute(""), CredentialRoute::Gateway);
    EXPECT_EQ(credentialRoute("998"), CredentialRoute::Gateway);
}

TEST(ProxyRequestBody, IdThenDigestOfIdAndSecret)
{
    EXPECT_EQ(proxyRequestBody("123", "s3cr3t"), "_id=123&m=" + md5Hex("123s3cr3t"));
    EXPECT_EQ(md5Hex("123s3cr3t").size(), 32u);
}

TEST(GatewayTimestamp, ZeroPaddedLocalTime)
{
    std::tm t{};
    t.tm_year = 113;
    t.tm_mon = 4;
    t.tm_mday = 6;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    EXPECT_EQ(gatewayTimestamp(t), "2013-05-06 07:08:09");
    t.tm_hour = 23;
    EXPECT_EQ(gatewayTimestamp(t), "2013-05-06 23:08:09");
}

TEST(BuildGatewayUrl, ItemRequestOrderAndSignature)
{
    const std::string stamp = "2013-05-06 07:08:09";
    const std::string url = buildGatewayUrl("gw.example:81", "k12", "sec", "", "", "", "taobao.item.get",
                                            {{"fields", std::string(GatewayItemFields)}, {"num_iid", "42"}}, stamp);
    const std::string fields(GatewayItemFields);
    ASSERT_EQ(fields.back(), ' ');
    const std::string query = "app_key=k12&fields=" + fields + "&format=xml&method=taobao.item.get&num_iid=42" +
                              "&sign_method=md5&timestamp=" + stamp + "&v=2.0";
    const std::string signedText = "secapp_keyk12fields" + fields + "formatxmlmethodtaobao.item.getnum_iid42" +
                                   "sign_methodmd5timestamp" + stamp + "v2.0sec";
    EXPECT_EQ(url, "http://gw.example:81/router/rest?" + query + "&sign=" + upperHex(md5Hex(signedText)));
}

TEST(BuildGatewayUrl, EmptyValuesAndNamesAreDropped)
{
    const std::string stamp = "2013-05-06 07:08:09";
    const std::string url = buildGatewayUrl("gw", "k", "s", "", "json", "hmac", "m.x",
                                            {{"empty", ""}, {"", "noname"}, {"b", "2"}, {"B", "1"}}, stamp);
    const std::string query = "B=1&app_key=k&b=2&format=json&method=m.x&sign_method=hmac&timestamp=" + stamp + "&v=2.0";
    const std::string signedText = "sB1app_keykb2formatjsonmethodm.xsign_methodhmactimestamp" + stamp + "v2.0s";
    EXPECT_EQ(url, "http://gw/router/rest?" + query + "&sign=" + upperHex(md5Hex(signedText)));

    const std::string withSession = buildGatewayUrl("gw", "k", "s", "sess", "", "", "m", {}, stamp);
    EXPECT_NE(withSession.find("&session=sess&"), std::string::npos);

    EXPECT_EQ(buildGatewayUrl("gw", "", "s", "", "", "", "m", {}, stamp), "");
    EXPECT_EQ(buildGatewayUrl("gw", "k", "", "", "", "", "m", {}, stamp), "");
}

class ItemDetailAgainstSandbox : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(box.start()); }
    sandbox::Sandbox box;
};

TEST_F(ItemDetailAgainstSandbox, EveryRouteGetsTheItemReply)
{
    const ItemDetailClient client(configFor(box));
    const auto& item = box.items().at(0);
    for (const auto route :
         {sandbox::ServiceRoute::FirstProxy, sandbox::ServiceRoute::SecondProxy, sandbox::ServiceRoute::Gateway}) {
        const auto credential = toCredential(box.credential(route));
        const std::string reply = client.fetchReply(item.id, credential).body;
        EXPECT_NE(reply.find("<item_get_response>"), std::string::npos) << credential.key << reply;
        EXPECT_NE(reply.find("<num_iid>" + item.id + "</num_iid>"), std::string::npos);
        EXPECT_EQ(reply.find("<msg>"), std::string::npos);
    }
    const auto requests = box.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/item_get");
    EXPECT_EQ(requests[0].body, proxyRequestBody(item.id, box.credential(sandbox::ServiceRoute::FirstProxy).secret));
    EXPECT_NE(requests[0].head.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    EXPECT_NE(requests[0].head.find("Content-Length: " + std::to_string(requests[0].body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(requests[1].target, "/office/outUserDelegate/outService4getItem.run");
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(requests[2].target.rfind("/router/rest?app_key=", 0), 0u);
    EXPECT_EQ(requests[2].target.find(' '), std::string::npos);
    EXPECT_NE(requests[2].target.find("wireless_desc%20&format=xml"), std::string::npos);
}

TEST_F(ItemDetailAgainstSandbox, ServiceErrorsComeBackAsReplies)
{
    const ItemDetailClient client(configFor(box));
    const std::string id = box.items().at(1).id;
    for (const auto route : {sandbox::ServiceRoute::FirstProxy, sandbox::ServiceRoute::Gateway}) {
        auto credential = toCredential(box.credential(route));
        credential.secret += "x";
        EXPECT_NE(client.fetchReply(id, credential).body.find("<msg>Invalid "), std::string::npos);
    }
    const auto good = toCredential(box.credential(sandbox::ServiceRoute::SecondProxy));
    EXPECT_NE(client.fetchReply("1", good).body.find("<msg>Item not found"), std::string::npos);
    box.setCredentialExhausted(good.key, true);
    EXPECT_NE(client.fetchReply(id, good).body.find("<msg>App Call Limited"), std::string::npos);
    // The gateway route never reaches the network without a key or secret.
    box.clearRequests();
    EXPECT_EQ(client.fetchReply(id, ApiCredential{"1234", ""}).body, "");
    EXPECT_TRUE(box.requests().empty());
}

TEST_F(ItemDetailAgainstSandbox, UnreachableServiceGivesTheEmptyReply)
{
    ServiceConfig config = configFor(box);
    config.firstProxy = "127.0.0.1:1";
    const ItemDetailClient client(config);
    const auto credential = toCredential(box.credential(sandbox::ServiceRoute::FirstProxy));
    EXPECT_EQ(client.fetchReply(box.items().at(0).id, credential).body, "");
}
