/*
 * Builds the modal question asked before the program ends. Its two buttons only close the dialog
 * as accepted or rejected; the caller of exec() acts on the result, and nothing is ended here.
 */
#include "gui/exit_confirmation.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

ExitConfirmation::ExitConfirmation(QWidget* parent, const QString& runNote) : QDialog(parent)
{
    setObjectName(u"exitConfirmation"_s);
    setWindowTitle(u"退出程序？"_s);
    setModal(true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* icon = new QLabel(this);
    // The picture is a bundled resource, so the resources must be registered before this window is
    // built.
    icon->setPixmap(QIcon(u":/icons/question.svg"_s).pixmap(48, 48));
    icon->setAccessibleName(u"提问"_s);
    auto* text = new QLabel(u"你是否确定退出程序！"_s, this);
    text->setObjectName(u"exitText"_s);
    runNote_ = new QLabel(runNote, this);
    runNote_->setObjectName(u"exitRunNote"_s);
    runNote_->setWordWrap(true);
    runNote_->setStyleSheet(u"color: #b3261e;"_s);
    // A hidden label takes no room in the layout, so without a note only the question shows.
    runNote_->setVisible(!runNote.isEmpty());

    confirm_ = new QPushButton(u"确 定"_s, this);
    // The caption has a space between its characters for looks; the accessible name leaves it out.
    confirm_->setAccessibleName(u"确定"_s);
    cancel_ = new QPushButton(u"取 消"_s, this);
    cancel_->setAccessibleName(u"取消"_s);
    // Enter cancels unless the user moves to the other button.
    cancel_->setDefault(true);
    connect(confirm_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->addWidget(runNote_);
    texts->addWidget(text);
    top->addLayout(texts, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(confirm_);
    buttons->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addSpacing(12);
    layout->addLayout(buttons);
}

}  // namespace kestrelo::gui
