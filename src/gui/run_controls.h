// "生成数据包", "暂停"/"继续" and "停止": start, pause and stop a run, keep
// every control in the state the run allows, show the run's progress in the
// status bar and the window title, and open the summary window.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <optional>

#include "package/generation_run.h"

class QStatusBar;
class QLabel;
class QPushButton;

namespace kestrelo {
class Session;
}

namespace kestrelo::gui {

class CollectionPage;
class Dialogs;
class ListPanel;
class SummaryWindow;

class RunControls : public QObject {
    Q_OBJECT
public:
    RunControls(Session& session, Dialogs& dialogs, CollectionPage& page, QStatusBar& statusBar, QWidget& window);

    void generate();
    // `take` is asked before a run starts; false (with the reason for the
    // user) keeps the run from starting. `release` is called when a run
    // that `take` let through did not start after all. Unset, every run
    // may start.
    void setRunGate(std::function<bool(QString& why)> take, std::function<void()> release)
    {
        runGate_ = std::move(take);
        runGateRelease_ = std::move(release);
    }
    void pauseOrContinue();
    void stop();
    void showSummary();

    // From the core (through the bridge), on the UI thread.
    void stateChanged(RunState state, const RunCommands& commands);
    void summaryReady(const RunSummary& summary);
    // The run's figures moved.
    void progressChanged(const RunProgress& progress);
    // Shows the figures last heard again, with the clock as it stands now.
    void refreshProgress();
    // The run paused itself (a host kept refusing it): a box says why, with
    // "继续" (continue the same rows once the host's wait is over) and
    // "保持暂停". The box goes when the run continues or ends otherwise.
    void pausedItself(const QString& why, qint64 backoffMs);
    // The box of the last self-pause; null before the first.
    QMessageBox* selfPauseBox() const { return selfPauseBox_; }
    QPushButton* selfPauseContinueButton() const { return selfPauseContinue_; }
    static QString selfPauseTitle();
    static QString selfPauseText();

    SummaryWindow* summaryWindow() const { return summary_; }
    QLabel* progressLabel() const { return progress_; }
    static QString stopTitle();
    static QString stopQuestion();
    // Asked before a run when the store holds an unfinished run of this
    // list and package.
    static QString resumeTitle();
    static QString resumeQuestion(int done, int total);
    // For the exit confirmation: empty while no run is under way, else
    // what ending now would lose.
    QString exitNote() const;

signals:
    void failureHelpRequested();

private:
    // Whether the next run continues an unfinished run of this list and
    // package (asked when the store holds one with finished rows): "是"
    // continues it, "否" starts afresh; nothing when the question was
    // cancelled.
    std::optional<bool> continueUnfinished(const RunSetup& setup);
    void applyCommands(const RunCommands& commands);
    void showProgress();
    // The run clock follows the core's state (it stands while paused).
    void followClock(RunState state);
    void openPackageFolder(const QString& folder);
    void showCoreSelection();

    Session& session_;
    Dialogs& dialogs_;
    CollectionPage& page_;
    ListPanel& list_;
    QWidget& window_;
    QString caption_;
    QLabel* progress_;
    SummaryWindow* summary_;
    QPointer<QMessageBox> selfPauseBox_;
    QPushButton* selfPauseContinue_ = nullptr;
    // Ticks only for the clock: the figures come with progressChanged.
    QTimer clock_;
    RunClock runClock_;
    RunProgress figures_;
    RunState state_ = RunState::Idle;
    std::function<bool(QString& why)> runGate_;
    std::function<void()> runGateRelease_;
};

}  // namespace kestrelo::gui
