// Description pictures: download with a fallback transport, type check by
// the first bytes, file name from the address.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/service_config.h"

namespace kestrelo {

// The 49 bytes of a transparent one-pixel GIF89a; a download of exactly
// these bytes counts as failed.
extern const std::string_view BlankPixelGif;

struct PictureFetchResult {
    std::string bytes;     // what to write to the file when usable
    std::string fileName;  // md5Hex16(matched address) + "." + pictureExtension(bytes)
    bool usable = false;
};

// The file extension for the picture's first bytes: "jpg", "tga", "gif",
// "png", "bmp", "pcx", "tiff", "ico", "cur", "iff", "ani"; for anything
// else the first 10 hex digits of the bytes (upper case) + ".JPG".
std::string pictureExtension(std::string_view bytes);

// Whether downloaded picture bytes are a picture: not empty, not exactly
// BlankPixelGif, and no "404" before the first zero byte (an error page).
bool isUsablePicture(std::string_view bytes);

// Downloads the picture at the address as matched in a description (without
// "http://", possibly holding "&amp;"): first with HttpRequester, and once
// more with fetchPictureBytes when the first file name is longer than 20
// characters (unrecognised type, or "tiff"), keeping the second download
// only. Not usable when empty, when exactly BlankPixelGif, or when the
// bytes before the first zero byte contain "404". Stateless; thread-safe;
// watches the thread's AbortToken. A picture longer than `bodyLimit` bytes
// is not downloaded (not usable). When `boundSeconds` is not 0 no request
// takes longer; `timedOut` (when not null) tells whether one ran out of
// time.
PictureFetchResult fetchPicture(std::string_view matchedAddress, std::size_t bodyLimit = kPictureBodyLimit,
                                int boundSeconds = 0, bool* timedOut = nullptr);

// One WinInetRequester GET of a picture's full address: at most `bodyLimit`
// bytes, no longer than `boundSeconds` (0: the requester's own bound);
// `timedOut` (when not null) tells whether it ran out of time. Empty on
// any failure.
std::string fetchPictureBytes(const std::string& address, std::size_t bodyLimit, int boundSeconds,
                              bool* timedOut = nullptr);

}  // namespace kestrelo
