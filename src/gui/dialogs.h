// Message boxes, file dialogs, the exit confirmation and the desktop's
// "open" go through this interface, so that tests answer them without a
// modal loop. WidgetDialogs is the real thing.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QUrl>

#include <filesystem>

class QWidget;

namespace kestrelo::gui {

class Dialogs {
public:
    virtual ~Dialogs() = default;

    // A box with an OK button; `details` goes into the expandable part.
    virtual void message(QWidget* parent, const QString& title, const QString& text,
                         QMessageBox::Icon icon = QMessageBox::Information, const QString& details = {}) = 0;
    // A question box; returns the button pressed (Cancel when closed).
    virtual QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                                 QMessageBox::StandardButtons buttons,
                                                 QMessageBox::StandardButton defaultButton) = 0;
    // A file to save to (need not exist); empty when cancelled.
    virtual QString saveFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter,
                                 const QString& defaultSuffix) = 0;
    // An existing file to open; empty when cancelled.
    virtual QString openFileName(QWidget* parent, const QString& caption, const QString& start,
                                 const QString& filter) = 0;
    // The exit confirmation: true for "确 定". `runNote`, when not empty,
    // says what is under way and what ending now would lose.
    virtual bool confirmExit(QWidget* parent, const QString& runNote) = 0;
    // Hands a web address or a file the program wrote to the desktop.
    virtual bool openUrl(const QUrl& url) = 0;
    // The credentials could not be loaded: `text` first, `reason` as the
    // main text; true for "设置预定信息…", false for "退出".
    virtual bool offerCredentialsSetup(QWidget* parent, const QString& title, const QString& text,
                                       const QString& reason) = 0;
    // The dialog "设置预定信息" over `file`; true once it wrote the file.
    virtual bool setUpCredentials(QWidget* parent, const std::filesystem::path& file) = 0;
};

class WidgetDialogs : public Dialogs {
public:
    void message(QWidget* parent, const QString& title, const QString& text, QMessageBox::Icon icon,
                 const QString& details) override;
    QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton defaultButton) override;
    QString saveFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter,
                         const QString& defaultSuffix) override;
    QString openFileName(QWidget* parent, const QString& caption, const QString& start, const QString& filter) override;
    bool confirmExit(QWidget* parent, const QString& runNote) override;
    bool openUrl(const QUrl& url) override;
    bool offerCredentialsSetup(QWidget* parent, const QString& title, const QString& text,
                               const QString& reason) override;
    bool setUpCredentials(QWidget* parent, const std::filesystem::path& file) override;
};

// Before a save that would replace an existing file: asks
// "文件已存在，是否覆盖？" (default "否"). True when nothing is at `file` or
// the answer is "是".
bool allowReplacing(Dialogs& dialogs, QWidget* parent, const QString& file);
QString replaceQuestionTitle();
QString replaceQuestion(const QString& file);

}  // namespace kestrelo::gui
