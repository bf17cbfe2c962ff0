// libFuzzer target: splitAddress on random addresses. The host is the part
// after "http://" up to the first "/" and ":", in lower case; the port is
// 80 without a ":"; the path is "/" or the address's tail from a "/" on.
// Splitting the address rebuilt from its parts ("http://" + host + ":" +
// port + path) gives the same parts back when the host is a plain name that
// does not occur inside "http://" (the path starts after the first place the
// host occurs).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/bounded_requester.h"

using kestrelo::fuzz::check;

namespace {

bool plainHost(std::string_view host)
{
    if (host.empty() || std::string_view("http://").find(host) != std::string_view::npos) {
        return false;
    }
    for (const char c : host) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const kestrelo::AddressParts parts = kestrelo::splitAddress(url);

    check(parts.host.find_first_of("/:") == std::string::npos, "the host holds no \"/\" or \":\"");
    check(parts.host.size() <= url.size(), "the host comes from the address");
    check(!parts.path.empty() && parts.path.front() == '/', "the path starts with \"/\"");
    check(parts.path == "/" || url.ends_with(parts.path), "the path is the address's tail");

    const std::size_t scheme = url.find("http://");
    const std::string_view afterScheme = url.substr(scheme == std::string_view::npos ? 0 : scheme + 7);
    const std::string_view hostPart = afterScheme.substr(0, afterScheme.find('/'));
    if (hostPart.find(':') == std::string_view::npos) {
        check(parts.port == 80, "no port written, port 80");
    }

    if (plainHost(parts.host)) {
        const std::string rebuilt = "http://" + parts.host + ":" + std::to_string(parts.port) + parts.path;
        const kestrelo::AddressParts again = kestrelo::splitAddress(rebuilt);
        check(again.host == parts.host, "the host splits again the same");
        check(again.port == parts.port, "the port splits again the same");
        check(again.path == parts.path, "the path splits again the same");
    }
    return 0;
}
