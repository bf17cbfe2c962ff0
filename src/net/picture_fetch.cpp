#include "net/picture_fetch.h"

#include <cstring>

#include "net/http_requester.h"
#include "net/wininet_requester.h"
#include "support/gbk.h"
#include "support/text.h"

namespace kestrelo {

namespace {
const char kBlankPixelGifBytes[] =
    "\x47\x49\x46\x38\x39\x61\x01\x00\x01\x00\x91\x00\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x00\x21\xF9"
    "\x04\x01\x00\x00\x02\x00\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x54\x01\x00\x3B";

struct Signature {
    const char* hexPrefix;
    const char* extension;
};

// Tried in this order; the first prefix that begins the hex text wins.
const Signature kSignatures[] = {
    {"FFD8", "jpg"},       {"0000020000", "tga"},       {"0000100000", "tga"},       {"474946383961", "gif"},
    {"474946383761", "gif"}, {"89504E47", "png"},        {"424D", "bmp"},             {"0A", "pcx"},
    {"4D4D", "tiff"},      {"4949", "tiff"},            {"0000010001002020", "ico"}, {"0000020001002020", "cur"},
    {"464F524D", "iff"},   {"52494646", "ani"},
};

std::string fileNameFor(std::string_view matchedAddress, std::string_view bytes)
{
    return md5Hex16(matchedAddress) + "." + pictureExtension(bytes);
}

bool isUsable(const std::string& bytes) { return isUsablePicture(bytes); }

}  // namespace

bool isUsablePicture(std::string_view bytes)
{
    if (bytes.empty() || bytes == BlankPixelGif) {
        return false;
    }
    const std::string_view beforeZero = bytes.substr(0, bytes.find('\0'));
    return beforeZero.find("404") == std::string_view::npos;
}

const std::string_view BlankPixelGif(kBlankPixelGifBytes, sizeof kBlankPixelGifBytes - 1);

std::string pictureExtension(std::string_view bytes)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 15]);
    }
    for (const auto& signature : kSignatures) {
        if (std::string_view(hex).starts_with(signature.hexPrefix)) {
            return signature.extension;
        }
    }
    return hex.substr(0, 10) + ".JPG";
}

std::string fetchPictureBytes(const std::string& address, std::size_t bodyLimit, int boundSeconds, bool* timedOut)
{
    WinInetRequest request;
    request.url = address;
    request.maxBodyBytes = bodyLimit;
    request.timeoutSeconds = boundSeconds;
    request.timedOut = timedOut;
    return WinInetRequester::request(request);
}

PictureFetchResult fetchPicture(std::string_view matchedAddress, std::size_t bodyLimit, int boundSeconds,
                                bool* timedOut)
{
    bool late = false;
    const std::string address = "http://" + replaceAll(matchedAddress, "amp;", "");
    PictureFetchResult result;
    HttpRequest first;
    first.url = address;
    first.maxBodyBytes = bodyLimit;
    first.boundSeconds = boundSeconds;
    first.timedOut = &late;
    result.bytes = HttpRequester::request(first);
    result.fileName = fileNameFor(matchedAddress, result.bytes);
    if (result.fileName.size() > 20) {
        bool secondLate = false;
        result.bytes = fetchPictureBytes(address, bodyLimit, boundSeconds, &secondLate);
        late = late || secondLate;
        result.fileName = fileNameFor(matchedAddress, result.bytes);
    }
    result.usable = isUsable(result.bytes);
    if (timedOut != nullptr) {
        *timedOut = late;
    }
    return result;
}

}  // namespace kestrelo
