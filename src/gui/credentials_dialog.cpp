/*
 * Collects pairs of key and secret in memory and writes them to one file on saving. Typed pairs
 * enter through addTyped and pasted ones through addLines; both check each pair with
 * credentialProblem and end in append, which grows credentials_ and the list box together. A row
 * number in the list is therefore also an index into credentials_, and removeSelected relies on
 * that. saveCredentials first takes in what is left in the boxes, then writes the file and
 * accepts; on a failure the reason goes to showProblem and the dialog stays open.
 */
#include "gui/credentials_dialog.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "config/credential_ring.h"
#include "gui/gbk_text.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

CredentialsDialog::CredentialsDialog(std::filesystem::path file, QWidget* parent)
    : QDialog(parent), file_(std::move(file))
{
    setObjectName(u"credentialsDialog"_s);
    setWindowTitle(u"设置预定信息"_s);
    setAccessibleName(u"设置预定信息"_s);

    auto* intro = new QLabel(
        u"预定信息是访问宝贝详情服务的密钥，每条由“密钥名”和“密钥”组成。"
        u"可以逐条填写后按“添加”，也可以复制“密钥名 密钥”格式的多行文字后按“从剪贴板粘贴”。"_s,
        this);
    intro->setWordWrap(true);

    key_ = new QLineEdit(this);
    key_->setAccessibleName(u"密钥名"_s);
    secret_ = new QLineEdit(this);
    secret_->setAccessibleName(u"密钥"_s);
    secret_->setEchoMode(QLineEdit::Password);
    showSecret_ = new QCheckBox(u"显示密钥(&V)"_s, this);
    connect(showSecret_, &QCheckBox::toggled, this,
            [this](bool on) { secret_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    auto* secretRow = new QHBoxLayout;
    secretRow->addWidget(secret_, 1);
    secretRow->addWidget(showSecret_);
    auto* form = new QFormLayout;
    form->addRow(u"密钥名(&K)："_s, key_);
    // This form row holds a layout, not a single widget, so the label gets no buddy by itself;
    // without setBuddy, Alt+S would not lead to the secret box.
    auto* secretLabel = new QLabel(u"密钥(&S)："_s, this);
    secretLabel->setBuddy(secret_);
    form->addRow(secretLabel, secretRow);

    add_ = new QPushButton(u"添加(&A)"_s, this);
    paste_ = new QPushButton(u"从剪贴板粘贴(&P)"_s, this);
    auto* entryButtons = new QHBoxLayout;
    entryButtons->addWidget(add_);
    entryButtons->addWidget(paste_);
    entryButtons->addStretch(1);

    auto* listLabel = new QLabel(u"要保存的预定信息（密钥不显示）："_s, this);
    list_ = new QListWidget(this);
    list_->setAccessibleName(u"要保存的预定信息"_s);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    listLabel->setBuddy(list_);
    remove_ = new QPushButton(u"删除所选(&D)"_s, this);
    remove_->setEnabled(false);
    connect(list_, &QListWidget::itemSelectionChanged, this,
            [this] { remove_->setEnabled(!list_->selectedItems().isEmpty()); });

    problem_ = new QLabel(this);
    problem_->setObjectName(u"problem"_s);
    problem_->setWordWrap(true);
    problem_->hide();
    auto* where = new QLabel(u"保存为 "_s + fromPath(file_) + u"，只有你自己能读写（权限 600）。"_s, this);
    where->setObjectName(u"note"_s);
    where->setWordWrap(true);
    where->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* buttons = new QDialogButtonBox(this);
    save_ = buttons->addButton(u"保存并继续"_s, QDialogButtonBox::AcceptRole);
    cancel_ = buttons->addButton(u"取消"_s, QDialogButtonBox::RejectRole);
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, &CredentialsDialog::saveCredentials);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(add_, &QPushButton::clicked, this, &CredentialsDialog::addTyped);
    // The clipboard is read at the click, not earlier. The result of addLines can be dropped here
    // because it shows its own reason on failure.
    connect(paste_, &QPushButton::clicked, this, [this] { addLines(QGuiApplication::clipboard()->text()); });
    connect(remove_, &QPushButton::clicked, this, &CredentialsDialog::removeSelected);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(form);
    layout->addLayout(entryButtons);
    layout->addWidget(listLabel);
    layout->addWidget(list_, 1);
    layout->addWidget(remove_, 0, Qt::AlignLeft);
    layout->addWidget(problem_);
    layout->addWidget(where);
    layout->addWidget(buttons);
    // Each widget is linked to the one before it, so the loop starts at 1: nine widgets give eight
    // links. A new input belongs in this array at its place in the tab order.
    QWidget* const order[] = {key_, secret_, showSecret_, add_, paste_, list_, remove_, save_, cancel_};
    for (std::size_t i = 1; i < std::size(order); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }
    resize(520, 420);
}

void CredentialsDialog::showProblem(const QString& text)
{
    // An empty text hides the label, which is how a successful step clears an earlier complaint.
    problem_->setText(text);
    problem_->setAccessibleName(text);
    problem_->setVisible(!text.isEmpty());
}

void CredentialsDialog::append(const ApiCredential& credential)
{
    // The caller has already checked the credential. Both containers grow at the end, which keeps
    // row and index equal; sorting the list box would break that. Duplicates are not looked for
    // here, so adding the same key twice gives two rows.
    credentials_.push_back(credential);
    auto* item = new QListWidgetItem(fromGbk(credential.key) + u"    （密钥已填写）"_s, list_);
    item->setData(Qt::AccessibleTextRole, QString(u"密钥名 "_s + fromGbk(credential.key)));
}

bool CredentialsDialog::addTyped()
{
    ApiCredential credential{toGbk(key_->text().trimmed()), toGbk(secret_->text().trimmed())};
    const std::string problem = credentialProblem(credential);
    if (!problem.empty()) {
        // The focus goes to the box to correct: with key "abc" and no secret that is the secret
        // box, in the other cases the key box.
        showProblem(fromGbk(problem) + u"。"_s);
        (credential.key.empty() || credential.secret.empty() ? (credential.key.empty() ? key_ : secret_) : key_)
            ->setFocus(Qt::OtherFocusReason);
        return false;
    }
    append(credential);
    // The boxes are emptied only after success, so refused input stays there to be corrected. It
    // also keeps a repeated save from adding the same pair again after the file could not be
    // written.
    key_->clear();
    secret_->clear();
    showProblem({});
    key_->setFocus(Qt::OtherFocusReason);
    return true;
}

bool CredentialsDialog::addLines(const QString& text)
{
    // Pairs gather here first and reach the list only when the whole text has passed, so a bad
    // last line leaves the list as it was.
    std::vector<ApiCredential> found;
    const QStringList lines = text.split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        // Trimming also takes off the carriage return that text with CRLF line ends leaves before
        // each split.
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) {
            continue;
        }
        const QStringList fields = line.split(QRegularExpression(u"\\s+"_s), Qt::SkipEmptyParts);
        // "k1   s1" gives two fields and so a full pair. "k1" alone gets an empty secret and is
        // left to credentialProblem, while three or more fields are refused with a message of
        // their own.
        ApiCredential credential{toGbk(fields.value(0)), fields.size() == 2 ? toGbk(fields[1]) : std::string()};
        const std::string problem =
            fields.size() > 2 ? std::string("一行只能有密钥名和密钥两项") : credentialProblem(credential);
        if (!problem.empty()) {
            // The number shown counts from 1 and includes skipped lines: after a comment on the
            // first line, a bad second line has i = 1 and is reported as 2.
            showProblem(
                u"剪贴板第 %1 行不是“密钥名 密钥”：%2。没有添加任何预定信息。"_s.arg(i + 1).arg(fromGbk(problem)));
            return false;
        }
        found.push_back(std::move(credential));
    }
    // Empty text, or text of nothing but blank and "#" lines, ends up here and counts as a
    // failure.
    if (found.empty()) {
        showProblem(u"剪贴板中没有“密钥名 密钥”格式的文字。"_s);
        return false;
    }
    for (const ApiCredential& credential : found) {
        append(credential);
    }
    showProblem({});
    return true;
}

void CredentialsDialog::removeSelected()
{
    // Goes from the bottom up because removing a row shifts the later ones. With rows 1 and 3
    // selected, 3 goes first and 1 keeps its number; from the top, row 3 would have become 2 in
    // the meantime. takeItem hands the item over to the caller, hence the delete.
    for (int row = list_->count() - 1; row >= 0; --row) {
        if (list_->item(row)->isSelected()) {
            delete list_->takeItem(row);
            credentials_.erase(credentials_.begin() + row);
        }
    }
}

bool CredentialsDialog::saveCredentials()
{
    // What is still in the boxes counts as well.
    if (!key_->text().trimmed().isEmpty() || !secret_->text().trimmed().isEmpty()) {
        // addTyped has already shown the reason, and a refused pair holds up the save until it is
        // corrected or both boxes are cleared.
        if (!addTyped()) {
            return false;
        }
    }
    if (credentials_.empty()) {
        showProblem(u"请至少填写一条预定信息。"_s);
        key_->setFocus(Qt::OtherFocusReason);
        return false;
    }
    // An empty string means success. Only then does accept() run, so a caller that sees Accepted
    // knows the file was written.
    const std::string problem = writeCredentialsFile(file_, credentials_);
    if (!problem.empty()) {
        showProblem(fromGbk(problem) + u"。"_s);
        return false;
    }
    accept();
    return true;
}

}  // namespace kestrelo::gui
