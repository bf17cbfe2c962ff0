/*
 * Runs MD5 over the bytes in one OpenSSL call and spells each digest byte as two hex digits, high
 * half first; the short form keeps the middle half.
 */
#include "support/md5_hex.h"

#include <openssl/evp.h>

namespace kestrelo {

std::string md5Hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

// Drops eight digits at each end of the 32.
std::string md5Hex16(std::string_view bytes) { return md5Hex(bytes).substr(8, 16); }

}  // namespace kestrelo
