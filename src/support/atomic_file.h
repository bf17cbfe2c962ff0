// Replacing a whole file so that readers see either the old content or the
// new one, never a half-written file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrelo {

// Writes all of `bytes` to `fd`, again after an interrupted write; false
// (errno set) when a write fails.
bool writeAll(int fd, std::string_view bytes);

// Writes `bytes` to a new temporary file in the folder of `path` and renames
// it over `path`. Returns false (leaving any existing file untouched and no
// temporary file behind, with errno saying why) when the folder is missing,
// the file cannot be created or written, or `path` names a folder. New files
// get the usual permissions (0666 less the umask); an existing file's
// permissions are kept.
//
// A `path` that is a symbolic link stays one: the file it leads to (through
// any chain of links; a dangling link's target is created) is replaced
// instead, with the temporary file beside that file.
//
// The temporary file has no name while it is written (O_TMPFILE) where the
// file system allows, so a process killed during the write leaves nothing
// behind. Elsewhere it is named ".NAME.tmpPID-N"; such files left in that
// folder (for any NAME) by processes that no longer run are removed at the
// next write into it (only regular files of this user).
bool replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes);
// The same, the new file getting `mode` (e.g. 0600) from its creation on,
// whatever the old file's permissions were.
bool replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// A whole replacement of a file, written piece by piece: open() starts the
// temporary file beside the file `path` leads to (as replaceFileAtomically
// does), append() adds bytes to it, commit() renames it over that file.
// Until commit() the old file keeps its bytes; discard(), a failed commit()
// or destruction leaves no temporary behind (an unnamed one never had a
// name). The permissions of the file at commit time are kept.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // False (errno set) when the folder is missing or cannot be written, or
    // `path` names a folder.
    bool open(const std::filesystem::path& path);
    // Gives the new file `mode` from open() on, instead of keeping the old
    // file's permissions at commit(). Call before open().
    void setMode(unsigned mode) { mode_ = static_cast<int>(mode & 07777); }
    bool isOpen() const { return fd_ >= 0; }
    // False (errno set) when not all of `bytes` could be written; size()
    // then still counts only the appends that were written whole.
    bool append(std::string_view bytes);
    std::uint64_t size() const { return size_; }
    // The first size() bytes written so far.
    bool readBack(std::string& out) const;
    // Puts the written bytes in place. False (errno set) when they could not
    // be; the old file then keeps its bytes. Closes the file either way.
    bool commit();
    // Gives the new content up.
    void discard();

private:
    int fd_ = -1;
    int mode_ = -1;  // setMode(), or -1
    bool unnamed_ = false;
    std::filesystem::path target_;
    std::filesystem::path temporary_;  // the named temporary, if any
    std::uint64_t size_ = 0;
};

// The file a write to `path` replaces: `path` itself, or the file its chain
// of symbolic links leads to.
std::filesystem::path replacementTarget(const std::filesystem::path& path);

}  // namespace kestrelo
