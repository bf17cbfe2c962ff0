#include "gui/log_view.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>

#include <memory>

#include "gui/dialogs.h"
#include "gui/gbk_text.h"
#include "support/atomic_file.h"
#include "support/gbk.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

LogView::LogView(Dialogs& dialogs, QWidget* parent)
    : QPlainTextEdit(parent), dialogs_(dialogs)
{
    setObjectName(u"logView"_s);
    setAccessibleName(u"操作记录"_s);
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

bool LogView::followsEnd() const
{
    const QScrollBar* bar = verticalScrollBar();
    return bar->value() >= bar->maximum() - 2;
}

void LogView::appendLines(const QStringList& lines)
{
    if (lines.isEmpty()) {
        return;
    }
    const bool follow = followsEnd();
    QScrollBar* bar = verticalScrollBar();
    const int kept = bar->value();
    // One append for the whole batch: one layout of the new blocks only.
    QTextCursor cursor(document());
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
        bar->setValue(kept);
    }
}

bool LogView::saveLog(const QString& file, bool utf8)
{
    // What the pane shows, line by line as the log wrote it.
    std::string text;
    if (!document()->isEmpty()) {
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
            text += toGbk(block.text());
            text += "\r\n";
        }
    }
    if (utf8) {
        text = gbkToUtf8(text);
    }
    if (!replaceFileAtomically(std::filesystem::path(file.toStdString()), text)) {
        dialogs_.message(this, u"提示"_s, u"操作记录没有保存：无法写入文件。"_s, QMessageBox::Warning, file);
        return false;
    }
    return true;
}

void LogView::askAndSave(bool utf8)
{
    const QString file = dialogs_.saveFileName(this, u"保存操作记录"_s, QString(), u"文本文件(*.txt)"_s, u"txt"_s);
    if (!file.isEmpty() && allowReplacing(dialogs_, this, file)) {
        saveLog(file, utf8);
    }
}

void LogView::contextMenuEvent(QContextMenuEvent* event)
{
    std::unique_ptr<QMenu> menu(createStandardContextMenu(event->pos()));
    menu->setTitle(u"操作记录"_s);
    menu->addSeparator();
    menu->addAction(u"保存全部记录（GBK，CR LF）…"_s, this, [this] { askAndSave(false); });
    menu->addAction(u"保存全部记录（UTF-8）…"_s, this, [this] { askAndSave(true); });
    menu->exec(event->globalPos());
}

}  // namespace kestrelo::gui
