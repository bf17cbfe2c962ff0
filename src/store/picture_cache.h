// Pictures fetched before, in any run of this home: a picture address is
// remembered with the file it was saved as, that file's size and the hash
// of its bytes. A later run that needs the same address takes the file
// (hard-linked into its own picture folder where both lie on one file
// system, copied otherwise) instead of fetching it again, as long as the
// file is still there with the same size and hash; a changed or missing
// file is a miss, and the picture is fetched again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/database.h"

namespace kestrelo {

class Store;

struct CachedPicture {
    std::string address;
    std::filesystem::path file;
    std::uint64_t size = 0;
    std::string hash;  // MD5 of the file's bytes, 32 lowercase hex digits
};

enum class PicturePlacement { Linked, Copied };

class PictureCache {
public:
    explicit PictureCache(Store& store) : store_(store) {}

    // Remembers that `address` was saved as `file`, whose bytes are
    // `bytes` (as the run wrote them). A later save of the same address
    // replaces the entry.
    StoreStatus remember(const std::string& address, const std::filesystem::path& file, std::string_view bytes);
    // The same, reading the file for its size and hash.
    StoreStatus rememberFile(const std::string& address, const std::filesystem::path& file);

    // The remembered file of `address` when it still holds the bytes it
    // was remembered with; nothing when none is remembered or the file has
    // changed or gone. With `bytes`, a file found hands its bytes there.
    StoreResult<std::optional<CachedPicture>> find(const std::string& address, std::string* bytes = nullptr);

    // Puts the picture at `destination`, which must not exist: a hard link
    // where the file system allows, else a copy (written whole or not at
    // all).
    static StoreResult<PicturePlacement> place(const CachedPicture& picture, const std::filesystem::path& destination);

private:
    Store& store_;
};

}  // namespace kestrelo
