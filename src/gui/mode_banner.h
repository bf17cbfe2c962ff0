// The 38-pixel strip under the title area: a picture per mode and one
// line of text over it.
#pragma once

#include <QString>
#include <QWidget>

#include "shell/title_commands.h"

class QSvgRenderer;

namespace kestrelo::gui {

class ModeBanner : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 38;

    explicit ModeBanner(QWidget* parent = nullptr);

    // Unchanged leaves picture and text as they are.
    void show(BannerPicture picture, const QString& text);
    BannerPicture picture() const { return picture_; }
    QString text() const { return text_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BannerPicture picture_ = BannerPicture::Start;
    QString text_;
    QSvgRenderer* renderer_;
};

}  // namespace kestrelo::gui
