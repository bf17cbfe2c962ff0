// MD5 digests as hex digits.
#pragma once

#include <string>
#include <string_view>

namespace kestrelo {

// MD5 of the bytes as 32 lowercase hex digits, and characters 9..24 of it.
std::string md5Hex(std::string_view bytes);
std::string md5Hex16(std::string_view bytes);

}  // namespace kestrelo
