// The substitute marketplace on loopback: shop search pages, category
// pages, item pages, the item-detail service on its three routes and a
// picture host, all generated deterministically from a seed.
//
// One server object listens on 127.0.0.1 only: a main port serving item
// pages, the item-detail service and pictures, plus one port per shop (a
// shop is addressed by its host, "127.0.0.1:<shop port>", since the client
// builds the shop's paths itself). Every listed address is "http://".
// HTTP/1.1 with keep-alive, one thread per connection.
//
// It writes pages and replies; it never reads them with the client's code.
// Texts it hands out (titles, prices) are GBK, like the client's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelo::sandbox {

// Search page layouts of a shop, in the order the crawler tries them.
enum class PageLayout { Ordinary = 1, Wangpu = 2, ShopStreet = 3, NewMall = 4 };

// How an item page carries its id: itemId:"…", itemId:'…',
// name="item_id" value="…"/>, id="J_itemId" value='…'/>.
enum class IdMarker { DoubleQuoted = 1, SingleQuoted = 2, HiddenInput = 3, JItemId = 4 };

enum class ServiceRoute { FirstProxy = 0, SecondProxy = 1, Gateway = 2 };

struct SandboxOptions {
    std::uint64_t seed = 1;
    int shopCount = 4;  // shop n (from 1) uses layout ((n - 1) % 4) + 1
    int itemsPerShop = 30;
    int itemsPerPage = 12;
    int categoriesPerShop = 3;  // every item of a shop is in exactly one category
    int mainPictures = 5;       // item_imgs per item
    int propPictures = 2;       // prop_imgs per item
    int descPictures = 10;      // description pictures per item, dealt over the three forms
    int skusPerItem = 3;
    int credentialsPerRoute = 2;
    // Every description also holds one picture that is missing (404) and
    // one that is the blank pixel GIF.
    bool failingDescPictures = false;
    // The first three items get titles that test a package's rows and
    // folders: item 1 a title of 200 characters, item 2 a title holding
    // double quotes, item 3 both (sharing its beginning with item 1's). The
    // reply writes these quotes as they are (XML text may hold them so),
    // and the first four items have their descriptions in CDATA, whose
    // attributes carry raw double quotes.
    bool awkwardTitles = false;
    int latencyMs = 0;  // initial Knobs::latencyMs
    // Every PC description also holds one line (no line break) of this many
    // https pictures (about 100 bytes each), as modern descriptions do; the
    // run leaves them as they are.
    int httpsDescPictures = 0;
    // 0: ephemeral ports. Otherwise the main port, and shop n listens on
    // basePort + n.
    std::uint16_t basePort = 0;
    // Shop changes between crawls, drawn from this seed (none when unset):
    // every shop's listing changes once, as its ShopChangeSet says. The
    // change takes effect at the start of the shop's second full crawl:
    // once every page of the whole shop's listing has been served, the next
    // whole-shop search page and, from then on, its category pages and the
    // item replies of its items show the changed shop.
    std::optional<std::uint64_t> shopChangesSeed;
};

// How one shop differs after its change. Every kind holds about a tenth of
// the shop's items (at least one while the shop has enough items), no item
// in two kinds.
struct ShopChangeSet {
    struct Change {
        std::string itemId;
        std::string before;
        std::string after;
        bool operator==(const Change&) const = default;
    };
    int shop = 0;                                 // from 1
    std::vector<std::string> added;               // items listed only after the change, in listing order
    std::vector<std::string> removed;             // items no longer listed after the change
    std::vector<Change> priceChanged;             // the listing's and the reply's price
    std::vector<Change> stockChanged;             // the reply's num
    std::vector<std::string> descriptionChanged;  // the reply's description gains a line
    std::vector<std::string> listing;             // the whole shop after the change, in page order
};

struct CategoryInfo {
    std::string id;                    // the number used as scid, catId and in "category-<id>.htm"
    std::vector<std::string> itemIds;  // in page order
    int pageCount = 0;
    // Addresses of the category in the forms the intake recognises.
    std::string scidAddress;      // …/search.htm?search=y&scid=<id>&viewType=grid
    std::string catIdAddress;     // …/search.htm?search=y&catId=<id>&viewType=grid
    std::string categoryAddress;  // …/category-<id>.htm?search=y
    std::string fullAddress;      // …/category-<id>.htm?search=y&scid=<id>&viewType=grid (whole-address form)
};

struct ShopInfo {
    int number = 0;    // from 1
    std::string host;  // "127.0.0.1:<port>"
    PageLayout layout = PageLayout::Ordinary;
    bool pageInfoSpan = true;          // page info as <span class="page-info"> (else <b class="ui-page-s-len">)
    std::vector<std::string> itemIds;  // in page order
    int pageCount = 0;
    std::vector<CategoryInfo> categories;
    std::string address() const { return "http://" + host + "/"; }
};

struct ItemInfo {
    std::string id;
    std::string title;  // GBK, as the item page and the reply carry it (XML-escaped there)
    std::string price;  // as written, e.g. "35.50"
    int shop = 0;
    IdMarker marker = IdMarker::DoubleQuoted;
    bool utf8Reply = false;                 // reply declared "utf-8" (else "gb2312")
    bool cdataDesc = false;                 // descriptions in CDATA (else entity-escaped)
    bool rawTitleQuotes = false;            // the reply writes the title's double quotes unescaped
    std::vector<std::string> mainPictures;  // full addresses, as in item_imgs
    std::vector<std::string> propPictures;  // as in prop_imgs
    std::vector<std::string> descPictures;  // the addresses the descriptions hold, without "http://"
};

struct SandboxCredential {
    std::string key;
    std::string secret;
    ServiceRoute route = ServiceRoute::Gateway;
};

// Which kinds of request a fault applies to (bit mask).
enum FaultTarget : unsigned {
    ShopPages = 1,  // search and category pages (shop ports)
    ItemPages = 2,  // /item.htm on the main port
    Service = 4,    // the three item-detail routes
    Pictures = 8,   // /img/…
    AllTargets = 15,
};

// An error reply served in place of a picture (Knobs::pictureError).
struct PictureErrorReply {
    std::string name;  // as tests and the command line name it
    int status = 0;    // 0: no error reply
    std::string contentType;
    std::string body;
};

// Run-time behaviour; settable at any time from any thread.
struct Knobs {
    int latencyMs = 0;          // added before every reply
    unsigned hang = 0;          // these targets never answer (until stop)
    unsigned resetMidBody = 0;  // these targets send half the body, then reset the connection
    unsigned notFound = 0;      // these targets answer 404 with an HTML page containing "404"
    unsigned hugeBody = 0;      // these targets stream their reply padded to hugeBodyBytes, without a length
    std::size_t hugeBodyBytes = std::size_t{40} << 20;
    bool blankPixel = false;  // every picture comes back as the blank pixel GIF
    // When its status is not 0: the pictures whose path holds
    // pictureErrorPart (every picture when that is empty) get this reply.
    PictureErrorReply pictureError;
    std::string pictureErrorPart;
    bool malformedXml = false;                   // service replies are cut off in the middle (not well-formed)
    bool routeError[3] = {false, false, false};  // every reply of that route is an error reply

    // A host is one listening port (the main port, or a shop's). More than
    // rateLimit requests to one host within a second get 429 with a
    // Retry-After; 0: no limit. Refused requests do not count.
    int rateLimit = 0;
    // The Retry-After of a 429: this many seconds, written as a number or,
    // with retryAfterAsDate, as an HTTP date; below 0: no Retry-After.
    int retryAfterSeconds = 1;
    bool retryAfterAsDate = false;
    // After this many requests a host answers every request (pages, service
    // replies, pictures) with a 200 verification page, until nothing has
    // been asked of it for blockPauseMs; then it counts afresh. Below 0:
    // never blocks.
    int blockAfter = -1;
    int blockPauseMs = 30000;
    unsigned blockTargets = AllTargets;  // the requests a block counts and answers
    // These targets answer 302 to the login page on the main port
    // (kLoginPath), which itself is always served.
    unsigned loginRedirect = 0;
};

// The login page a login redirect leads to, on the main port.
inline constexpr char kLoginPath[] = "/member/login.jhtml";

// One request as the server read it.
struct RecordedRequest {
    int port = 0;
    std::string method;
    std::string target;  // the request-target exactly as sent
    std::string head;    // request line and header lines, as sent (CR LF each)
    std::string body;
    // The status of a refusal the host's manners gave instead of serving
    // the request: 429 (rate limit), 200 (a verification page) or 302 (to
    // the login page); 0 when it was served.
    int refusedStatus = 0;
};

class Sandbox {
public:
    Sandbox();
    ~Sandbox();  // stops
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Builds the catalogue and starts listening on ephemeral loopback
    // ports. False when a socket cannot be opened (nothing keeps running).
    bool start(const SandboxOptions& options = {});
    // Ends every connection (hanging ones included) and joins all threads.
    void stop();
    bool running() const;

    std::uint16_t port() const;  // the main port
    std::string host() const;    // "127.0.0.1:<main port>"

    const std::vector<ShopInfo>& shops() const;
    const std::vector<ItemInfo>& items() const;
    const ItemInfo* findItem(std::string_view id) const;
    const std::vector<SandboxCredential>& credentials() const;
    const SandboxCredential& credential(ServiceRoute route, int index = 0) const;
    std::string itemAddress(std::string_view id) const;  // "http://<host>/item.htm?id=<id>"

    // The "[SERVICE]" section lines pointing at this server, then a comment
    // and one "key secret" line per demo credential.
    std::string printConfig() const;
    // Only the "[SERVICE]" lines.
    std::string serviceSection() const;

    // The page a blocked host answers with (UTF-8, as the marketplace's
    // own verification pages are), and the login page (GBK).
    static std::string verificationPage();
    static std::string loginPage();

    // Picture kinds served under "/img/<kind>/<any name>": "jpg", "tga",
    // "tga2", "gif", "gif87", "png", "bmp", "pcx", "tiff-ii", "tiff-mm",
    // "ico", "cur", "iff", "ani", "unknown" (no known signature), "html" (a
    // page starting "<html"), "blank" (the blank pixel GIF), "missing"
    // (404 page), "flaky" (an HTML page on the first request of an address,
    // a JPEG afterwards), "webp".
    static const std::vector<std::string>& pictureKinds();
    // The error replies a picture host gives: "500", "403", "503", "410",
    // "404-short" (a 404 whose body is "not here"), "html-200" (a 200 page
    // "页面不存在", GBK), "json-200" (a 200 JSON error without "404").
    static const std::vector<PictureErrorReply>& pictureErrorReplies();
    // The one of pictureErrorReplies() with that name; status 0 when none.
    static PictureErrorReply pictureErrorReply(std::string_view name);
    // "<host>/img/<kind>/<name>" (no "http://"), as descriptions hold it.
    std::string pictureAddress(std::string_view kind, std::string_view name) const;
    // The bytes served for a picture path ("/img/<kind>/<name>") on its
    // first request.
    std::string pictureBytes(std::string_view path) const;

    // With shop changes: what changes in shop `shop` (from 1); an empty set
    // (shop 0) otherwise.
    const ShopChangeSet& shopChanges(int shop) const;
    // 0 before the shop's change, 1 after. Tests may set it either way.
    int shopGeneration(int shop) const;
    void setShopGeneration(int shop, int generation);

    void setKnobs(const Knobs& knobs);
    Knobs knobs() const;
    // An exhausted credential gets error replies on its route.
    void setCredentialExhausted(std::string_view key, bool exhausted);

    // The requests served so far (the last 10000), oldest first.
    std::vector<RecordedRequest> requests() const;
    // How many requests had a target starting with the prefix.
    std::size_t requestCount(std::string_view targetPrefix) const;
    void clearRequests();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// "gb2312" replies and pages are GBK; the sandbox converts to UTF-8 for
// "utf-8" replies. The MD5 of bytes as 32 lowercase hex digits (its own,
// not the client's).
std::string sandboxMd5Hex(std::string_view bytes);

}  // namespace kestrelo::sandbox
