/*
 * Shows log lines in a read-only text pane with a limited number of lines. appendLines() adds a
 * batch at the end and then either scrolls down or keeps the lines being read in place, as
 * followsEnd() decided before the text changed. Saving goes through the log object and not the
 * pane, whose oldest lines may be gone.
 */
#include "gui/log_view.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QScrollBar>

#include <algorithm>
#include <climits>
#include <memory>

#include "gui/dialogs.h"
#include "log/run_log.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

LogView::LogView(RunLog& log, Dialogs& dialogs, QWidget* parent) : QPlainTextEdit(parent), log_(log), dialogs_(dialogs)
{
    setObjectName(u"logView"_s);
    setAccessibleName(u"操作记录"_s);
    setReadOnly(true);
    // Otherwise each appended batch would be kept for undo too.
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // As many lines as the log keeps: a long run's pane stays as large as
    // that, however many lines it logs.
    setMaximumBlockCount(static_cast<int>(std::min<std::size_t>(log_.keptLines(), INT_MAX)));
}

bool LogView::followsEnd() const
{
    const QScrollBar* bar = verticalScrollBar();
    // Two steps of slack: with a maximum of 100, 98 still counts as the end and 97 does not.
    return bar->value() >= bar->maximum() - 2;
}

void LogView::appendLines(const QStringList& lines)
{
    if (lines.isEmpty()) {
        return;
    }
    // Read before the insertion, which raises the maximum and would make a view at the end look
    // scrolled up.
    const bool follow = followsEnd();
    QScrollBar* bar = verticalScrollBar();
    const int kept = bar->value();
    // Qt counts one block in an empty document.
    const int blocksBefore = document()->isEmpty() ? 0 : blockCount();
    // One append for the whole batch: one layout of the new blocks only.
    QTextCursor cursor(document());
    // A separate cursor leaves the user's selection alone.
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    if (!document()->isEmpty()) {
        cursor.insertBlock();
    }
    cursor.insertText(lines.join(u'\n'));
    cursor.endEditBlock();
    if (follow) {
        bar->setValue(bar->maximum());
    } else {
        // Lines that left the top move the lines read up by as many.
        const int left = blocksBefore + static_cast<int>(lines.size()) - blockCount();
        // With a limit of 1000, 990 lines before and 30 new ones, 20 leave the top, and a view at
        // 500 moves to 480.
        bar->setValue(std::max(0, kept - std::max(0, left)));
    }
}

bool LogView::saveLog(const QString& file, bool utf8)
{
    if (!log_.saveWholeLog(std::filesystem::path(file.toStdString()), utf8)) {
        dialogs_.message(this, u"提示"_s, u"操作记录没有保存：无法写入文件。"_s, QMessageBox::Warning, file);
        return false;
    }
    return true;
}

void LogView::askAndSave(bool utf8)
{
    const QString file = dialogs_.saveFileName(this, u"保存操作记录"_s, QString(), u"文本文件(*.txt)"_s, u"txt"_s);
    // The question about replacing a file is asked here; saveLog() itself writes without asking.
    if (!file.isEmpty() && allowReplacing(dialogs_, this, file)) {
        saveLog(file, utf8);
    }
}

void LogView::contextMenuEvent(QContextMenuEvent* event)
{
    // Qt leaves the standard menu to the caller to delete. exec() blocks, so the menu outlives the
    // chosen action.
    std::unique_ptr<QMenu> menu(createStandardContextMenu(event->pos()));
    menu->setTitle(u"操作记录"_s);
    menu->addSeparator();
    menu->addAction(u"保存全部记录（GBK，CR LF）…"_s, this, [this] { askAndSave(false); });
    menu->addAction(u"保存全部记录（UTF-8）…"_s, this, [this] { askAndSave(true); });
    menu->exec(event->globalPos());
}

}  // namespace kestrelo::gui
