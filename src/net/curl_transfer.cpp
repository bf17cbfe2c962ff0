#include "net/curl_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "net/abort_token.h"

namespace kestrelo::net_detail {
namespace {

// How often a waiting transfer looks at its abort token.
constexpr int kPollIntervalMs = 10;

void initialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One multi handle (its connection cache keeps connections alive) and one
// easy handle per thread, released when the thread ends.
struct ThreadHandles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;

    ~ThreadHandles()
    {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
    }

    bool ready()
    {
        if (multi == nullptr) {
            initialiseCurl();
            multi = curl_multi_init();
        }
        if (easy == nullptr) {
            easy = curl_easy_init();
        }
        return multi != nullptr && easy != nullptr;
    }
};

thread_local ThreadHandles tHandles;

struct Sink {
    std::string body;
    std::string headers;
    bool newResponse = false;
    const AbortToken* abort = nullptr;
    std::size_t limit = 0;
    bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const size_t bytes = size * count;
    if (sink->newResponse) {
        sink->body.clear();
        sink->newResponse = false;
    }
    if (sink->limit != 0 && bytes > sink->limit - std::min(sink->limit, sink->body.size())) {
        sink->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    sink->body.append(data, bytes);
    return bytes;
}

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A new response (after a redirect or an interim reply) replaces
        // what came before.
        sink->headers.clear();
        sink->newResponse = true;
    }
    sink->headers.append(line);
    return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* sink = static_cast<const Sink*>(user);
    return (sink->abort != nullptr && sink->abort->aborted()) ? 1 : 0;
}

bool aborted(const AbortToken* token) { return token != nullptr && token->aborted(); }

bool isRawUnsafe(unsigned char c)
{
    if (c <= 0x20 || c >= 0x7F) {
        return true;
    }
    switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string bodyTooLargeText(std::size_t limit)
{
    const std::string size = limit % (std::size_t{1} << 20) == 0 ? std::to_string(limit >> 20) + " MB"
                                                                   : std::to_string(limit) + " 字节";
    return "回复超过 " + size + " 的上限，已放弃";
}

std::string encodeRequestTarget(std::string_view url)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (const char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        if (isRawUnsafe(c)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string headerValue(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c != '\r' && c != '\n') {
            out.push_back(c);
        }
    }
    return out;
}

bool isUsableUrl(const std::string& url)
{
    initialiseCurl();
    CURLU* parsed = curl_url();
    if (parsed == nullptr) {
        return false;
    }
    bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK;
    if (ok) {
        char* scheme = nullptr;
        ok = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr &&
             (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
        curl_free(scheme);
    }
    curl_url_cleanup(parsed);
    return ok;
}

TransferResult perform(const TransferRequest& transfer)
{
    TransferResult result;
    if (aborted(transfer.abort) || !isUsableUrl(transfer.url)) {
        return result;
    }
    if (!tHandles.ready()) {
        return result;
    }
    CURL* easy = tHandles.easy;
    CURLM* multi = tHandles.multi;
    curl_easy_reset(easy);

    Sink sink;
    sink.abort = transfer.abort;
    sink.limit = transfer.maxBodyBytes;

    curl_slist* headerList = nullptr;
    for (const auto& line : transfer.headers) {
        curl_slist* grown = curl_slist_append(headerList, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(headerList);
            return result;
        }
        headerList = grown;
    }

    curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);  // never wait for a resolver thread
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, transfer.totalTimeoutMs);
    if (transfer.connectTimeoutMs > 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, transfer.connectTimeoutMs);
    }
    if (transfer.idleTimeoutSeconds > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, transfer.idleTimeoutSeconds);
    }
    curl_easy_setopt(easy, CURLOPT_USERAGENT, transfer.userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, transfer.proxy.c_str());
    if (!transfer.proxy.empty() && !transfer.proxyUser.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, transfer.proxyUser.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, transfer.proxyPassword.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    }
    if (!transfer.user.empty()) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, transfer.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, transfer.password.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    // A declared length over the cap fails before any body byte is read.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.maxBodyBytes));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &sink);

    if (transfer.method == "GET" && !transfer.sendBody) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (transfer.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (transfer.method == "POST" || transfer.sendBody) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.body.data());
        }
        if (transfer.method != "POST") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, transfer.method.c_str());
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(transfer.totalTimeoutMs);
    bool failed = curl_multi_add_handle(multi, easy) != CURLM_OK;
    bool added = !failed;
    CURLcode code = CURLE_OK;
    bool finished = false;
    while (!failed) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            failed = true;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                code = message->data.result;
                finished = true;
            }
        }
        if (finished || running == 0) {
            break;
        }
        if (aborted(transfer.abort) || std::chrono::steady_clock::now() >= deadline) {
            failed = true;
            break;
        }
        if (curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr) != CURLM_OK) {
            failed = true;
        }
    }
    if (added) {
        // An unfinished transfer's connection is closed here, not kept.
        curl_multi_remove_handle(multi, easy);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headerList);

    if (failed || !finished || code != CURLE_OK || aborted(transfer.abort)) {
        result.tooLarge = sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED;
        result.timedOut = !result.tooLarge && !aborted(transfer.abort) &&
                          (code == CURLE_OPERATION_TIMEDOUT || std::chrono::steady_clock::now() >= deadline);
        return result;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    result.ok = true;
    result.status = status;
    result.body = std::move(sink.body);
    result.headers = std::move(sink.headers);
    if (sink.newResponse) {
        result.body.clear();  // headers of a last response without any body bytes
    }
    return result;
}

}  // namespace kestrelo::net_detail
