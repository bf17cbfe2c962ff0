// Advisory locks that keep processes sharing one list file from losing each
// other's rows. They live in a lock file beside the list (".NAME.lock" in
// the folder of the file the list's path leads to, through symbolic links)
// and are open-file-description locks, so two holders in one process
// exclude each other just as two processes do.
//   - The edit lock is held around every read-modify-write of the list file.
//   - The run lock is held by a generation run for its whole length, so that
//     a second run on the same list is refused instead of packaging the same
//     items again.
//
// The lock file is only ever locked: it is opened without following a
// symbolic link and never truncated or written, so a name planted at its
// place cannot turn a run against another file. A lock file that is a link,
// a folder or anything but a regular file, or that cannot be opened for
// writing (another user's file), is a problem (problem()) and no lock is
// taken: callers refuse to go on rather than run unlocked.
//
// The holder of the run lock also holds a process-associated record lock
// on a byte of its own, which is how another process learns the holder's
// process id (F_GETLK reports it) without anything written into the file.
// Such a lock ends when its process closes any descriptor of the lock
// file, so the id may be missing in the refusal; the exclusion itself
// rests on the open-file-description lock alone.
//
// Where the lock file is missing and the folder cannot be written, no list
// in it can be replaced by anyone who cannot make the lock file: the edit
// lock is then taken at once (the replacement fails with the system's
// reason) and the run lock is a lock on the list file itself, so runs on a
// list in a read-only folder still exclude each other. A missing folder
// has nothing to lock.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrelo {

// How long an edit waits for another holder of the edit lock.
struct EditLockWait {
    std::chrono::milliseconds limit{30000};
    // Gives the wait up early once it reads true.
    const std::atomic<bool>* cancel = nullptr;
    // Called once when the lock has been held by another holder for
    // `notice` (a message for the user; edits are short, so a brief wait
    // says nothing).
    std::function<void()> waiting;
    std::chrono::milliseconds notice{1000};
};

enum class EditLockResult { Taken, TimedOut, Cancelled, Failed };

class ListFileLock {
public:
    explicit ListFileLock(const std::filesystem::path& listFile);
    ~ListFileLock();
    ListFileLock(const ListFileLock&) = delete;
    ListFileLock& operator=(const ListFileLock&) = delete;

    // The lock file, absolute.
    static std::filesystem::path lockFileFor(const std::filesystem::path& listFile);

    // Why no lock can be taken (UTF-8, naming the lock file and the
    // reason); empty when the locks work.
    const std::string& problem() const { return problem_; }

    // Takes the run lock at once or not at all. When another holder has it,
    // false with that holder's process id in `holder` (0 when not known).
    // False with `holder` 0 as well when problem() is not empty.
    bool tryLockRun(long& holder);

    // Waits, at most as long as `wait` allows, until no other holder edits
    // the list, then holds the edit lock until unlockEdits() or destruction.
    // Failed when problem() is not empty.
    EditLockResult lockEdits(const EditLockWait& wait = {});
    void unlockEdits();

private:
    std::filesystem::path listFile_;
    std::filesystem::path lockFile_;
    std::string problem_;
    int fd_ = -1;
    int listFd_ = -1;  // the list itself, run-locked where no lock file can be made
    bool readOnlyFolder_ = false;
};

// Holds a list file's edit lock for its scope, when it could be taken
// (result()); why not is in problem().
class ListEditLock {
public:
    explicit ListEditLock(const std::filesystem::path& listFile, const EditLockWait& wait = {})
        : lock_(listFile), result_(lock_.lockEdits(wait))
    {
    }
    EditLockResult result() const { return result_; }
    bool held() const { return result_ == EditLockResult::Taken; }
    const std::string& problem() const { return lock_.problem(); }

private:
    ListFileLock lock_;
    EditLockResult result_;
};

}  // namespace kestrelo
