// The baseline the network benchmarks compare with: libcurl driven the
// plainest efficient way, in process: one thread, one multi handle, a fixed
// number of transfers at a time on reused easy handles (keep-alive), each
// body kept in memory as the requester keeps it.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace kestrelo::bench {

struct LoopRequest {
    std::string url;
    std::string method = "GET";  // "GET" or "POST"
    std::string body;            // sent with a POST
};

namespace detail {
inline size_t keepBody(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}
}  // namespace detail

// Fetches every request, `parallel` at a time; returns how many failed
// (transport error or an HTTP status from 400 on). With a folder, each body
// is also written to a file of its own there, as a run stores pictures.
inline int runCurlMultiLoop(const std::vector<LoopRequest>& requests, int parallel = 5, const std::string& folder = {})
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM* multi = curl_multi_init();
    struct Slot {
        CURL* easy = nullptr;
        std::string body;
    };
    std::vector<Slot> slots(static_cast<std::size_t>(parallel));
    std::size_t next = 0;
    std::size_t written = 0;
    int failures = 0;
    auto startOn = [&](Slot& slot) {
        const LoopRequest& request = requests[next++];
        slot.body.clear();
        curl_easy_setopt(slot.easy, CURLOPT_URL, request.url.c_str());
        if (request.method == "POST") {
            curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(slot.easy, CURLOPT_POSTFIELDS, request.body.data());
        } else {
            curl_easy_setopt(slot.easy, CURLOPT_HTTPGET, 1L);
        }
        curl_multi_add_handle(multi, slot.easy);
    };
    int active = 0;
    for (Slot& slot : slots) {
        slot.easy = curl_easy_init();
        curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, detail::keepBody);
        curl_easy_setopt(slot.easy, CURLOPT_WRITEDATA, &slot.body);
        curl_easy_setopt(slot.easy, CURLOPT_PRIVATE, &slot);
        curl_easy_setopt(slot.easy, CURLOPT_NOSIGNAL, 1L);
        if (next < requests.size()) {
            startOn(slot);
            ++active;
        }
    }
    while (active > 0) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            CURL* easy = message->easy_handle;
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            if (message->data.result != CURLE_OK || status >= 400) {
                ++failures;
            }
            Slot* slot = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &slot);
            if (!folder.empty()) {
                const std::string path = folder + "/" + std::to_string(written++);
                if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
                    std::fwrite(slot->body.data(), 1, slot->body.size(), file);
                    std::fclose(file);
                }
            }
            curl_multi_remove_handle(multi, easy);
            --active;
            if (next < requests.size()) {
                startOn(*slot);
                ++active;
            }
        }
        if (active > 0) {
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    for (Slot& slot : slots) {
        curl_easy_cleanup(slot.easy);
    }
    curl_multi_cleanup(multi);
    return failures;
}

}  // namespace kestrelo::bench
