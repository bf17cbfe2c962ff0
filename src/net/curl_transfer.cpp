/*
 * Runs a single HTTP exchange over libcurl on the calling thread and turns its outcome into a
 * reply or a named failure. perform checks the address, resets the thread's easy handle, sets it
 * up in configure, lets drive run it on the thread's multi handle and then either copies the reply
 * out or asks classifyFailure for the reason. The callbacks and perform share one Sink on
 * perform's stack, so drive must take the handle off the multi handle before perform returns.
 * Handles are thread-local and need no lock; the wake-up from an abort is the one thing that may
 * come from another thread.
 */
#include "net/curl_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "net/abort_token.h"

namespace kestrelo::net_detail {
namespace {

// Global initialisation has to be complete before a handle is created or an address parsed, and
// several threads may get here first together; call_once makes the others wait until it is done.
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

    // The easy handle goes first, as libcurl wants it gone before the multi handle it ran on.
    // drive has already detached it by then.
    ~ThreadHandles()
    {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
    }

    // Handles are created on first use. If one of the two could not be made, the other is kept and
    // the next call tries again for the missing one.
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

// State of one transfer, written by curl's callbacks and read by perform afterwards. A limit of 0
// means no cap. newResponse is true from a status line until the first body bytes after it.
struct Sink {
    std::string body;
    std::string headers;
    bool newResponse = false;
    const AbortToken* abort = nullptr;
    std::size_t limit = 0;
    bool tooLarge = false;
};

// Returning a number other than the bytes offered makes curl stop with a write error; tooLarge
// tells classifyFailure that the cap was the cause and not the network.
size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const size_t bytes = size * count;
    // The old body is dropped when the new response delivers its first bytes. If it delivers none,
    // the flag stays set and perform clears the body itself.
    if (sink->newResponse) {
        sink->body.clear();
        sink->newResponse = false;
    }
    // Compares with the room left instead of adding the sizes, so nothing can overflow. With a
    // limit of 100 and 80 bytes held, 20 more fit and 21 fail; the min keeps the unsigned
    // subtraction from going below zero.
    if (sink->limit != 0 && bytes > sink->limit - std::min(sink->limit, sink->body.size())) {
        sink->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    sink->body.append(data, bytes);
    return bytes;
}

// curl hands over one complete header line per call, line end included, so looking at the start of
// the data is enough to spot a status line.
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

// A non-zero return makes curl give up the transfer. This catches an abort while curl is busy
// inside curl_multi_perform, where the check in drive's loop is not reached.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* sink = static_cast<const Sink*>(user);
    return (sink->abort != nullptr && sink->abort->aborted()) ? 1 : 0;
}

bool aborted(const AbortToken* token) { return token != nullptr && token->aborted(); }

// Wakes a transfer's event wait when its token is aborted.
class MultiWaker final : public AbortListener {
public:
    // curl_multi_wakeup may be called from a thread other than the one driving the multi handle,
    // which is what lets the aborting thread end the wait directly.
    explicit MultiWaker(CURLM* multi) : multi_(multi) {}
    void wake() noexcept override { curl_multi_wakeup(multi_); }

private:
    CURLM* multi_;
};

// Rounds up to whole seconds, so a short bound is not shown as 0: 1500 ms gives (1500 + 999) /
// 1000 = 2, and 90000 ms gives exactly 90.
std::string secondsText(long milliseconds) { return std::to_string((milliseconds + 999) / 1000); }

// Why a transfer failed, in the user's words (GBK).
std::string failureText(CURLcode code, long osErrno)
{
    // The curl code picks the text and the system's errno refines it where one code covers several
    // causes. An errno of 0 on a send or receive error means no detail is known, so the plain text
    // is used.
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "找不到服务器的地址";
    case CURLE_COULDNT_CONNECT: return osErrno == ECONNREFUSED ? "连接被拒绝" : "无法连接到服务器";
    case CURLE_GOT_NOTHING: return "服务器关闭了连接，没有回复";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return osErrno == ECONNRESET || osErrno == 0
                   ? "连接被中断"
                   : "连接被中断（" + std::string(std::strerror(static_cast<int>(osErrno))) + "）";
    case CURLE_PARTIAL_FILE: return "回复不完整，连接提前关闭";
    case CURLE_TOO_MANY_REDIRECTS: return "转向次数过多";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: return "服务器的回复不是 HTTP";
    default: return std::string("网络错误：") + curl_easy_strerror(code);
    }
}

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
    case '}': return true;
    default: return false;
    }
}

}  // namespace

std::string bodyTooLargeText(std::size_t limit)
{
    // Exact multiples of 1048576 are shown in MB, others in bytes: 8388608 becomes "8 MB", 1500000
    // stays "1500000 字节".
    const std::string size =
        limit % (std::size_t{1} << 20) == 0 ? std::to_string(limit >> 20) + " MB" : std::to_string(limit) + " 字节";
    return "回复超过 " + size + " 的上限，已放弃";
}

std::string encodeRequestTarget(std::string_view url)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (const char ch : url) {
        // The cast matters: where char is signed, a byte from 0x80 up would be negative and c >> 4
        // would index before kHex. As unsigned, 0xB7 gives kHex[11] and kHex[7], that is "%B7".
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
    // No scheme is guessed, so an address such as "example.com/a" fails here. The path is kept as
    // written, in line with CURLOPT_PATH_AS_IS in configure.
    bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK;
    if (ok) {
        char* scheme = nullptr;
        ok = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr &&
             (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
        // curl allocated the scheme text, so it is released with curl_free, which accepts the null
        // left by a failed get.
        curl_free(scheme);
    }
    curl_url_cleanup(parsed);
    return ok;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// The request's header lines as curl's list; false when the list could not
// be built (nothing is left to free then).
bool buildHeaderList(const std::vector<std::string>& headers, curl_slist*& headerList)
{
    headerList = nullptr;
    for (const auto& line : headers) {
        // On failure the append returns null and leaves the old list untouched. The result
        // therefore goes into its own variable first; assigning it straight to headerList would
        // lose the list that has to be freed.
        curl_slist* grown = curl_slist_append(headerList, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(headerList);
            headerList = nullptr;
            return false;
        }
        headerList = grown;
    }
    return true;
}

// Sets the handle up for one transfer: protocols, time-outs, the body cap,
// the callbacks into the sink and the method with its body.
void configure(CURL* easy, const TransferRequest& transfer, curl_slist* headerList, Sink& sink)
{
    // Expects a handle fresh from curl_easy_reset, since options are set here but not unset. The
    // sink, the header list and the body are passed as pointers that curl does not copy, so they
    // must outlive the transfer.
    curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // Keeps curl from using signals for its time-outs, which would not work in a process with
    // several threads.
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
        // Less than 1 byte per second over the whole idle period counts as stalled, and curl then
        // ends with the same code as for the total time-out; classifyFailure tells the two apart.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, transfer.idleTimeoutSeconds);
    }
    curl_easy_setopt(easy, CURLOPT_USERAGENT, transfer.userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, transfer.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    // A declared length over the cap fails before any body byte is read.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.maxBodyBytes));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);
    // Despite its name this option has to be 0, because curl does not call the progress callback
    // otherwise and onProgress would miss aborts.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &sink);

    // A GET that carries a body takes the last branch: the body turns it into a POST for curl and
    // CUSTOMREQUEST puts the verb "GET" back. HEAD ignores sendBody, as NOBODY also tells curl not
    // to wait for a body in the reply.
    if (transfer.method == "GET" && !transfer.sendBody) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (transfer.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (transfer.method == "POST" || transfer.sendBody) {
            // The size is given explicitly because body is a string_view: it need not end in a
            // zero byte and may contain some, so curl must not measure it itself.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.body.data());
        }
        // POST is already the verb once the post fields are set. Naming it as a custom verb too
        // would make curl repeat it after redirects that should turn into a GET.
        if (transfer.method != "POST") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, transfer.method.c_str());
        }
    }
}

// How the drive of one transfer ended.
struct DriveOutcome {
    bool failed = false;
    bool finished = false;
    CURLcode code = CURLE_OK;
    long osErrno = 0;
};

// Runs the configured handle on the thread's multi handle until it ends,
// fails, is aborted or passes the deadline; the handle leaves the multi
// handle before this returns.
DriveOutcome drive(CURLM* multi, CURL* easy, const TransferRequest& transfer, SteadyClock::time_point deadline)
{
    DriveOutcome outcome;
    // The wait is an event wait: data, curl's own timers or a wake-up by
    // an abort of the token end it; an idle transfer costs no wake-ups.
    MultiWaker waker(multi);
    // Declared after the waker, so it is destroyed first and the token stops knowing the waker
    // before the waker is gone.
    const AbortListening listening(transfer.abort, &waker);
    outcome.failed = curl_multi_add_handle(multi, easy) != CURLM_OK;
    const bool added = !outcome.failed;
    while (!outcome.failed) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            outcome.failed = true;
            break;
        }
        int queued = 0;
        // Drains the queue, as the result of a transfer is reported through a message and not by
        // curl_multi_perform. The code is copied at once because the message does not outlive the
        // handle's removal.
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                outcome.code = message->data.result;
                outcome.finished = true;
            }
        }
        // Nothing running but no result seen leaves finished false, which perform treats as a
        // failure.
        if (outcome.finished || running == 0) {
            break;
        }
        // Rounded up, so 0.3 ms left becomes a wait of 1 ms and not a spin with a wait of 0. A
        // deadline already passed gives 0 or less and ends the loop.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (aborted(transfer.abort) || left.count() <= 0) {
            outcome.failed = true;
            break;
        }
        // Capped at 1000000 ms so the value fits an int. A longer bound simply goes round the loop
        // again.
        const int waitMs = static_cast<int>(std::min<long long>(left.count(), 1000L * 1000L));
        // An abort between the check above and this call is not lost: curl remembers the wake-up
        // and the poll returns immediately.
        if (curl_multi_poll(multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
            outcome.failed = true;
        }
    }
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &outcome.osErrno);
    if (added) {
        // An unfinished transfer's connection is closed here, not kept.
        curl_multi_remove_handle(multi, easy);
    }
    return outcome;
}

// Names why a transfer that did not end well failed.
void classifyFailure(HttpResponse& result, const TransferRequest& transfer, const Sink& sink,
                     const DriveOutcome& outcome, SteadyClock::time_point deadline)
{
    // The cap shows up in two ways: onBody refused the bytes, or curl rejected the announced
    // length before reading.
    const bool tooLarge = sink.tooLarge || outcome.code == CURLE_FILESIZE_EXCEEDED;
    const bool timedOut = !tooLarge && !aborted(transfer.abort) &&
                          (outcome.code == CURLE_OPERATION_TIMEDOUT || SteadyClock::now() >= deadline);
    // The order decides when several causes hold: a stop wins over the cap, the cap over a
    // time-out, and a time-out over the network code. An abort also makes curl report an error of
    // its own, which must not be shown as a network failure.
    if (aborted(transfer.abort)) {
        result.failureKind = RequestFailure::Stopped;
        result.failure = "已停止";
    } else if (tooLarge) {
        result.failureKind = RequestFailure::TooLarge;
        result.failure = bodyTooLargeText(transfer.maxBodyBytes);
    } else if (timedOut && SteadyClock::now() < deadline && transfer.idleTimeoutSeconds > 0) {
        result.failureKind = RequestFailure::TimedOut;
        result.failure = std::to_string(transfer.idleTimeoutSeconds) + " 秒内没有收到数据，已超时";
    } else if (timedOut) {
        result.failureKind = RequestFailure::TimedOut;
        result.failure = "等待 " + secondsText(transfer.totalTimeoutMs) + " 秒后超时";
    } else if (outcome.code != CURLE_OK) {
        result.failureKind = RequestFailure::Network;
        result.failure = failureText(outcome.code, outcome.osErrno);
        // Narrower than the text above: a send or receive error with errno 0 reads as interrupted
        // but is not marked as a reset, since the system did not confirm one. An empty reply is
        // marked.
        result.connectionReset =
            outcome.code == CURLE_GOT_NOTHING ||
            ((outcome.code == CURLE_RECV_ERROR || outcome.code == CURLE_SEND_ERROR) && outcome.osErrno == ECONNRESET);
    } else {
        result.failureKind = RequestFailure::Network;
        result.failure = "网络错误";
    }
}

}  // namespace

HttpResponse perform(const TransferRequest& transfer)
{
    HttpResponse result;
    // These early returns, and the two below, leave the result as constructed, which callers see
    // as a request that was not sent.
    if (aborted(transfer.abort) || !isUsableUrl(transfer.url)) {
        return result;
    }
    if (!tHandles.ready()) {
        return result;
    }
    CURL* easy = tHandles.easy;
    // Drops the options and pointers of the previous transfer, so none of its headers or body
    // settings reach this one. Live connections survive a reset.
    curl_easy_reset(easy);

    Sink sink;
    sink.abort = transfer.abort;
    sink.limit = transfer.maxBodyBytes;

    curl_slist* headerList = nullptr;
    if (!buildHeaderList(transfer.headers, headerList)) {
        return result;
    }
    configure(easy, transfer, headerList, sink);

    // drive checks this deadline itself, next to curl's own timer, so the bound holds even if curl
    // does not report the time-out.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(transfer.totalTimeoutMs);
    const DriveOutcome outcome = drive(tHandles.multi, easy, transfer, deadline);
    // The handle lives on after this call, so it must let go of the list before the list is freed.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headerList);

    // An abort counts even when the reply came in completely. On this path the sink's partial body
    // and headers are left behind and not handed out.
    if (outcome.failed || !outcome.finished || outcome.code != CURLE_OK || aborted(transfer.abort)) {
        classifyFailure(result, transfer, sink, outcome, deadline);
        return result;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    result.failureKind = RequestFailure::None;
    result.status = status;
    result.body = std::move(sink.body);
    result.headers = std::move(sink.headers);
    // The text belongs to the handle and is valid until its next use, hence the copy into the
    // result.
    const char* finalUrl = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &finalUrl) == CURLE_OK && finalUrl != nullptr) {
        result.finalUrl = finalUrl;
    }
    const char* contentType = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType != nullptr) {
        result.contentType = contentType;
    }
    // Still set when the last status line was followed by no body bytes. onBody then had no
    // occasion to clear the body, which could belong to an earlier response.
    if (sink.newResponse) {
        result.body.clear();  // headers of a last response without any body bytes
    }
    return result;
}

}  // namespace kestrelo::net_detail
