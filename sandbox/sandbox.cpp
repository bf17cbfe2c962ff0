/*
 * Plays a small marketplace over HTTP: shop pages on one port per shop, and item pages, pictures
 * and the item services on the main port. Sandbox::start() opens the ports, builds the catalogue
 * and points the server at State::handle(), which records each request, lets refuse() turn it away
 * and otherwise builds the reply by its target. Knobs, records, counts and shop generations are
 * shared by the connection threads and the public methods under one mutex, while the catalogue is
 * fixed before the server starts and is read without it.
 */
#include "sandbox/sandbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "sandbox/content.h"
#include "sandbox/http_server.h"

namespace kestrelo::sandbox {
namespace {

// Only the stored requests are capped; the per-target counts go on past this number.
constexpr std::size_t kRecordLimit = 10000;
// handle() uses these three paths to recognise a service request, and service() to tell the routes
// apart.
const char kFirstProxyPath[] = "/item_get";
const char kSecondProxyPath[] = "/office/outUserDelegate/outService4getItem.run";
const char kGatewayPath[] = "/router/rest";

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Turns "%41+b%zz" into "A b%zz": 4 * 16 + 1 is 65, the plus becomes a space, and a '%' without
// two hex digits after it stays as it is.
std::string percentDecode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else if (text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// name=value pairs of a query or form body, decoded, in order.
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // Splitting comes before decoding, so an encoded '&' or '=' stays inside its value. Empty
    // parts are skipped: "a=1&&b" gives a with "1" and b with "".
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view part = text.substr(start, end - start);
        if (!part.empty()) {
            const std::size_t equals = part.find('=');
            if (equals == std::string_view::npos) {
                pairs.emplace_back(percentDecode(part), "");
            } else {
                pairs.emplace_back(percentDecode(part.substr(0, equals)), percentDecode(part.substr(equals + 1)));
            }
        }
        start = end + 1;
    }
    return pairs;
}

// The first pair of that name wins; an absent name looks the same as an empty value.
std::string formValue(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name)
{
    for (const auto& [key, value] : pairs) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

// Only a to f are changed, which is all a hexadecimal digest needs.
std::string upper(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// Seconds between a gateway time stamp (local time) and now; a huge value
// when it does not parse.
long timestampSkew(const std::string& text)
{
    std::tm t{};
    if (::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t) == nullptr) {
        // 2 to the power 30 is far above the 600 seconds service() allows, so text that does not
        // parse is refused like a stale stamp.
        return 1L << 30;
    }
    // Compare wall-clock readings as if both were UTC: timegm and
    // localtime_r only read the time-zone state, while mktime re-reads TZ
    // and rewrites that state under a lock the race detector cannot see.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::time_t stamped = timegm(&t);
    const std::time_t nowWall = timegm(&local);
    // The distance counts in both directions: a stamp from the future is as far off as one from
    // the past.
    return static_cast<long>(stamped > nowWall ? stamped - nowWall : nowWall - stamped);
}

// Kinds without a case, such as tga, pcx or ico, are announced as image/jpeg, so the type does not
// tell what the bytes are.
const char* contentTypeOfPicture(std::string_view kind)
{
    if (kind == "png") {
        return "image/png";
    }
    if (kind == "webp") {
        return "image/webp";
    }
    if (kind == "gif" || kind == "gif87" || kind == "blank") {
        return "image/gif";
    }
    if (kind == "bmp") {
        return "image/bmp";
    }
    if (kind == "html") {
        return "text/html";
    }
    return "image/jpeg";
}

const std::string kNotFoundPage =
    "<html><head><title>404 Not Found</title></head><body><h1>404 Not Found</h1>"
    "<p>The requested page does not exist.</p></body></html>";

// Contains zero bytes, so its length must be taken as sizeof less the closing null and never
// measured as a C string.
const char kBlankPixel[] =
    "\x47\x49\x46\x38\x39\x61\x01\x00\x01\x00\x91\x00\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x00\x21\xF9"
    "\x04\x01\x00\x00\x02\x00\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x54\x01\x00\x3B";

using SteadyClock = std::chrono::steady_clock;

// Indexed by tm_wday and tm_mon, so the lists must begin with Sunday and January.
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Sun, 06 Nov 1994 08:49:37 GMT", written without the locale.
std::string httpDate(std::time_t when)
{
    std::tm t{};
    gmtime_r(&when, &t);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[t.tm_wday], t.tm_mday,
                  kMonthNames[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// Bytes outside the unreserved set become "%XX", so ':' turns into "%3A". refuse() needs this to
// carry a whole address, with its own '?' and '&', as one query value.
std::string percentEncode(std::string_view text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// What one host (listening port) remembers of its client's manners.
struct HostManners {
    // Requests answered with 429 are not entered, so hammering does not lengthen the wait.
    std::deque<SteadyClock::time_point> accepted;  // requests let through in the last second
    int served = 0;                                // requests since the last block ended
    bool blocked = false;
    // Renewed by refused requests too, so a blocked client has to stay silent for the whole pause.
    SteadyClock::time_point lastRequest{};
};

}  // namespace

// The server's threads work on this object through a plain reference, so they must be stopped
// before it is destroyed. The catalogue, shopByPort and mainPort are filled before the server
// starts and only read by its threads, which is why they need no lock.
struct Sandbox::State {
    HttpServer server;
    Catalogue catalogue;
    // The pointers lead into catalogue.shops, so that vector must not change once this map is
    // filled.
    std::map<int, const ShopInfo*> shopByPort;
    std::uint16_t mainPort = 0;
    bool running = false;

    mutable std::mutex mutex;  // guards everything below
    Knobs knobs;
    std::set<std::string> exhausted;
    std::deque<RecordedRequest> records;
    // Keyed by the full target with its query, so the same path with another query counts apart.
    std::map<std::string, std::size_t> targetCounts;
    std::map<int, HostManners> manners;  // by port
    // Shop changes: per shop (number - 1), 0 before its change and 1
    // after, and the whole-shop pages served before it.
    std::vector<int> generations;
    // Sets, so a page served twice counts once.
    std::vector<std::set<int>> pagesServed;

    // The generation a shop page is served from (mutex held): a shop
    // changes at the first whole-shop page asked for after all its pages
    // were served.
    bool shopPageChanged(const ShopInfo& shop, const std::string& category, int page);
    // Takes the mutex itself, unlike shopPageChanged(), so calling it with the mutex held would
    // deadlock.
    bool itemChanged(const ItemInfo& item) const;

    ServerReply handle(const ServerRequest& request);
    // A 429, a verification page or a login redirect when the host's
    // manners call for one (mutex held).
    bool refuse(const ServerRequest& request, unsigned target, const Knobs& knobs, ServerReply& reply);
    ServerReply service(const ServerRequest& request, std::string_view path, const Knobs& knobs);
    std::string itemOrError(const std::string& itemId, const SandboxCredential& credential, ServiceRoute route,
                            const Knobs& knobs);
};

// Works in three steps: find the target kind, then record the request and ask refuse() under one
// lock, then build the reply without the lock. The last step uses a copy of the knobs, so one
// reply never mixes old and new settings.
ServerReply Sandbox::State::handle(const ServerRequest& request)
{
    const std::string path = request.target.substr(0, request.target.find('?'));
    const std::string query = request.target.find('?') == std::string::npos
                                  ? std::string()
                                  : request.target.substr(request.target.find('?') + 1);

    // The port decides first: on a shop's port each path is a shop page. On the main port the path
    // decides, and 0 is left for paths that match nothing.
    unsigned target = 0;
    const auto shop = shopByPort.find(request.port);
    if (shop != shopByPort.end()) {
        target = ShopPages;
    } else if (path.rfind("/img/", 0) == 0) {
        target = Pictures;
    } else if (path == kFirstProxyPath || path == kSecondProxyPath || path == kGatewayPath) {
        target = Service;
    } else if (path.find("item.htm") != std::string::npos) {
        target = ItemPages;
    }

    Knobs current;
    std::size_t earlier = 0;
    ServerReply reply;
    {
        std::lock_guard lock(mutex);
        current = knobs;
        // Holds how often this exact target was asked for before, refused requests included: 0 the
        // first time, 1 the second. Pictures use it to tell a repeated request from a first one.
        earlier = targetCounts[request.target]++;
        // Stored before the refusal check so that refused requests show up as well. The lock is
        // still held when refusedStatus is set, so records.back() is surely this one.
        records.push_back({request.port, request.method, request.target, request.head, request.body, 0});
        if (records.size() > kRecordLimit) {
            records.pop_front();
        }
        if (refuse(request, target, current, reply)) {
            records.back().refusedStatus = reply.status;
            reply.delayMs = current.latencyMs;
            return reply;
        }
    }
    reply.delayMs = current.latencyMs;
    // Answered ahead of the hang and not-found knobs, so a client sent here by the login redirect
    // is not caught by them.
    if (request.port == mainPort && path == kLoginPath) {
        reply.body = Sandbox::loginPage();
        return reply;
    }
    // The knobs hold one bit for each target kind, so one value can cover several kinds. A target
    // of 0 matches none of them.
    if ((current.hang & target) != 0) {
        reply.action = ServerReply::Action::Hang;
        return reply;
    }
    if (target == 0 || (current.notFound & target) != 0) {
        reply.status = 404;
        reply.body = kNotFoundPage;
        return reply;
    }
    switch (target) {
    case ShopPages: {
        const auto form = parseForm(query);
        std::string category = formValue(form, "scid");
        if (category.empty()) {
            category = formValue(form, "catId");
        }
        // A number in the path overrides the query: "/category-12.htm?scid=7" gives category 12.
        // Without digits after the marker the query's value stays.
        for (const char* marker : {"/category-", "/categoryp-"}) {
            const std::size_t at = path.find(marker);
            if (at != std::string::npos) {
                std::size_t i = at + std::char_traits<char>::length(marker);
                std::string digits;
                while (i < path.size() && path[i] >= '0' && path[i] <= '9') {
                    digits.push_back(path[i++]);
                }
                if (!digits.empty()) {
                    category = digits;
                }
            }
        }
        // atoi() gives 0 for missing or unreadable text, so that and negative numbers end up as
        // page 1.
        const int page = std::max(1, std::atoi(formValue(form, "pageNum").c_str()));
        bool changed = false;
        {
            std::lock_guard lock(mutex);
            // Only the decision needs the lock; the page is then built from the fixed catalogue
            // and this flag.
            changed = shopPageChanged(*shop->second, category, page);
        }
        reply.body = searchPage(catalogue, *shop->second, category, page, changed);
        break;
    }
    case ItemPages: reply.body = itemPage(catalogue, formValue(parseForm(query), "id")); break;
    case Pictures: {
        // 5 is the length of "/img/", which the path is known to start with. "/img/gif/a.gif"
        // leaves "gif/a.gif", and the kind is "gif".
        const std::string rest = path.substr(5);
        const std::string kind = rest.substr(0, rest.find('/'));
        const PictureErrorReply& error = current.pictureError;
        // A picture error set by the knobs comes before the kind is looked at. An empty
        // pictureErrorPart covers all pictures, otherwise only paths that contain it.
        if (error.status != 0 &&
            (current.pictureErrorPart.empty() || path.find(current.pictureErrorPart) != std::string::npos)) {
            reply.status = error.status;
            reply.contentType = error.contentType;
            reply.body = error.body;
        } else if (kind == "missing") {
            reply.status = 404;
            reply.body = kNotFoundPage;
        } else if (kind == "blank" || current.blankPixel) {
            reply.contentType = "image/gif";
            reply.body.assign(kBlankPixel, sizeof kBlankPixel - 1);
        } else {
            reply.body = pictureData(kind, path, earlier > 0);
            reply.contentType = contentTypeOfPicture(kind);
            if (reply.body.empty()) {
                reply.status = 404;
                reply.contentType = "text/html";
                reply.body = kNotFoundPage;
            }
        }
        break;
    }
    case Service:
        reply = service(request, path, current);
        // service() returns a whole new reply, so the delay set earlier is gone and has to be set
        // again.
        reply.delayMs = current.latencyMs;
        break;
    default: break;
    }
    // Applied after the switch because these change how a finished reply is sent, whatever it
    // holds. When both knobs cover the target, the reset wins.
    if ((current.resetMidBody & target) != 0) {
        reply.action = ServerReply::Action::ResetMidBody;
    } else if ((current.hugeBody & target) != 0) {
        reply.action = ServerReply::Action::StreamHuge;
        reply.hugeBytes = current.hugeBodyBytes;
    }
    return reply;
}

// Tries the rate limit, then the block, then the login redirect, and the first that applies fills
// the reply. The rate limit covers every request to the port, the other two only the target kinds
// in their masks. It must not lock the mutex, which handle() already holds.
bool Sandbox::State::refuse(const ServerRequest& request, unsigned target, const Knobs& current, ServerReply& reply)
{
    HostManners& host = manners[request.port];
    const auto now = SteadyClock::now();
    // Must be worked out before lastRequest is overwritten, or it would come out as zero.
    const auto quiet = now - host.lastRequest;
    host.lastRequest = now;

    if (current.rateLimit > 0) {
        // A sliding window of one second. With rateLimit 2, requests at 0.0 and 0.4 s pass and one
        // at 0.9 s gets 429; at 1.0 s the first entry drops out and a request passes again.
        while (!host.accepted.empty() && now - host.accepted.front() >= std::chrono::seconds(1)) {
            host.accepted.pop_front();
        }
        if (host.accepted.size() >= static_cast<std::size_t>(current.rateLimit)) {
            reply.status = 429;
            reply.body =
                "<html><head><title>429 Too Many Requests</title></head><body><h1>429 Too Many Requests</h1></body></html>";
            // A negative value leaves the header out, which lets a client be tried without any
            // hint how long to wait.
            if (current.retryAfterSeconds >= 0) {
                reply.headers.emplace_back("Retry-After", current.retryAfterAsDate
                                                              ? httpDate(std::time(nullptr) + current.retryAfterSeconds)
                                                              : std::to_string(current.retryAfterSeconds));
            }
            return true;
        }
        host.accepted.push_back(now);
    }

    if (current.blockAfter >= 0 && (current.blockTargets & target) != 0) {
        // The count starts afresh once the client has been quiet long enough. With blockPauseMs
        // 5000, a client that retries every 3 seconds stays blocked.
        if (host.blocked && quiet >= std::chrono::milliseconds(current.blockPauseMs)) {
            host.blocked = false;
            host.served = 0;
        }
        // With blockAfter 3, three requests pass and the fourth is the first to be blocked; 0
        // blocks from the first one on.
        if (!host.blocked && host.served >= current.blockAfter) {
            host.blocked = true;
        }
        if (host.blocked) {
            reply.contentType = "text/html; charset=utf-8";
            // The status stays 200, so only the page's content tells the client that it was
            // blocked.
            reply.body = Sandbox::verificationPage();
            return true;
        }
        ++host.served;
    }

    const std::string path = request.target.substr(0, request.target.find('?'));
    // The login page on the main port is exempt, or the redirect could lead back to itself.
    if ((current.loginRedirect & target) != 0 && !(request.port == mainPort && path == kLoginPath)) {
        // The return address uses the host as the client wrote it, and the request's port when no
        // Host header came. The redirect itself leads to the main port, even from a shop's port.
        const std::string hostHeader = request.header("host");
        const std::string original = "http://" +
                                     (hostHeader.empty() ? "127.0.0.1:" + std::to_string(request.port) : hostHeader) +
                                     request.target;
        reply.status = 302;
        reply.headers.emplace_back("Location", "http://127.0.0.1:" + std::to_string(mainPort) + kLoginPath +
                                                   "?redirect_url=" + percentEncode(original));
        reply.body = "<html><body>302 Found</body></html>";
        return true;
    }
    return false;
}

// Both service routes end here once the caller has proved its credential. An exhausted credential
// is reported first, then a route switched to errors, then an unknown item.
std::string Sandbox::State::itemOrError(const std::string& itemId, const SandboxCredential& credential,
                                        ServiceRoute route, const Knobs& current)
{
    bool isExhausted = false;
    {
        // The lock ends with this block, because itemChanged() below takes the same mutex and
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard lock(mutex);
        isExhausted = exhausted.count(credential.key) != 0;
    }
    if (isExhausted) {
        return errorReply(7, "App Call Limited: this credential is exhausted");
    }
    if (current.routeError[static_cast<int>(route)]) {
        return errorReply(15, "Remote service error");
    }
    const ItemInfo* item = catalogue.find(itemId);
    if (item == nullptr) {
        return errorReply(40, "Item not found: " + itemId);
    }
    return itemReply(catalogue, *item, itemChanged(*item));
}

// For a shop of 3 pages, once pages 1, 2 and 3 have each been served the next whole-shop request
// moves the shop to generation 1 and is itself answered from the changed shop. Category pages
// never cause the change but show it afterwards.
bool Sandbox::State::shopPageChanged(const ShopInfo& shop, const std::string& category, int page)
{
    // The list is empty when no change seed was given, and then no shop ever changes.
    if (generations.empty()) {
        return false;
    }
    const auto index = static_cast<std::size_t>(shop.number - 1);
    if (generations[index] > 0) {
        return true;
    }
    if (!category.empty()) {
        return false;
    }
    std::set<int>& served = pagesServed[index];
    // Counting at least one page lets a shop with pageCount 0 change too, at its second whole-shop
    // request.
    const int pages = std::max(1, shop.pageCount);
    if (static_cast<int>(served.size()) >= pages) {
        generations[index] = 1;
        return true;
    }
    // A page past the end counts as the last one: page 9 of 3 is noted as 3.
    served.insert(std::min(page, pages));
    return false;
}

bool Sandbox::State::itemChanged(const ItemInfo& item) const
{
    std::lock_guard lock(mutex);
    // Shop numbers start at 1. The range check also covers a sandbox without shop changes, where
    // the list is empty.
    return item.shop >= 1 && static_cast<std::size_t>(item.shop) <= generations.size() &&
           generations[static_cast<std::size_t>(item.shop - 1)] > 0;
}

// Checks the caller's proof and lets itemOrError() write the answer. The gateway reads the query
// and expects a signature over its parameters; the two proxies read a posted form and expect a
// digest of the item id. Failures are XML replies too, so the HTTP status stays 200 and the client
// must read the text.
ServerReply Sandbox::State::service(const ServerRequest& request, std::string_view path, const Knobs& current)
{
    ServerReply reply;
    std::string xml;
    const std::string query = request.target.find('?') == std::string::npos
                                  ? std::string()
                                  : request.target.substr(request.target.find('?') + 1);
    if (path == kGatewayPath) {
        auto params = parseForm(query);
        const std::string sign = formValue(params, "sign");
        const std::string key = formValue(params, "app_key");
        const SandboxCredential* credential = nullptr;
        for (const auto& c : catalogue.credentials) {
            if (c.key == key && c.route == ServiceRoute::Gateway) {
                credential = &c;
            }
        }
        // The map puts the names in byte order, as the signature needs whatever order the client
        // sent. With secret S, "v=2.0&method=m" is signed as the MD5 of "SmethodmvS" with "2.0"
        // before the last S; sign itself and empty values are left out.
        std::map<std::string, std::string> sorted;
        for (const auto& [name, value] : params) {
            if (name != "sign" && !name.empty() && !value.empty()) {
                sorted[name] = value;
            }
        }
        std::string joined;
        for (const auto& [name, value] : sorted) {
            joined += name + value;
        }
        // The order matters: the missing-credential case must stay ahead of the signature check,
        // which reads the credential's secret.
        if (request.method != "GET") {
            xml = errorReply(21, "Invalid method: the gateway takes GET");
        } else if (credential == nullptr) {
            xml = errorReply(29, "Invalid app Key");
        } else if (upper(md5HexOf(credential->secret + joined + credential->secret)) != sign) {
            xml = errorReply(25, "Invalid signature");
        } else if (timestampSkew(formValue(params, "timestamp")) > 600) {
            // Local wall-clock time is compared, in either direction: a stamp 600 seconds off
            // still passes, 601 does not.
            xml = errorReply(31, "Invalid timestamp");
        } else if (formValue(params, "method") != "taobao.item.get" || formValue(params, "v") != "2.0") {
            xml = errorReply(22, "Invalid method or version");
        } else {
            xml = itemOrError(formValue(params, "num_iid"), *credential, ServiceRoute::Gateway, current);
        }
    } else {
        // handle() passes on only the three service paths, so what is neither gateway nor first
        // proxy is the second proxy.
        const ServiceRoute route = path == kFirstProxyPath ? ServiceRoute::FirstProxy : ServiceRoute::SecondProxy;
        const auto form = parseForm(request.body);
        const std::string itemId = formValue(form, "_id");
        const std::string digest = formValue(form, "m");
        const SandboxCredential* credential = nullptr;
        // The form names no key, so each secret of the route is tried: the one whose MD5 over the
        // item id and secret gives the digest tells which credential was used.
        for (const auto& c : catalogue.credentials) {
            if (c.route == route && md5HexOf(itemId + c.secret) == digest) {
                credential = &c;
            }
        }
        if (request.method != "POST") {
            xml = errorReply(21, "Invalid method: the proxy takes POST");
        } else if (credential == nullptr) {
            xml = errorReply(25, "Invalid digest");
        } else {
            xml = itemOrError(itemId, *credential, route, current);
        }
    }
    if (current.malformedXml) {
        // Half the text cannot be well-formed XML, since the closing tags are gone.
        xml.resize(xml.size() / 2);
    }
    // The header follows the encoding the XML itself declares, so the two agree for either
    // encoding of an item.
    const bool utf8 = xml.find("encoding=\"utf-8\"") != std::string::npos;
    reply.contentType = utf8 ? "text/xml;charset=utf-8" : "text/xml;charset=gbk";
    reply.body = std::move(xml);
    return reply;
}

// A state exists from the beginning, so the getters work before start() and give port 0 and empty
// lists.
Sandbox::Sandbox() : state_(std::make_unique<State>()) {}

Sandbox::~Sandbox() { stop(); }

// Does nothing but return true while running, even with other options. The order is fixed: ports
// first, because the addresses in the catalogue contain them, then everything the handler reads,
// and the server's threads last.
bool Sandbox::start(const SandboxOptions& options)
{
    if (state_->running) {
        return true;
    }
    // A stopped HttpServer cannot run again, so each start needs a new state. Knobs, records and
    // exhausted keys of the previous run go with the old one.
    state_ = std::make_unique<State>();
    State& s = *state_;
    const int shopCount = std::max(0, options.shopCount);
    // One socket for the main host and one for each shop: with basePort 8000 and two shops, 8000
    // is the main port and 8001 and 8002 belong to shops 1 and 2.
    if (!s.server.listen(1 + shopCount, options.basePort)) {
        s.server.stop();
        return false;
    }
    const auto& ports = s.server.ports();
    s.mainPort = ports[0];
    std::vector<std::string> shopHosts;
    for (int i = 1; i <= shopCount; ++i) {
        shopHosts.push_back("127.0.0.1:" + std::to_string(ports[static_cast<std::size_t>(i)]));
    }
    SandboxOptions normalised = options;
    normalised.shopCount = shopCount;
    s.catalogue.build(normalised, "127.0.0.1:" + std::to_string(s.mainPort), shopHosts);
    for (const auto& shop : s.catalogue.shops) {
        // Shop numbers start at 1 and ports[0] is the main port, so the number is the index as it
        // stands.
        s.shopByPort[ports[static_cast<std::size_t>(shop.number)]] = &shop;
    }
    s.knobs.latencyMs = options.latencyMs;
    if (options.shopChangesSeed) {
        s.generations.assign(s.catalogue.shops.size(), 0);
        s.pagesServed.resize(s.catalogue.shops.size());
    }
    // The lambda refers to the state on the heap, which stays in place until stop() has joined the
    // threads.
    s.server.start([&s](const ServerRequest& request) { return s.handle(request); });
    s.running = true;
    return true;
}

// The state is kept, so requests, counts and the catalogue can still be read after stopping.
void Sandbox::stop()
{
    if (state_ && state_->running) {
        state_->server.stop();
        state_->running = false;
    }
}

bool Sandbox::running() const { return state_->running; }
std::uint16_t Sandbox::port() const { return state_->mainPort; }
std::string Sandbox::host() const { return "127.0.0.1:" + std::to_string(state_->mainPort); }
// The references and pointers handed out here lead into the current state, so they end with the
// next start() after a stop, or with the sandbox.
const std::vector<ShopInfo>& Sandbox::shops() const { return state_->catalogue.shops; }
const std::vector<ItemInfo>& Sandbox::items() const { return state_->catalogue.items; }
const ItemInfo* Sandbox::findItem(std::string_view id) const { return state_->catalogue.find(id); }
const std::vector<SandboxCredential>& Sandbox::credentials() const { return state_->catalogue.credentials; }

// index counts only credentials of the given route, as seen goes up only when the route matches.
// If there is no such credential, a shared empty one is returned.
const SandboxCredential& Sandbox::credential(ServiceRoute route, int index) const
{
    int seen = 0;
    for (const auto& c : state_->catalogue.credentials) {
        if (c.route == route && seen++ == index) {
            return c;
        }
    }
    static const SandboxCredential kNone;
    return kNone;
}

std::string Sandbox::itemAddress(std::string_view id) const
{
    return "http://" + host() + "/item.htm?id=" + std::string(id);
}

// All five hosts are the main one, because handle() tells the services apart by path.
std::string Sandbox::serviceSection() const
{
    const std::string h = host();
    return "[SERVICE]\nitem_host=" + h + "\nmall_item_host=" + h + "\nfirst_proxy=" + h + "\nsecond_proxy=" + h +
           "\ngateway=" + h + "\n";
}

std::string Sandbox::printConfig() const
{
    std::string text = serviceSection();
    text += "\n# Demo credentials for options/credentials (key secret):\n";
    for (const auto& c : credentials()) {
        text += c.key + " " + c.secret + "\n";
    }
    text += "\n# Shops:\n";
    for (const auto& shop : shops()) {
        text += "# " + shop.address() + "\n";
    }
    return text;
}

// The page and refuse() both declare utf-8, which is why the text passes through gbkToUtf8Text().
// loginPage() skips that step because it declares gbk.
std::string Sandbox::verificationPage()
{
    return gbkToUtf8Text(
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>验证码拦截</title></head><body>"
        "<div id=\"nocaptcha\"><p>亲，访问受限了</p><p>请拖动下方滑块完成验证</p>"
        "<span id=\"nc_1_n1z\" class=\"btn_slide\"></span></div></body></html>");
}

std::string Sandbox::loginPage()
{
    return "<!DOCTYPE html><html><head><meta charset=\"gbk\"><title>用户登录</title></head><body>"
           "<form id=\"login-form\" action=\"/member/login.jhtml\" method=\"post\">"
           "<input name=\"loginId\" type=\"text\" placeholder=\"会员名/邮箱/手机号\">"
           "<input name=\"password\" type=\"password\"><button type=\"submit\">登录</button></form></body></html>";
}

// Not each kind is a picture: handle() itself answers "missing" with a 404 and "blank" with the
// fixed pixel.
const std::vector<std::string>& Sandbox::pictureKinds()
{
    static const std::vector<std::string> kinds = {"jpg",     "tga",     "tga2",    "gif",     "gif87", "png", "bmp",
                                                   "pcx",     "tiff-ii", "tiff-mm", "ico",     "cur",   "iff", "ani",
                                                   "unknown", "html",    "blank",   "missing", "flaky", "webp"};
    return kinds;
}

// The last two carry status 200 without a picture, so a client that goes by the status alone would
// take them for one.
const std::vector<PictureErrorReply>& Sandbox::pictureErrorReplies()
{
    static const std::vector<PictureErrorReply> replies = {
        {"500", 500, "text/html", "<html><body><h1>500 Internal Server Error</h1></body></html>"},
        {"403", 403, "text/html", "<html><body><h1>403 Forbidden</h1></body></html>"},
        {"503", 503, "text/plain", "Service Unavailable"},
        {"410", 410, "text/html", "<html><body>Gone</body></html>"},
        {"404-short", 404, "text/plain", "not here"},
        {"html-200", 200, "text/html; charset=gbk",
         "<html><head><title>页面不存在</title></head><body><p>页面不存在</p></body></html>"},
        {"json-200", 200, "application/json", "{\"code\":40001,\"msg\":\"invalid picture\"}"},
    };
    return replies;
}

PictureErrorReply Sandbox::pictureErrorReply(std::string_view name)
{
    for (const PictureErrorReply& reply : pictureErrorReplies()) {
        if (reply.name == name) {
            return reply;
        }
    }
    return {};
}

std::string Sandbox::pictureAddress(std::string_view kind, std::string_view name) const
{
    return host() + "/img/" + std::string(kind) + "/" + std::string(name);
}

// Gives the bytes of a first request, taking a path such as "/img/png/a" without the host. The
// start is capped at the path's length because substr() throws beyond the end.
std::string Sandbox::pictureBytes(std::string_view path) const
{
    const std::string_view rest = path.substr(std::min<std::size_t>(5, path.size()));
    const std::string_view kind = rest.substr(0, rest.find('/'));
    if (kind == "blank") {
        return std::string(kBlankPixel, sizeof kBlankPixel - 1);
    }
    const std::string_view clean = path.substr(0, path.find('?'));
    return pictureData(kind, clean, false);
}

// A number out of range, or a sandbox without shop changes, gives a shared empty set.
const ShopChangeSet& Sandbox::shopChanges(int shop) const
{
    const auto& changes = state_->catalogue.changes;
    if (shop >= 1 && static_cast<std::size_t>(shop) <= changes.size()) {
        return changes[static_cast<std::size_t>(shop - 1)].set;
    }
    static const ShopChangeSet kNone;
    return kNone;
}

int Sandbox::shopGeneration(int shop) const
{
    std::lock_guard lock(state_->mutex);
    const auto& generations = state_->generations;
    return shop >= 1 && static_cast<std::size_t>(shop) <= generations.size()
               ? generations[static_cast<std::size_t>(shop - 1)]
               : 0;
}

void Sandbox::setShopGeneration(int shop, int generation)
{
    std::lock_guard lock(state_->mutex);
    auto& generations = state_->generations;
    if (shop >= 1 && static_cast<std::size_t>(shop) <= generations.size()) {
        // Any positive generation counts as 1. Clearing the served pages means a shop set back to
        // 0 changes again only after all its pages were served anew.
        generations[static_cast<std::size_t>(shop - 1)] = generation > 0 ? 1 : 0;
        state_->pagesServed[static_cast<std::size_t>(shop - 1)].clear();
    }
}

// Replaces all the knobs at once. Requests already past the copy in handle() finish with the old
// ones.
void Sandbox::setKnobs(const Knobs& knobs)
{
    std::lock_guard lock(state_->mutex);
    state_->knobs = knobs;
}

Knobs Sandbox::knobs() const
{
    std::lock_guard lock(state_->mutex);
    return state_->knobs;
}

void Sandbox::setCredentialExhausted(std::string_view key, bool exhausted)
{
    std::lock_guard lock(state_->mutex);
    if (exhausted) {
        state_->exhausted.insert(std::string(key));
    } else {
        state_->exhausted.erase(std::string(key));
    }
}

// Returns a copy made under the lock, so the caller can go through it while more requests arrive.
std::vector<RecordedRequest> Sandbox::requests() const
{
    std::lock_guard lock(state_->mutex);
    return {state_->records.begin(), state_->records.end()};
}

// Adds up the counts of all targets that start with the prefix, so "" counts everything. After
// 12000 requests this gives 12000, while requests() holds the last 10000.
std::size_t Sandbox::requestCount(std::string_view targetPrefix) const
{
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (const auto& [target, n] : state_->targetCounts) {
        if (std::string_view(target).starts_with(targetPrefix)) {
            count += n;
        }
    }
    return count;
}

// Dropping the counts also makes the next request for each picture a first one again. Rate limits,
// blocks and the pages served before a shop change are left alone.
void Sandbox::clearRequests()
{
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
    state_->targetCounts.clear();
}

// The same function service() checks with, so a digest made here is the one it expects.
std::string sandboxMd5Hex(std::string_view bytes) { return md5HexOf(bytes); }

}  // namespace kestrelo::sandbox
