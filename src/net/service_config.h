// Where the program's outside services live: the [SERVICE] section of
// options.ini. Every host is "host" or "host:port".
#pragma once

#include <cstddef>
#include <string>

namespace kestrelo {

// Caps on the body of one response, so that a hostile or broken server
// cannot make the program hold gigabytes: pages and service replies, and
// pictures.
inline constexpr std::size_t kPageBodyLimit = std::size_t{32} << 20;
inline constexpr std::size_t kPictureBodyLimit = std::size_t{64} << 20;

struct ServiceConfig {
    std::string itemHost = "item.taobao.com";          // ItemPageHost
    std::string mallItemHost = "detail.tmall.com";     // MallItemPageHost
    std::string firstProxy;                            // host of the "/item_get" endpoint
    std::string secondProxy;                           // host of the second proxy endpoint
    std::string gateway = "gw.api.taobao.com";         // open platform REST gateway
    int requestTimeoutSeconds = 90;                    // bound of one WinINet-style request
    std::size_t pageBodyLimit = kPageBodyLimit;        // "page_limit_mb": pages and service replies
    std::size_t pictureBodyLimit = kPictureBodyLimit;  // "picture_limit_mb"
    // "max_requests_per_second": requests a second to any one host; 0:
    // unlimited; below 0 (not set): unlimited for this machine's own
    // addresses and a conservative rate for every other host.
    double maxRequestsPerSecond = -1;
    // "pause_after_blocks": blocks or back-offs in a row on one host after
    // which a run or a crawl pauses itself; 0: never.
    int pauseAfterBlocks = 5;
};

}  // namespace kestrelo
