// HOME/list.txt is the window's list: read at start, every change saved
// within about a second and once more at exit, and what the command line
// does to the file meanwhile taken into the list. The merging is the
// core's (ListFileSync); this only decides when.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

#include <memory>
#include <vector>

#include "gui/core_bridge.h"
#include "list/list_sync.h"

namespace kestrelo {
class ListFileLock;
class Session;
}  // namespace kestrelo

namespace kestrelo::gui {

class ListFileKeeper : public QObject {
    Q_OBJECT
public:
    // How long a change waits for others before the file is written, and
    // how long a change of the file waits before it is read.
    static constexpr int kSaveDelayMs = 1000;
    static constexpr int kReadDelayMs = 200;

    // Loads the file into the session's list.
    ListFileKeeper(Session& session, QObject* parent = nullptr);
    // Saves what is not saved yet.
    ~ListFileKeeper() override;

    // A batch of list changes from the core.
    void listChanged(const std::vector<ListChange>& changes);
    void runStateChanged(RunState state);
    // Takes the list's run lock for a run about to start, so that a
    // command-line run on the same file is refused while the window's runs
    // and the other way round. False, with why in `why`, when another
    // process runs on the list or the lock cannot be taken.
    bool takeRunLock(QString& why);
    // A run that took the lock did not start.
    void releaseRunLock();
    // Brings the list and the file together at once (at exit, and on the
    // timer).
    void syncNow();
    bool pending() const { return timer_.isActive(); }

signals:
    // A sync has ended (tests wait for it).
    void synced();

private:
    void schedule(int delayMs);
    void watchFile();

    Session& session_;
    ListFileSync sync_;
    QFileSystemWatcher watcher_;
    QTimer timer_;
    std::unique_ptr<ListFileLock> runLock_;
    bool failed_ = false;
};

}  // namespace kestrelo::gui
