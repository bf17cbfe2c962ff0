// Item-detail requests: the route chosen by the credential, the proxy form
// bodies and the signed open-platform gateway address.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/api_credential.h"
#include "net/http_response.h"
#include "net/service_config.h"

namespace kestrelo {

enum class CredentialRoute {
    FirstProxy,   // key ends "99": POST "/item_get" on ServiceConfig::firstProxy
    SecondProxy,  // key ends "88": POST "/office/outUserDelegate/outService4getItem.run" on secondProxy
    Gateway,      // anything else: signed GET "/router/rest?..." on ServiceConfig::gateway
};

// The route of a key, from its last two bytes.
CredentialRoute credentialRoute(std::string_view key);

struct GatewayParameter {
    std::string name;
    std::string value;
};

// The field list asked of the gateway, with its trailing space.
extern const std::string_view GatewayItemFields;

// The proxy routes' form body: "_id=" + id + "&m=" + md5Hex(id + secret).
std::string proxyRequestBody(std::string_view itemId, std::string_view secret);

// A gateway time stamp: "YYYY-MM-DD HH:MM:SS" (24-hour clock, zero-padded).
std::string gatewayTimestamp(const std::tm& local);
// The same for the local clock now.
std::string gatewayTimestamp();

// The complete signed address "http://" + gatewayHost + "/router/rest?" +
// query + "&sign=" + signature, or the empty text when key or secret is
// empty. The caller's parameters plus app_key, format ("xml" when empty),
// sign_method ("md5" when empty), v "2.0", method, session and timestamp,
// sorted by the bytes of their names, without the ones whose name or value
// is empty; the signature is the upper-case hex MD5 of secret + the joined
// names and values + secret. Values stand raw in the address (the
// transport escapes what cannot stand in a request line). An empty
// `timestamp` means the local clock now.
std::string buildGatewayUrl(std::string_view gatewayHost, std::string_view key, std::string_view secret,
                            std::string_view session, std::string_view format, std::string_view signMethod,
                            std::string_view methodName, const std::vector<GatewayParameter>& parameters,
                            std::string_view timestamp = {});

// A detail reply with what became of its request. Built from a bare body
// (a reply that came, status unknown) where only the body matters.
struct DetailReply {
    DetailReply() = default;
    DetailReply(std::string text) : body(std::move(text)) {}  // NOLINT: implicit on purpose
    std::string body;                                         // as received; empty when the request failed
    long status = 0;                                          // HTTP status of the reply; 0 when unknown or failed
    std::string failure;                                      // why the request failed (GBK); empty when a reply came
    bool timedOut = false;
    // Under a HostPacing: the reply was a 429 or 503, or a block page (its
    // body is then dropped: a block page is never an item), or the request
    // ended a burst of connection resets, and what it did to the service's
    // host.
    bool throttled = false;
    BlockVerdict block;
    HostTrouble trouble;
    bool resetBurst = false;  // the connection was reset, the last of a burst: the host backs off
    std::string host;
};

// Fetches one item's detail reply. Keeps no state between calls besides
// the configuration; safe from many threads.
class ItemDetailClient {
public:
    explicit ItemDetailClient(ServiceConfig config = {});

    // The reply body exactly as received, or the empty text when the
    // request failed, timed out or was aborted (the thread's AbortToken),
    // with the HTTP status and, on failure, the reason. The item id is
    // neither validated nor encoded.
    DetailReply fetchReply(const std::string& itemId, const ApiCredential& credential) const;

    const ServiceConfig& config() const { return config_; }

private:
    ServiceConfig config_;
};

}  // namespace kestrelo
