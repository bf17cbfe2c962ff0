// What the window tests share: a scripted answerer for message boxes and
// file dialogs, and a temporary home folder.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/scratch_folder.h"
#include "gui/dialogs.h"

namespace kestrelo::test {

// One recorded box. ScriptedDialogs keeps questions in it too: a plain question gets the Question
// icon, the credentials offer gets the Warning icon and its reason in details.
struct ShownMessage {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QString details;
};

// Answers at once instead of opening a dialog. Calls are recorded, and scripted answers come from
// the front of queues the test fills beforehand. With its queue empty, a dialog behaves as if the
// user backed out: Cancel, false or an empty file name.
class ScriptedDialogs : public gui::Dialogs {
public:
    void message(QWidget*, const QString& title, const QString& text, QMessageBox::Icon icon,
                 const QString& details) override
    {
        messages.push_back({title, text, icon, details});
    }
    QMessageBox::StandardButton question(QWidget*, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons, QMessageBox::StandardButton) override
    {
        questions.push_back({title, text, QMessageBox::Question, {}});
        return takeFront(questionAnswers, QMessageBox::Cancel);
    }
    QString saveFileName(QWidget*, const QString&, const QString&, const QString& filter,
                         const QString& suffix) override
    {
        // Filter and suffix share one entry, so a filter F with the suffix txt is recorded as
        // F|txt. openFileName records the filter alone.
        fileFilters.push_back(filter + u'|' + suffix);
        return takeFront(fileAnswers, QString());
    }
    QString openFileName(QWidget*, const QString&, const QString&, const QString& filter) override
    {
        fileFilters.push_back(filter);
        return takeFront(fileAnswers, QString());
    }
    bool confirmExit(QWidget*, const QString& runNote) override
    {
        ++exitQuestions;
        exitNotes.push_back(runNote);
        return takeFront(exitAnswers, false);
    }
    bool openUrl(const QUrl& url) override
    {
        // The address is recorded and reported as opened; no browser starts.
        opened.push_back(url);
        return true;
    }
    bool offerCredentialsSetup(QWidget*, const QString& title, const QString& text, const QString& reason) override
    {
        questions.push_back({title, text, QMessageBox::Warning, reason});
        return takeFront(setupAnswers, false);
    }
    bool setUpCredentials(QWidget* parent, const std::filesystem::path& file) override
    {
        ++credentialDialogs;
        // Calling an empty std::function throws, so with no handler set the result is false.
        return credentialsSetup ? credentialsSetup(parent, file) : false;
    }

    std::vector<ShownMessage> messages;
    std::vector<ShownMessage> questions;
    std::vector<QString> fileFilters;
    std::vector<QUrl> opened;
    int exitQuestions = 0;
    std::vector<QString> exitNotes;
    std::deque<QMessageBox::StandardButton> questionAnswers;
    // saveFileName and openFileName both draw from this queue, so answers must be queued in the
    // order the calls will come.
    std::deque<QString> fileAnswers;
    std::deque<bool> exitAnswers;
    // offerCredentialsSetup: true for "设置预定信息…" (false when none left).
    std::deque<bool> setupAnswers;
    // Stands in for the modal dialog "设置预定信息".
    std::function<bool(QWidget*, const std::filesystem::path&)> credentialsSetup;
    int credentialDialogs = 0;

private:
    // Each answer is used once: with Yes and No queued, a third question gets the fallback. Both
    // arguments must agree on T, so the fallback has the exact type of the queue's elements.
    template <typename T>
    static T takeFront(std::deque<T>& answers, T otherwise)
    {
        if (answers.empty()) {
            return otherwise;
        }
        T answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// A home folder of the test's own (a scratch folder with options/ in it),
// removed at the end.
class TempHome {
public:
    // The scratch folder is named with gui- in front, and options/ exists once the constructor
    // returns, so both writers can be used straight away.
    explicit TempHome(const std::string& name);
    const std::filesystem::path& path() const { return folder_.path(); }
    // options/credentials with the given text and mode.
    void writeCredentials(const std::string& text, unsigned mode = 0600) const;
    void writeSettings(const std::string& text) const;

private:
    ScratchFolder folder_;
};

}  // namespace kestrelo::test
