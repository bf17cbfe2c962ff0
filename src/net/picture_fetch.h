// Picture downloads: description pictures with a fallback transport, a type
// check by the first bytes and a file name from the address; main and
// sale-property pictures by their address alone, judged by the reply's
// status and an image signature.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/block_page.h"
#include "net/host_pacing.h"
#include "net/service_config.h"

namespace kestrelo {

// The 49 bytes of a transparent one-pixel GIF89a; a download of exactly
// these bytes counts as failed.
extern const std::string_view BlankPixelGif;

struct PictureFetchResult {
    std::string bytes;     // what to write to the file when usable
    std::string fileName;  // md5Hex16(matched address) + "." + pictureExtension(bytes)
    bool usable = false;
    bool timedOut = false;  // a request of the fetch ran out of time
    // Under a HostPacing: the picture's host pushed back on the last request
    // (a 429 or 503, a block page, a burst of resets; never usable then),
    // why (GBK, pushBackText) and what it did to the host.
    std::string pushBack{};
    HostTrouble trouble{};
};

// The file extension for the picture's first bytes: "jpg", "tga", "gif",
// "png", "bmp", "pcx", "tiff", "ico", "cur", "iff", "ani"; for anything
// else the first 10 hex digits of the bytes (upper case) + ".JPG".
std::string pictureExtension(std::string_view bytes);

// Whether downloaded picture bytes are a picture: not empty, not exactly
// BlankPixelGif, and no "404" before the first zero byte (an error page).
bool isUsablePicture(std::string_view bytes);

// Whether the bytes begin with the signature of a JPEG, PNG, GIF, BMP or
// WebP picture.
bool hasImageSignature(std::string_view bytes);

// Whether pictureExtension recognises the bytes (a row of its table rather
// than the hex fallback).
bool isKnownPictureType(std::string_view bytes);

// One download of a main or sale-property picture.
struct PictureDownload {
    std::string bytes;  // the body as received, whatever the status; empty when no reply came
    long status = 0;    // the HTTP status of the reply; 0 when none came
    // When no reply came for a reason the user should read (the size cap, a
    // time-out, a host given up): that reason (GBK). Empty otherwise.
    std::string failure;
    bool timedOut = false;  // the request ran out of time
    // Under a HostPacing: the host pushed back (a 429 or 503, a certain
    // block page, a burst of resets), why (GBK, pushBackText) and what it
    // did to the host; an uncertain block (an HTML page without any sign of
    // a block) is only an unusable picture.
    std::string pushBack{};
    bool throttled = false;
    BlockVerdict block{};
    HostTrouble trouble{};
};

// Why a main or sale-property picture download is unusable, as GBK text
// for a log line; empty when it is usable. Unusable: no reply, a status
// other than 2xx, empty bytes, exactly BlankPixelGif, "404" before the
// first zero byte, or bytes without an image signature (hasImageSignature);
// a block page is named as the block ("被限制访问：…").
std::string pictureProblem(const PictureDownload& download);

// Downloads the picture at the address as matched in a description (without
// "http://", possibly holding "&amp;"): first with PhaseTimedRequester, and once
// more with fetchPictureBytes when the first file name is longer than 20
// characters (unrecognised type, or "tiff"), keeping the second download
// only. A reply whose status is not 2xx counts as an empty download. Not
// usable when empty, when exactly BlankPixelGif, when the bytes before the
// first zero byte contain "404", or when pictureExtension does not
// recognise their type (an HTML or JSON page). Stateless; thread-safe;
// watches the thread's AbortToken. A picture longer than `bodyLimit` bytes
// is not downloaded (not usable). When `boundSeconds` is not 0 no request
// takes longer; the result's `timedOut` tells whether one ran out of time.
PictureFetchResult fetchPicture(std::string_view matchedAddress, std::size_t bodyLimit = kPictureBodyLimit,
                                int boundSeconds = 0);

// One BoundedRequester GET of a picture's full address: at most `bodyLimit`
// bytes, no longer than `boundSeconds` (0: the requester's own bound). The
// body is kept whatever the status; `failure` names a time-out or the cap,
// `timedOut` tells whether it ran out of time.
PictureDownload fetchPictureBytes(const std::string& address, std::size_t bodyLimit, int boundSeconds);

}  // namespace kestrelo
