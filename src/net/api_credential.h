// One credential of the item-detail service: a key and its secret. The
// secret is never logged, printed or shown.
#pragma once

#include <string>
#include <vector>

namespace kestrelo {

struct ApiCredential {
    std::string key;
    std::string secret;
};

}  // namespace kestrelo
