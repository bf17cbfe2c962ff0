/*
 * Paints the strip from two stored values, the picture and its text. A call to show replaces both,
 * loads the matching SVG into the one renderer and asks for a repaint; paintEvent then draws the
 * picture first and the text over it.
 */
#include "gui/mode_banner.h"

#include <QPainter>
#include <QSvgRenderer>

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

namespace {

QString pictureFile(BannerPicture picture)
{
    // There is no default branch, so a compiler can warn when a new picture is not handled.
    // Whatever leaves the switch gets the start picture.
    switch (picture) {
    case BannerPicture::SingleItem: return u":/banners/single.svg"_s;
    case BannerPicture::Category: return u":/banners/category.svg"_s;
    case BannerPicture::Shop: return u":/banners/shop.svg"_s;
    case BannerPicture::Configuration: return u":/banners/config.svg"_s;
    case BannerPicture::Help: return u":/banners/help.svg"_s;
    case BannerPicture::Start:
    case BannerPicture::Unchanged: break;
    }
    return u":/banners/start.svg"_s;
}

}  // namespace

// picture_ is declared before renderer_ and so already holds Start when the first file is chosen
// here.
ModeBanner::ModeBanner(QWidget* parent) : QWidget(parent), renderer_(new QSvgRenderer(pictureFile(picture_), this))
{
    setObjectName(u"modeBanner"_s);
    setAccessibleName(u"模式说明"_s);
    setFixedHeight(kHeight);
    renderer_->setAspectRatioMode(Qt::IgnoreAspectRatio);
}

// This two-argument show hides QWidget::show() for callers that hold a ModeBanner.
void ModeBanner::show(BannerPicture picture, const QString& text)
{
    if (picture == BannerPicture::Unchanged) {
        return;
    }
    picture_ = picture;
    text_ = text;
    renderer_->load(pictureFile(picture));
    // The mode belongs to the loaded document, so it is set again after each load.
    renderer_->setAspectRatioMode(Qt::IgnoreAspectRatio);
    setAccessibleDescription(text);
    update();
}

QSize ModeBanner::sizeHint() const { return QSize(703, kHeight); }

void ModeBanner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (renderer_->elementExists(u"background"_s) && renderer_->elementExists(u"emblem"_s)) {
        // The background stretches with the window; the emblem keeps its
        // shape, scaled with the strip's height.
        renderer_->render(&painter, u"background"_s, QRectF(rect()));
        const QRectF box = renderer_->viewBoxF();
        const QRectF emblem = renderer_->boundsOnElement(u"emblem"_s);
        // With a view box 76 high and a strip of 38 the scale is 0.5: an emblem at x 20, 40 wide,
        // is drawn at x 10, 20 wide.
        const qreal scale = height() / box.height();
        renderer_->render(
            &painter, u"emblem"_s,
            QRectF(emblem.x() * scale, emblem.y() * scale, emblem.width() * scale, emblem.height() * scale));
    } else {
        renderer_->render(&painter, QRectF(rect()));
    }
    QFont font = painter.font();
    font.setPixelSize(13);
    painter.setFont(font);
    painter.setPen(QColor(0x1a, 0x2b, 0x45));
    // At a width of 703 the text gets 703 - 48 - 8 = 647 pixels; a longer line ends in an
    // ellipsis.
    const QRect textRect = rect().adjusted(48, 0, -8, 0);
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     painter.fontMetrics().elidedText(text_, Qt::ElideRight, textRect.width()));
}

}  // namespace kestrelo::gui
