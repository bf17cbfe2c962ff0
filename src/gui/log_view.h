// The operation log pane ("操作记录"): an append-only view of the run log,
// showing no more than the lines the log keeps (its latest ones; older
// lines leave the top). Lines arrive in batches; the view follows the end
// unless the user has scrolled up. Its menu copies the selection and saves
// the whole log, which the core keeps.
#pragma once

#include <QPlainTextEdit>

namespace kestrelo {
class RunLog;
}

namespace kestrelo::gui {

class Dialogs;

class LogView : public QPlainTextEdit {
    Q_OBJECT
public:
    LogView(RunLog& log, Dialogs& dialogs, QWidget* parent = nullptr);

    void appendLines(const QStringList& lines);
    // Saves the whole log: GBK with CR LF (as the log file of the command
    // line) or UTF-8. False when it could not be written (the user is told).
    bool saveLog(const QString& file, bool utf8);
    bool followsEnd() const;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void askAndSave(bool utf8);

    RunLog& log_;
    Dialogs& dialogs_;
};

}  // namespace kestrelo::gui
