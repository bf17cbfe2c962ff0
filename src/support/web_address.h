// Addresses the desktop may open.
#pragma once

#include <string_view>

namespace kestrelo {

// An address the desktop may hand to a web browser: "http://" or
// "https://" (any case) followed by a host, no white space or control
// characters anywhere.
bool isWebAddress(std::string_view address);

}  // namespace kestrelo
