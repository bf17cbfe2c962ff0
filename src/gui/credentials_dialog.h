// "设置预定信息": the credentials are typed or pasted here (the secret is
// not shown unless asked for) and written as options/credentials, readable
// by its owner only.
#pragma once

#include <QDialog>

#include <filesystem>
#include <vector>

#include "net/api_credential.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace kestrelo::gui {

class CredentialsDialog : public QDialog {
    Q_OBJECT
public:
    explicit CredentialsDialog(std::filesystem::path file, QWidget* parent = nullptr);

    // "添加": the key and secret boxes become one credential of the list.
    bool addTyped();
    // "从剪贴板粘贴": every "key secret" line of `text` joins the list;
    // blank lines and lines starting with "#" are skipped. False, with the
    // reason shown, when a line is not a credential (nothing is added then).
    bool addLines(const QString& text);
    // "删除所选".
    void removeSelected();
    // "保存并继续": writes the file and closes the dialog, or says why not.
    bool saveCredentials();

    const std::vector<ApiCredential>& credentials() const { return credentials_; }
    QLineEdit* keyBox() const { return key_; }
    QLineEdit* secretBox() const { return secret_; }
    QCheckBox* showSecretBox() const { return showSecret_; }
    QListWidget* list() const { return list_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* pasteButton() const { return paste_; }
    QPushButton* removeButton() const { return remove_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* problemLabel() const { return problem_; }

private:
    void showProblem(const QString& text);
    void append(const ApiCredential& credential);

    std::filesystem::path file_;
    std::vector<ApiCredential> credentials_;
    QLineEdit* key_;
    QLineEdit* secret_;
    QCheckBox* showSecret_;
    QPushButton* add_;
    QPushButton* paste_;
    QListWidget* list_;
    QPushButton* remove_;
    QLabel* problem_;
    QPushButton* save_;
    QPushButton* cancel_;
};

}  // namespace kestrelo::gui
