#include "net/picture_fetch.h"

#include <cstring>
#include <utility>

#include "net/bounded_requester.h"
#include "net/phase_timed_requester.h"
#include "support/gbk.h"
#include "support/md5_hex.h"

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
    {"FFD8", "jpg"},
    {"0000020000", "tga"},
    {"0000100000", "tga"},
    {"474946383961", "gif"},
    {"474946383761", "gif"},
    {"89504E47", "png"},
    {"424D", "bmp"},
    {"0A", "pcx"},
    {"4D4D", "tiff"},
    {"4949", "tiff"},
    {"0000010001002020", "ico"},
    {"0000020001002020", "cur"},
    {"464F524D", "iff"},
    {"52494646", "ani"},
};

std::string hexOfHead(std::string_view bytes)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 15]);
    }
    return hex;
}

// The table row whose signature begins the bytes; null when none does.
const Signature* signatureOf(std::string_view bytes)
{
    const std::string hex = hexOfHead(bytes);
    for (const auto& signature : kSignatures) {
        if (std::string_view(hex).starts_with(signature.hexPrefix)) {
            return &signature;
        }
    }
    return nullptr;
}

std::string fileNameFor(std::string_view matchedAddress, std::string_view bytes)
{
    return md5Hex16(matchedAddress) + "." + pictureExtension(bytes);
}

// Whether the first try's bytes are fetched again by the general transport:
// bytes of no known picture type (their extension is made from their first
// bytes), and TIFF, the one known type whose extension is longer than three
// letters.
bool wantsSecondTry(std::string_view bytes)
{
    const Signature* signature = signatureOf(bytes);
    return signature == nullptr || std::strlen(signature->extension) > 3;
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

}  // namespace

bool isUsablePicture(std::string_view bytes)
{
    if (bytes.empty() || bytes == BlankPixelGif) {
        return false;
    }
    const std::string_view beforeZero = bytes.substr(0, bytes.find('\0'));
    return beforeZero.find("404") == std::string_view::npos;
}

bool hasImageSignature(std::string_view bytes)
{
    using namespace std::string_view_literals;
    return bytes.starts_with("\xFF\xD8\xFF"sv) || bytes.starts_with("\x89PNG\r\n\x1A\n"sv) ||
           bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv) || bytes.starts_with("BM"sv) ||
           (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv);
}

bool isKnownPictureType(std::string_view bytes) { return signatureOf(bytes) != nullptr; }

std::string pictureProblem(const PictureDownload& download)
{
    if (!download.failure.empty()) {
        return download.failure;
    }
    if (download.block.certain) {
        return blockLogText(download.block);
    }
    if (download.status != 0 && !isSuccess(download.status)) {
        return "服务返回 HTTP " + std::to_string(download.status);
    }
    const std::string_view bytes = download.bytes;
    if (download.status == 0 || bytes.empty()) {
        return "没有收到图片";
    }
    if (bytes == BlankPixelGif) {
        return "空白像素图片";
    }
    if (!isUsablePicture(bytes)) {
        return "错误页面";
    }
    if (!hasImageSignature(bytes)) {
        return "不是图片";
    }
    return {};
}

const std::string_view BlankPixelGif(kBlankPixelGifBytes, sizeof kBlankPixelGifBytes - 1);

std::string pictureExtension(std::string_view bytes)
{
    if (const Signature* signature = signatureOf(bytes)) {
        return signature->extension;
    }
    return hexOfHead(bytes).substr(0, 10) + ".JPG";
}

PictureDownload fetchPictureBytes(const std::string& address, std::size_t bodyLimit, int boundSeconds)
{
    BoundedRequest request;
    request.url = address;
    request.maxBodyBytes = bodyLimit;
    request.timeoutSeconds = boundSeconds;
    request.expected = ExpectedReply::Picture;
    HttpResponse response = BoundedRequester::request(request);
    PictureDownload download;
    download.pushBack = pushBackText(response);
    download.throttled = response.throttled;
    download.block = std::move(response.block);
    download.trouble = response.trouble;
    if (!download.block.certain) {
        // A block page is never the picture's bytes; a page without any
        // sign of a block is kept to be judged as what it is (not a
        // picture).
        download.bytes = std::move(response.body);
    }
    download.status = response.status;
    download.timedOut = response.timedOut();
    if (response.timedOut() || response.tooLarge()) {
        download.failure = std::move(response.failure);
    }
    return download;
}

PictureFetchResult fetchPicture(std::string_view matchedAddress, std::size_t bodyLimit, int boundSeconds)
{
    const std::string address = "http://" + replaceAll(matchedAddress, "amp;", "");
    PictureFetchResult result;
    PhaseTimedRequest first;
    first.url = address;
    first.maxBodyBytes = bodyLimit;
    first.boundSeconds = boundSeconds;
    first.expected = ExpectedReply::Picture;
    HttpResponse response = PhaseTimedRequester::request(first);
    result.timedOut = response.timedOut();
    result.pushBack = pushBackText(response);
    result.trouble = response.trouble;
    if (result.pushBack.empty() && isSuccess(response.status) && !response.block.blocked()) {
        result.bytes = std::move(response.body);  // an error reply or a page is no download
    }
    result.fileName = fileNameFor(matchedAddress, result.bytes);
    // A host that pushed back is left alone: asking it again at once would
    // only be refused again.
    if (result.pushBack.empty() && wantsSecondTry(result.bytes)) {
        PictureDownload second = fetchPictureBytes(address, bodyLimit, boundSeconds);
        result.timedOut = result.timedOut || second.timedOut;
        result.pushBack = std::move(second.pushBack);
        result.trouble = second.trouble;
        result.bytes = isSuccess(second.status) ? std::move(second.bytes) : std::string();
        result.fileName = fileNameFor(matchedAddress, result.bytes);
    }
    result.usable = result.pushBack.empty() && isUsablePicture(result.bytes) && isKnownPictureType(result.bytes);
    return result;
}

}  // namespace kestrelo
