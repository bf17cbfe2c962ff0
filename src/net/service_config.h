// Where the program's outside services live: the [SERVICE] section of
// options.ini. Every host is "host" or "host:port".
#pragma once

#include <string>

namespace kestrelo {

struct ServiceConfig {
    std::string itemHost = "item.taobao.com";       // ItemPageHost
    std::string mallItemHost = "detail.tmall.com";  // MallItemPageHost
    std::string firstProxy;                         // host of the "/item_get" endpoint
    std::string secondProxy;                        // host of the second proxy endpoint
    std::string gateway = "gw.api.taobao.com";      // open platform REST gateway
    int requestTimeoutSeconds = 90;                 // bound of one WinINet-style request
};

}  // namespace kestrelo
