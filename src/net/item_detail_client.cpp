/*
 * Builds and sends the request for one item's detail and copies the outcome into a DetailReply.
 * The last two bytes of the credential's key pick the route: two routes POST a form body with an
 * MD5 digest to a proxy host, the third sends a signed query address. Whatever the route, a single
 * BoundedRequester call carries it, and the pacing results travel back beside the body so that the
 * caller can see a back-off. fetchReply only reads config_, so simultaneous calls share no
 * changing state.
 */
#include "net/item_detail_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net/bounded_requester.h"
#include "support/md5_hex.h"

namespace kestrelo {

// Goes unchanged into both the signed text and the query, so any edit, even to the trailing space,
// changes the signature.
const std::string_view GatewayItemFields =
    "prop_img.url,prop_img.properties,item_img.url,desc,title,cid,price,num,post_fee,input_str,input_pids,"
    "seller_cids,props,input_pids,input_str,property_alias,sku,outer_id,approve_status,has_discount,has_invoice,"
    "has_warranty,has_showcase,valid_thru,list_time,modified,delist_time,postage_id,location,freight_payer,"
    "post_fee,express_fee,ems_fee,has_warranty,item_weight,item_size,features,food_security,wireless_desc ";

namespace {

const char kFirstProxyPath[] = "/item_get";
const char kSecondProxyPath[] = "/office/outUserDelegate/outService4getItem.run";

// Only the gateway signature is raised to upper case; the proxy bodies carry md5Hex's text as it
// comes.
std::string md5UpperHex(std::string_view bytes)
{
    std::string out = md5Hex(bytes);
    for (char& c : out) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

}  // namespace

CredentialRoute credentialRoute(std::string_view key)
{
    // On a shorter key size() - 2 would wrap round and substr would throw; such a key falls
    // through to the gateway. Key "1299" has the tail "99" and takes the first proxy.
    if (key.size() >= 2) {
        const std::string_view tail = key.substr(key.size() - 2);
        if (tail == "99") {
            return CredentialRoute::FirstProxy;
        }
        if (tail == "88") {
            return CredentialRoute::SecondProxy;
        }
    }
    return CredentialRoute::Gateway;
}

std::string proxyRequestBody(std::string_view itemId, std::string_view secret)
{
    // Id and secret are joined with no separator: "12" and "ab" are hashed as "12ab". The body
    // carries the id and the digest, not the secret itself.
    std::string joined(itemId);
    joined += secret;
    return "_id=" + std::string(itemId) + "&m=" + md5Hex(joined);
}

std::string gatewayTimestamp(const std::tm& t)
{
    char text[64];
    // std::tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 prints as
    // 2024-01.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string gatewayTimestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills this call's own struct; localtime's shared buffer could be overwritten by another
    // thread.
    localtime_r(&now, &local);
    return gatewayTimestamp(local);
}

std::string buildGatewayUrl(std::string_view gatewayHost, std::string_view key, std::string_view secret,
                            std::string_view session, std::string_view format, std::string_view signMethod,
                            std::string_view methodName, const std::vector<GatewayParameter>& parameters,
                            std::string_view timestamp)
{
    if (key.empty() || secret.empty()) {
        return {};
    }
    // The caller's entries stand first, and the stable sort keeps equal names in that order: a
    // caller's own "format" is sent as well as the one added here, ahead of it.
    std::vector<GatewayParameter> list = parameters;
    list.push_back({"app_key", std::string(key)});
    list.push_back({"format", format.empty() ? std::string("xml") : std::string(format)});
    list.push_back({"sign_method", signMethod.empty() ? std::string("md5") : std::string(signMethod)});
    list.push_back({"v", "2.0"});
    list.push_back({"method", std::string(methodName)});
    list.push_back({"session", std::string(session)});
    list.push_back({"timestamp", timestamp.empty() ? gatewayTimestamp() : std::string(timestamp)});

    // Names in ascending order of their bytes, compared unsigned as a C
    // string comparison does (up to the first zero byte).
    std::stable_sort(list.begin(), list.end(), [](const GatewayParameter& a, const GatewayParameter& b) {
        return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    // Has to come before the loop, so that signature and query cover the same entries. The empty
    // session fetchReply passes ends up in neither.
    std::erase_if(list, [](const GatewayParameter& p) { return p.name.empty() || p.value.empty(); });

    // With secret "s" and entries a=1 and b=2, the signed text becomes "sa1b2s" and the query
    // "a=1&b=2".
    std::string signed_(secret);
    std::string query;
    for (const auto& p : list) {
        signed_ += p.name;
        signed_ += p.value;
        if (!query.empty()) {
            query += '&';
        }
        query += p.name + "=" + p.value;
    }
    signed_ += secret;
    return "http://" + std::string(gatewayHost) + "/router/rest?" + query + "&sign=" + md5UpperHex(signed_);
}

ItemDetailClient::ItemDetailClient(ServiceConfig config) : config_(std::move(config)) {}

DetailReply ItemDetailClient::fetchReply(const std::string& itemId, const ApiCredential& credential) const
{
    DetailReply reply;
    BoundedRequest request;
    request.timeoutSeconds = config_.requestTimeoutSeconds;
    request.maxBodyBytes = config_.pageBodyLimit;
    request.expected = ExpectedReply::ServiceReply;
    switch (credentialRoute(credential.key)) {
    case CredentialRoute::FirstProxy:
        request.url = "http://" + config_.firstProxy + kFirstProxyPath;
        request.method = "POST";
        request.body = proxyRequestBody(itemId, credential.secret);
        break;
    case CredentialRoute::SecondProxy:
        request.url = "http://" + config_.secondProxy + kSecondProxyPath;
        request.method = "POST";
        request.body = proxyRequestBody(itemId, credential.secret);
        break;
    case CredentialRoute::Gateway:
        request.url =
            buildGatewayUrl(config_.gateway, credential.key, credential.secret, "", "xml", "md5", "taobao.item.get",
                            {{"fields", std::string(GatewayItemFields)}, {"num_iid", itemId}});
        // An empty address means the key or secret was empty; nothing is sent and status stays 0.
        if (request.url.empty()) {
            reply.failure = "没有可用的密钥";
            return reply;
        }
        break;
    }
    HttpResponse response = BoundedRequester::request(request);
    reply.body = std::move(response.body);
    reply.status = response.status;
    reply.failure = std::move(response.failure);
    reply.timedOut = response.timedOut();
    reply.throttled = response.throttled;
    reply.block = std::move(response.block);
    reply.trouble = response.trouble;
    reply.resetBurst = response.resetBurst;
    reply.host = std::move(response.host);
    // Tests reply.block because response.block has been moved from. The status and trouble remain,
    // so the caller can still tell why the body is empty.
    if (reply.block.certain || reply.throttled) {
        reply.body.clear();
    }
    return reply;
}

}  // namespace kestrelo
