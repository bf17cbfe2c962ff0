// The window shown while the program starts: a picture, a status line and
// a progress bar from 0 to 100.
#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;

namespace kestrelo::gui {

class SplashWindow : public QWidget {
    Q_OBJECT
public:
    explicit SplashWindow(QWidget* parent = nullptr);

    void setStatus(const QString& text);
    void setProgress(int value);
    QString status() const;
    int progress() const;

private:
    QLabel* status_;
    QProgressBar* progress_;
};

}  // namespace kestrelo::gui
