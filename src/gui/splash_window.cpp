/*
 * Lays out a frameless, fixed-size start window and passes status text and progress straight to
 * its label and bar, which hold the state; a change is painted when events are next processed, so
 * code that blocks the UI thread must call processEvents to show it.
 */
#include "gui/splash_window.h"

#include <QLabel>
#include <QProgressBar>
#include <QSvgWidget>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

SplashWindow::SplashWindow(QWidget* parent) : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint)
{
    setObjectName(u"splashWindow"_s);
    setWindowTitle(u"Kestrelo"_s);
    // The height of 334 leaves 22 for the status line: 290 picture, two gaps of 4, the bar's 8 and
    // the bottom margin of 6.
    setFixedSize(460, 334);

    auto* picture = new QSvgWidget(u":/splash.svg"_s, this);
    picture->setFixedSize(460, 290);
    picture->setAccessibleName(u"Kestrelo"_s);
    status_ = new QLabel(this);
    status_->setObjectName(u"splashStatus"_s);
    status_->setAccessibleName(u"启动状态"_s);
    progress_ = new QProgressBar(this);
    progress_->setObjectName(u"splashProgress"_s);
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(8);
    progress_->setAccessibleName(u"启动进度"_s);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 6);
    layout->setSpacing(4);
    layout->addWidget(picture);
    auto* bottom = new QVBoxLayout;
    bottom->setContentsMargins(10, 0, 10, 0);
    bottom->setSpacing(4);
    bottom->addWidget(status_);
    bottom->addWidget(progress_);
    layout->addLayout(bottom);
}

void SplashWindow::setStatus(const QString& text) { status_->setText(text); }

// QProgressBar ignores a value outside 0 to 100 and keeps the last one.
void SplashWindow::setProgress(int value) { progress_->setValue(value); }

QString SplashWindow::status() const { return status_->text(); }

int SplashWindow::progress() const { return progress_->value(); }

}  // namespace kestrelo::gui
