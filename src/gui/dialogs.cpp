/*
 * Shows message boxes, file dialogs and confirmations as modal Qt windows. The methods that show
 * one build it on the stack, wait in exec() for the user and reduce the outcome to a button, a
 * path or a bool. saveFileName leaves the question about overwriting to allowReplacing, which
 * works on any Dialogs and so can be answered without a window. offerCredentialsSetup only asks
 * whether to set up credentials; setUpCredentials opens the editor for them.
 */
#include "gui/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>

#include "gui/credentials_dialog.h"
#include "gui/exit_confirmation.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

namespace {

// Qt's translations cover the standard buttons; these captions make sure
// they read as the program's own wherever a translation is missing.
void nameButtons(QMessageBox& box)
{
    struct Caption {
        QMessageBox::StandardButton button;
        QString text;
    };
    const Caption captions[] = {
        {QMessageBox::Ok, u"确定"_s},     {QMessageBox::Yes, u"是"_s},     {QMessageBox::No, u"否"_s},
        {QMessageBox::Cancel, u"取消"_s}, {QMessageBox::Close, u"关闭"_s},
    };
    // button() returns null for a standard button the box does not have, so one table serves every
    // box. The buttons must already be in the box when this runs.
    for (const Caption& c : captions) {
        if (QAbstractButton* b = box.button(c.button)) {
            b->setText(c.text);
            b->setAccessibleName(c.text);
        }
    }
}

}  // namespace

void WidgetDialogs::message(QWidget* parent, const QString& title, const QString& text, QMessageBox::Icon icon,
                            const QString& details)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    if (!details.isEmpty()) {
        box.setDetailedText(details);
    }
    nameButtons(box);
    box.exec();
}

QMessageBox::StandardButton WidgetDialogs::question(QWidget* parent, const QString& title, const QString& text,
                                                    QMessageBox::StandardButtons buttons,
                                                    QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(QMessageBox::Question, title, text, buttons, parent);
    box.setDefaultButton(defaultButton);
    nameButtons(box);
    const int answer = box.exec();
    // For standard buttons exec() returns the button's own enum value, so the cast is enough.
    return static_cast<QMessageBox::StandardButton>(answer);
}

QString WidgetDialogs::saveFileName(QWidget* parent, const QString& caption, const QString& start,
                                    const QString& filter, const QString& defaultSuffix)
{
    QFileDialog dialog(parent, caption, start, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The dialog's own overwrite question is off so that the user is not asked twice; a caller
    // that is about to write must go through allowReplacing.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    // Added to a name typed without one: "list" with suffix "csv" comes back as "list.csv". A
    // check for an existing file therefore has to use the returned name.
    dialog.setDefaultSuffix(defaultSuffix);
    dialog.setLabelText(QFileDialog::Accept, u"保存"_s);
    dialog.setLabelText(QFileDialog::Reject, u"取消"_s);
    // constFirst() needs a non-empty list, so an empty selection is treated like a cancel.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst();
}

QString WidgetDialogs::openFileName(QWidget* parent, const QString& caption, const QString& start,
                                    const QString& filter)
{
    QFileDialog dialog(parent, caption, start, filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // In this mode the dialog does not accept a name that does not exist.
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setLabelText(QFileDialog::Accept, u"打开"_s);
    dialog.setLabelText(QFileDialog::Reject, u"取消"_s);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst();
}

bool WidgetDialogs::confirmExit(QWidget* parent, const QString& runNote)
{
    ExitConfirmation confirmation(parent, runNote);
    // Closing the window or pressing Escape rejects the dialog, so both mean staying in the
    // program.
    return confirmation.exec() == QDialog::Accepted;
}

QString replaceQuestionTitle() { return u"文件已存在"_s; }

QString replaceQuestion(const QString& file) { return u"文件已存在，是否覆盖？\n\n"_s + file; }

bool allowReplacing(Dialogs& dialogs, QWidget* parent, const QString& file)
{
    // A link that leads nowhere would still be replaced: it counts as there.
    const QFileInfo info(file);
    // exists() follows a link and is false when its target is gone; isSymLink() catches that case.
    if (!info.exists() && !info.isSymLink()) {
        return true;
    }
    // Any answer but Yes refuses, and with No as the default a hasty Enter replaces nothing.
    return dialogs.question(parent, replaceQuestionTitle(), replaceQuestion(file), QMessageBox::Yes | QMessageBox::No,
                            QMessageBox::No) == QMessageBox::Yes;
}

bool WidgetDialogs::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

bool WidgetDialogs::offerCredentialsSetup(QWidget* parent, const QString& title, const QString& text,
                                          const QString& reason)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent);
    box.setInformativeText(reason);
    QPushButton* setUp = box.addButton(u"设置预定信息…"_s, QMessageBox::AcceptRole);
    QPushButton* quit = box.addButton(u"退出"_s, QMessageBox::RejectRole);
    setUp->setAccessibleName(u"设置预定信息"_s);
    quit->setAccessibleName(u"退出"_s);
    box.setDefaultButton(setUp);
    // Escape and the window's close button count as quitting.
    box.setEscapeButton(quit);
    box.exec();
    // Buttons added by hand have no standard value to compare, so the clicked pointer decides
    // instead of the result of exec().
    return box.clickedButton() == setUp;
}

bool WidgetDialogs::setUpCredentials(QWidget* parent, const std::filesystem::path& file)
{
    CredentialsDialog dialog(file, parent);
    // CredentialsDialog accepts only after a successful write, which makes this true exactly when
    // the file was saved.
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace kestrelo::gui
