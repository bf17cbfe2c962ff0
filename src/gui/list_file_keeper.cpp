#include "gui/list_file_keeper.h"

#include <filesystem>
#include <system_error>

#include "gui/gbk_text.h"
#include "list/list_lock.h"
#include "package/generation_run.h"
#include "shell/session.h"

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
        // A run started without takeRunLock() (it cannot be refused any
        // more): its holder is at least named in the log.
        QString why;
        if (!takeRunLock(why)) {
            session_.log().append(toGbk(why));
        }
    }
    schedule(kReadDelayMs);
}

bool ListFileKeeper::takeRunLock(QString& why)
{
    if (runLock_) {
        return true;
    }
    auto lock = std::make_unique<ListFileLock>(sync_.file());
    long holder = 0;
    if (!lock->tryLockRun(holder)) {
        if (!lock->problem().empty()) {
            why = QString::fromStdString(lock->problem());
        } else {
            const QString who = holder > 0 ? u"（进程 "_s + QString::number(holder) + u"）"_s : QString();
            why = u"另一个生成任务"_s + who + u"也在使用宝贝列表文件："_s + fromPath(sync_.file());
        }
        return false;
    }
    runLock_ = std::move(lock);
    return true;
}

void ListFileKeeper::releaseRunLock()
{
    if (session_.run().state() == RunState::Idle) {
        runLock_.reset();
    }
}

void ListFileKeeper::syncNow()
{
    timer_.stop();
    // A run works on the rows by their places: the file's changes wait
    // until it has ended; the list's own changes are saved meanwhile.
    const bool running = session_.run().state() != RunState::Idle;
    const ListFileSync::Result result = sync_.sync(session_.list(), !running);
    if (!result.ok && !failed_) {
        QString line = u"无法保存宝贝列表文件，稍后再试："_s + fromPath(sync_.file());
        if (!result.problem.empty()) {
            line += u"（"_s + QString::fromStdString(result.problem) + u"）"_s;
        }
        session_.log().append(toGbk(line));
    }
    failed_ = !result.ok;
    if (!result.ok) {
        schedule(kSaveDelayMs * 5);
    }
    watchFile();
    emit synced();
}

}  // namespace kestrelo::gui
