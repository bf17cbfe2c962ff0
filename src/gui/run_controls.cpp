/*
 * Drives a generation run from the list panel's buttons and shows how it goes in the status bar,
 * the window title, the summary window and a box for pauses the run made itself. Two states are in
 * play: state_ is the last one delivered to stateChanged, while session_.run().state() is the
 * core's state at this moment. The buttons follow the delivered one, and the clock and the checks
 * before an action ask the core. generate starts a run, stateChanged follows it, and summaryReady
 * closes it.
 */
#include "gui/run_controls.h"

#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>

#include <algorithm>

#include "config/save_path.h"
#include "gui/collection_page.h"
#include "gui/dialogs.h"
#include "gui/gbk_text.h"
#include "gui/list_panel.h"
#include "gui/summary_window.h"
#include "shell/session.h"
#include "store/run_journal.h"
#include "support/gbk.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

namespace {

// The steady clock does not jump when the system time is changed, so the measured run time stays
// right.
RunClock::Time now() { return std::chrono::steady_clock::now(); }

}  // namespace

RunControls::RunControls(Session& session, Dialogs& dialogs, CollectionPage& page, QStatusBar& statusBar,
                         QWidget& window)
    : QObject(&page),
      session_(session),
      dialogs_(dialogs),
      page_(page),
      list_(*page.listPanel()),
      window_(window),
      progress_(new QLabel(&statusBar)),
      summary_(new SummaryWindow(&window))
{
    progress_->setObjectName(u"runProgress"_s);
    progress_->setAccessibleName(u"生成进度"_s);
    statusBar.addWidget(progress_, 1);
    // The tick redraws the elapsed time each second even when no item finishes.
    clock_.setInterval(1000);
    connect(&clock_, &QTimer::timeout, this, &RunControls::showProgress);
    connect(list_.generateButton(), &QPushButton::clicked, this, &RunControls::generate);
    connect(list_.pauseButton(), &QPushButton::clicked, this, &RunControls::pauseOrContinue);
    connect(list_.stopButton(), &QPushButton::clicked, this, &RunControls::stop);
    connect(list_.summaryButton(), &QPushButton::clicked, this, &RunControls::showSummary);
    connect(summary_, &SummaryWindow::failureHelpRequested, this, &RunControls::failureHelpRequested);
    connect(summary_, &SummaryWindow::openFolderRequested, this, &RunControls::openPackageFolder);
    // Puts the buttons in their idle state before the core has reported anything.
    applyCommands(runCommands(RunState::Idle));
}

QString RunControls::stopTitle() { return u"是否将已完成的宝贝生成数据包！"_s; }

QString RunControls::stopQuestion()
{
    return u"点< 是 >---中止并将已完成的宝贝生成数据包！\r\n\r\n点< 否 >---直接中止！\r\n\r\n点<取消>---不中止返回继续处理！"_s;
}

// All questions come before the run gate is asked, so a refusal up to that point leaves nothing to
// release.
void RunControls::generate()
{
    // Both states must be idle. The core may have finished while its last state change is still on
    // its way, and a run started then would be taken for ended when that change arrives.
    if (state_ != RunState::Idle || session_.run().state() != RunState::Idle) {
        return;
    }
    PackagePath& path = session_.packagePath();
    // With an empty list or no package path these checks are skipped, and the start itself
    // decides; its message is shown below if it refuses.
    if (session_.list().rowCount() > 0 && !path.packagePath().empty()) {
        // A package that cannot be written would cost the whole run.
        const std::string problem = path.folderProblem();
        if (!problem.empty()) {
            dialogs_.message(&window_, u"提示"_s, fromGbk(problem), QMessageBox::Warning);
            return;
        }
        // Another package (an earlier run's) is not replaced without a word.
        if (!allowReplacing(dialogs_, &window_, fromPath(fsPath(path.packagePath())))) {
            return;
        }
    }
    RunSetup setup = session_.runSetup();
    setup.listPath = session_.listFile().string();
    // No value means the user cancelled. True continues and false starts afresh; true also comes
    // back when there is nothing to continue, so fresh is set only after an explicit "否".
    const std::optional<bool> continued = continueUnfinished(setup);
    if (!continued) {
        return;
    }
    setup.fresh = !*continued;
    QString why;
    if (runGate_ && !runGate_(why)) {
        dialogs_.message(&window_, u"提示"_s, why, QMessageBox::Warning);
        return;
    }
    const GenerationRun::StartResult started = session_.run().start(setup);
    if (!started.started) {
        // The gate was passed but no run came of it, so what it took is given back here.
        if (runGateRelease_) {
            runGateRelease_();
        }
        if (!started.message.empty()) {
            dialogs_.message(&window_, u"提示"_s, fromGbk(started.message), QMessageBox::Warning);
        }
        return;
    }
    // Taken before showProgress first adds a percentage to the title; stateChanged restores it at
    // the end.
    caption_ = window_.windowTitle();
    // Replaces the last run's figures, which the first tick would otherwise show.
    figures_ = session_.run().progress();
    runClock_.start(now());
    clock_.start();
    // The buttons follow at once; the core's own state change confirms it.
    applyCommands(runCommands(RunState::Running));
}

QString RunControls::resumeTitle() { return u"继续生成"_s; }

QString RunControls::resumeQuestion(int done, int total)
{
    return u"上次的生成没有完成（已完成 %1 / %2 个宝贝），是否继续？"_s.arg(done).arg(total);
}

// Looks in the journal for an unfinished run with the same list and package path. With 12 of 40
// items still usable the question says "12 / 40"; with none it returns true without asking.
std::optional<bool> RunControls::continueUnfinished(const RunSetup& setup)
{
    Store* store = session_.store();
    if (!store || session_.list().rowCount() == 0) {
        return true;
    }
    auto found = RunJournal(*store).findUnfinished(setup.listPath, setup.packagePath);
    // Rows whose pictures went (a stop with "否" removes them) are made
    // again: only the others count as done. A store that cannot be read is
    // said by the run itself.
    const int done = found && found.value ? found.value->continuableCount() : 0;
    if (done == 0) {
        return true;
    }
    switch (dialogs_.question(&window_, resumeTitle(), resumeQuestion(done, found.value->total),
                              QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes)) {
    case QMessageBox::Yes: return true;
    case QMessageBox::No: return false;
    // Cancel and any other way out of the box give no value, and generate then does nothing.
    default: return std::nullopt;
    }
}

// Clock and label follow at once from the core's state. The button texts and the paused mark wait
// until stateChanged has set state_.
void RunControls::pauseOrContinue()
{
    session_.run().pauseOrContinue();
    followClock(session_.run().state());
    if (state_ != RunState::Idle) {
        showProgress();
    }
}

// Keeps two things in step: runClock_, which measures the run time, and clock_, the tick that
// redraws it. One pause can arrive twice, from pauseOrContinue and then from stateChanged. States
// other than Paused and Running change nothing here.
void RunControls::followClock(RunState state)
{
    if (state == RunState::Paused) {
        runClock_.pause(now());
        clock_.stop();
    } else if (state == RunState::Running) {
        runClock_.resume(now());
        // Starting an active timer again would put off its next tick.
        if (!clock_.isActive()) {
            clock_.start();
        }
    }
}

// Asks the core directly, so the note is current even when a state change is still queued. It is
// empty without a run; any other state but Paused is described as generating.
QString RunControls::exitNote() const
{
    const RunState state = session_.run().state();
    if (state == RunState::Idle) {
        return {};
    }
    const RunProgress p = session_.run().progress();
    const QString what = state == RunState::Paused ? u"生成数据包已暂停"_s : u"正在生成数据包"_s;
    return what +
           u"（已处理 %1/%2 个宝贝，成功 %3 个）。\n现在退出会直接中止生成，不写数据包："_s.arg(p.done)
               .arg(p.total)
               .arg(p.successes) +
           u"已完成的宝贝不保存，已下载的图片会删除；列表中的宝贝都保留。"_s;
}

void RunControls::openPackageFolder(const QString& folder)
{
    // The request comes from the summary window, so the warning opens over that window.
    if (!dialogs_.openUrl(QUrl::fromLocalFile(folder))) {
        dialogs_.message(summary_, u"提示"_s, u"无法打开文件夹："_s + folder, QMessageBox::Warning);
    }
}

void RunControls::stop()
{
    if (session_.run().state() == RunState::Idle) {
        return;
    }
    // The workers go on while the question is open.
    const QMessageBox::StandardButton answer =
        dialogs_.question(&window_, stopTitle(), stopQuestion(),
                          QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel);
    // Only a clear "是" or "否" stops the run; "取消" is the default, and closing the box counts the
    // same. The run may have ended by itself while the question was open.
    if (answer == QMessageBox::Yes) {
        session_.run().stop(StopChoice::Yes);
    } else if (answer == QMessageBox::No) {
        session_.run().stop(StopChoice::No);
    } else {
        return;
    }
    showCoreSelection();
}

void RunControls::showCoreSelection()
{
    // The end of a stopped run changed the core's selection on this thread;
    // the view hears only of changes made elsewhere, so it is told here.
    const QAbstractItemModel* model = list_.view()->model();
    QItemSelection rows;
    for (int row : session_.list().selectedRows()) {
        // A row the view's model does not have is skipped, since no valid index exists for it.
        if (row < model->rowCount()) {
            rows.select(model->index(row, 0), model->index(row, model->columnCount() - 1));
        }
    }
    // The old selection is cleared in the same step, so an empty selection in the core empties the
    // view too.
    list_.view()->selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void RunControls::showSummary()
{
    summary_->showSummary(session_.run().summary());
    summary_->show();
    summary_->raise();
}

// The commands belong to the delivered state and set the buttons. The pause box and the clock look
// at the core instead, as the run may have moved on since.
void RunControls::stateChanged(RunState state, const RunCommands& commands)
{
    state_ = state;
    // A self-pause's box says nothing true once the run goes on or ends.
    if (selfPauseBox_ && selfPauseBox_->isVisible() && session_.run().state() != RunState::Paused) {
        selfPauseBox_->hide();
    }
    applyCommands(commands);
    // The core's state now, not the queued one: a pause may have come since.
    followClock(session_.run().state());
    if (state == RunState::Idle) {
        clock_.stop();
        progress_->clear();
        // Empty until a first run has started; an idle state heard before that leaves the title
        // alone.
        if (!caption_.isEmpty()) {
            window_.setWindowTitle(caption_);
        }
    } else {
        showProgress();
    }
}

void RunControls::summaryReady(const RunSummary& summary)
{
    // A run that wrote no package keeps its path. continueUnfinished relies on this, because it
    // finds the journal entry by list path and package path.
    if (summary.written && session_.renewDefaultSavePath()) {
        // The next run gets a name of its own.
        page_.refreshSavePath();
    }
    summary_->showSummary(summary);
    summary_->show();
    summary_->raise();
}

QString RunControls::selfPauseTitle() { return u"访问被限制"_s; }

QString RunControls::selfPauseText() { return u"访问被限制，生成已暂停，可稍后继续。"_s; }

void RunControls::pausedItself(const QString& why, qint64 backoffMs)
{
    if (session_.run().state() != RunState::Paused) {
        return;  // continued or ended meanwhile
    }
    // The box is built once and used again, so its signal is connected only once; the details are
    // written anew for each pause.
    if (!selfPauseBox_) {
        // Modeless: the log and the list stay usable while it is open.
        selfPauseBox_ =
            new QMessageBox(QMessageBox::Warning, selfPauseTitle(), selfPauseText(), QMessageBox::NoButton, &window_);
        selfPauseBox_->setObjectName(u"selfPauseBox"_s);
        selfPauseBox_->setWindowModality(Qt::NonModal);
        selfPauseBox_->setAttribute(Qt::WA_DeleteOnClose, false);
        selfPauseContinue_ = selfPauseBox_->addButton(u"继续"_s, QMessageBox::AcceptRole);
        selfPauseContinue_->setObjectName(u"selfPauseContinue"_s);
        selfPauseContinue_->setAccessibleName(u"继续"_s);
        QPushButton* keep = selfPauseBox_->addButton(u"保持暂停"_s, QMessageBox::RejectRole);
        keep->setObjectName(u"selfPauseKeep"_s);
        keep->setAccessibleName(u"保持暂停"_s);
        // Enter and Escape both lead to keeping the pause, so a stray key press does not send the
        // run back to a server that has just refused it.
        selfPauseBox_->setDefaultButton(keep);
        selfPauseBox_->setEscapeButton(keep);
        connect(selfPauseBox_, &QMessageBox::buttonClicked, this, [this](QAbstractButton* button) {
            // pauseOrContinue is a toggle: on a run that had already gone on, this button would
            // pause it. Hence the second look at the state.
            if (button == selfPauseContinue_ && session_.run().state() == RunState::Paused) {
                pauseOrContinue();
            }
        });
    }
    // Rounded up to whole seconds: 1500 ms gives 2499 / 1000 = 2, and 1 ms gives 1. Zero or a
    // negative wait gives 0, and the sentence about waiting is left out.
    const qint64 seconds = (std::max<qint64>(backoffMs, 0) + 999) / 1000;
    QString details = u"原因："_s + why + u"\n"_s;
    if (seconds > 0) {
        details += u"约 %1 秒后才会再访问该主机。"_s.arg(seconds);
    }
    details +=
        u"按“继续”接着生成同一批宝贝（没有完成的宝贝都会再试，不算失败；访问会等到服务器允许时再开始）；"
        u"按“保持暂停”可以稍后再点列表下方的“继续”。"_s;
    selfPauseBox_->setInformativeText(details);
    selfPauseBox_->show();
    selfPauseBox_->raise();
    selfPauseBox_->activateWindow();
}

void RunControls::progressChanged(const RunProgress& progress)
{
    figures_ = progress;
    refreshProgress();
}

// Figures that arrive after the end are stored but not drawn, so the cleared label and the
// restored title stay as they are.
void RunControls::refreshProgress()
{
    if (state_ != RunState::Idle) {
        showProgress();
    }
}

void RunControls::applyCommands(const RunCommands& commands)
{
    list_.generateButton()->setEnabled(commands.generate);
    list_.pauseButton()->setEnabled(commands.pauseOrContinue);
    list_.pauseButton()->setText(commands.showsContinue ? u"继续"_s : u"暂停"_s);
    list_.stopButton()->setEnabled(commands.stop);
    // The run's permission is not enough here: while an import is going on, its button stays off.
    list_.importButton()->setEnabled(commands.importList && !list_.importRunning());
    list_.view()->setEnabled(commands.listEditing);
    list_.deleteButton()->setEnabled(commands.listEditing);
    list_.clearButton()->setEnabled(commands.listEditing);
    page_.setRunAllows(commands.addToList, commands.changeSavePath);
}

void RunControls::showProgress()
{
    const ProgressFigures f = progressFigures(figures_, runClock_.elapsed(now()));
    QString text = u"已处理 %1/%2  成功 %3  失败 %4  用时 %5"_s.arg(f.done)
                       .arg(f.total)
                       .arg(f.successes)
                       .arg(f.failures)
                       .arg(QString::fromStdString(clockText(f.elapsedSeconds)));
    // A negative value means there is no estimate, and the text ends with the elapsed time.
    if (f.remainingSeconds >= 0) {
        text += u"  预计还需 "_s + QString::fromStdString(clockText(f.remainingSeconds));
    }
    if (state_ == RunState::Paused) {
        text += u"  （已暂停）"_s;
    }
    progress_->setText(text);
    // The division drops the fraction: 199 of 200 gives 99, so 100 appears only when every item is
    // done. An empty total gives 0 instead of a division by zero.
    const int percent = f.total > 0 ? f.done * 100 / f.total : 0;
    // Built from the saved caption and not from the current title, or the percentages would pile
    // up.
    window_.setWindowTitle(caption_ + u" — "_s + QString::number(percent) + u"%"_s);
}

}  // namespace kestrelo::gui
