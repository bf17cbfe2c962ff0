// Advisory locks that keep processes sharing one list file from losing each
// other's rows. They live in a lock file beside the list (".NAME.lock" in
// the folder of the file the list's path leads to, through symbolic links)
// and are open-file-description locks, so two holders in one process
// exclude each other just as two processes do.
//   - The edit lock is held around every read-modify-write of the list file.
//   - The run lock is held by a generation run for its whole length, so that
//     a second run on the same list is refused instead of packaging the same
//     items again.
// When the lock file cannot be made (the folder is read-only or missing)
// the locks are not taken and every call succeeds at once: nothing can
// replace the list in such a folder anyway.
#pragma once

#include <filesystem>

namespace kestrelo {

class ListFileLock {
public:
    explicit ListFileLock(const std::filesystem::path& listFile);
    ~ListFileLock();
    ListFileLock(const ListFileLock&) = delete;
    ListFileLock& operator=(const ListFileLock&) = delete;

    // The lock file, absolute.
    static std::filesystem::path lockFileFor(const std::filesystem::path& listFile);

    // Takes the run lock at once or not at all. When another holder has it,
    // false with that holder's process id in `holder` (0 when not known).
    bool tryLockRun(long& holder);

    // Waits until no other holder edits the list, then holds the edit lock
    // until unlockEdits() or destruction.
    void lockEdits();
    void unlockEdits();

private:
    int fd_ = -1;
};

// Holds a list file's edit lock for its scope.
class ListEditLock {
public:
    explicit ListEditLock(const std::filesystem::path& listFile) : lock_(listFile) { lock_.lockEdits(); }

private:
    ListFileLock lock_;
};

}  // namespace kestrelo
