/*
 * Accepts an address by its scheme prefix, a host that does not start empty and a scan of its
 * bytes, without parsing the rest.
 */
#include "support/web_address.h"

#include "support/gbk.h"

namespace kestrelo {

bool isWebAddress(std::string_view address)
{
    const std::string lower = asciiLower(address.substr(0, 8));
    std::size_t hostStart = 0;
    if (lower.rfind("http://", 0) == 0) {
        hostStart = 7;
    } else if (lower.rfind("https://", 0) == 0) {
        hostStart = 8;
    } else {
        return false;
    }
    if (hostStart >= address.size() || address[hostStart] == '/') {
        return false;
    }
    for (const char c : address) {
        // Compared unsigned, since bytes above 0x7F can be negative as char and would count as
        // control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace kestrelo
