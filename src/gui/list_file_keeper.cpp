#include "gui/list_file_keeper.h"

#include <filesystem>
#include <system_error>

#include "app/session.h"
#include "gui/gbk_text.h"
#include "list/list_lock.h"
#include "package/generation_run.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

ListFileKeeper::ListFileKeeper(Session& session, QObject* parent)
    : QObject(parent), session_(session), sync_(session.listFile())
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &ListFileKeeper::syncNow);
    if (!sync_.load(session_.list())) {
        failed_ = true;
        session_.log().append(toGbk(u"无法读取宝贝列表文件："_s + fromPath(sync_.file())));
    }
    // The file is replaced by renaming, which the folder sees; the file
    // itself is watched as well for writers that write in place.
    watcher_.addPath(fromPath(sync_.file().parent_path()));
    watchFile();
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { schedule(kReadDelayMs); });
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { schedule(kReadDelayMs); });
}

ListFileKeeper::~ListFileKeeper()
{
    timer_.stop();
    syncNow();
}

void ListFileKeeper::watchFile()
{
    const QString file = fromPath(sync_.file());
    std::error_code ec;
    if (!watcher_.files().contains(file) && std::filesystem::exists(sync_.file(), ec)) {
        watcher_.addPath(file);
    }
}

void ListFileKeeper::schedule(int delayMs)
{
    // A change is saved at most this long after it happened, however many
    // follow it.
    if (!timer_.isActive() || timer_.remainingTime() > delayMs) {
        timer_.start(delayMs);
    }
}

void ListFileKeeper::listChanged(const std::vector<ListChange>& changes)
{
    for (const ListChange& change : changes) {
        if (change.kind == ListChange::Append || change.kind == ListChange::Delete ||
            change.kind == ListChange::Clear) {
            schedule(kSaveDelayMs);
            return;
        }
    }
}

void ListFileKeeper::runStateChanged(RunState state)
{
    if (state == RunState::Idle) {
        runLock_.reset();
    } else if (!runLock_) {
        // While the window packages the list, a command-line run on the
        // same file is refused.
        runLock_ = std::make_unique<ListFileLock>(sync_.file());
        long holder = 0;
        if (!runLock_->tryLockRun(holder)) {
            session_.log().append(toGbk(u"另一个生成任务（进程 "_s + QString::number(holder) + u"）也在使用宝贝列表文件："_s +
                                        fromPath(sync_.file())));
        }
    }
    schedule(kReadDelayMs);
}

void ListFileKeeper::syncNow()
{
    timer_.stop();
    // A run works on the rows by their places: the file's changes wait
    // until it has ended; the list's own changes are saved meanwhile.
    const bool running = session_.run().state() != RunState::Idle;
    const ListFileSync::Result result = sync_.sync(session_.list(), !running);
    if (!result.ok && !failed_) {
        session_.log().append(toGbk(u"无法保存宝贝列表文件，稍后再试："_s + fromPath(sync_.file())));
    }
    failed_ = !result.ok;
    if (!result.ok) {
        schedule(kSaveDelayMs * 5);
    }
    watchFile();
    emit synced();
}

}  // namespace kestrelo::gui
