/*
 * Paints a row of command buttons in a single widget and does by hand what child widgets would
 * bring: hit testing, hover, press, keyboard focus and accessibility. buttonRect is the one source
 * of the geometry, used by painting, by buttonAt and by the accessible rectangles. Mouse and key
 * events change hovered_, pressed_ and focused_ and ask for a repaint; a click and a key press
 * both end in press(), which emits the command number. The accessible buttons keep only an index
 * and ask the TitleArea for the rest.
 */
#include "gui/title_area.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "gui/gbk_text.h"
#include "shell/title_commands.h"

using namespace Qt::StringLiterals;

namespace kestrelo::gui {

namespace {

constexpr int kButtonWidth = 76;
constexpr int kIconSize = 32;
constexpr int kLeftMargin = 8;

// Indexed in step with titleBarCommands(): the constructor pairs entry i here with caption i
// there, so a change of order must be made in both.
const char16_t* const kIcons[kTitleBarCommandCount] = {
    u":/icons/title/start.svg",  u":/icons/title/single.svg", u":/icons/title/category.svg", u":/icons/title/shop.svg",
    u":/icons/title/config.svg", u":/icons/title/help.svg",   u":/icons/title/exit.svg",
};

}  // namespace

TitleArea::TitleArea(QWidget* parent) : QWidget(parent)
{
    setObjectName(u"titleArea"_s);
    setFixedHeight(kHeight);
    // Without tracking, move events arrive only while a mouse button is held, and the hover look
    // would not follow the pointer.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    for (int i = 0; i < kTitleBarCommandCount; ++i) {
        const TitleBarCommand& command = titleBarCommands()[static_cast<std::size_t>(i)];
        buttons_.push_back({fromGbk(command.caption), QIcon(QString::fromUtf16(kIcons[i]))});
    }
    // Named last: naming may already build the accessible interface, which
    // needs the buttons.
    setAccessibleName(u"标题栏命令"_s);
}

QRect TitleArea::buttonRect(int index) const
{
    // Buttons start 76 apart but are 72 wide, which leaves gaps of 4 that belong to no button.
    // Button 1 starts at 8 + 76 = 84 and ends at 155; button 2 starts at 160. The index is not
    // checked.
    return QRect(kLeftMargin + index * kButtonWidth, 2, kButtonWidth - 4, kHeight - 4);
}

int TitleArea::buttonAt(const QPoint& point) const
{
    for (int i = 0; i < buttonCount(); ++i) {
        if (buttonRect(i).contains(point)) {
            return i;
        }
    }
    // -1 means a gap or a margin. hovered_ and pressed_ use the same value for no button, and
    // press() ignores it.
    return -1;
}

void TitleArea::press(int index)
{
    if (index >= 0 && index < buttonCount()) {
        emit commandSelected(index + 1);
    }
}

// With seven buttons the width is 8 * 2 + 7 * 76 = 548. minimumSizeHint returns the same, so a
// layout does not cut buttons off.
QSize TitleArea::sizeHint() const { return QSize(kLeftMargin * 2 + buttonCount() * kButtonWidth, kHeight); }

QSize TitleArea::minimumSizeHint() const { return sizeHint(); }

void TitleArea::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool active = isActiveWindow();
    QLinearGradient band(0, 0, 0, height());
    band.setColorAt(0, active ? QColor(0x1f, 0x4e, 0x8c) : QColor(0x4a, 0x5d, 0x78));
    band.setColorAt(1, active ? QColor(0x12, 0x33, 0x63) : QColor(0x3a, 0x48, 0x5c));
    painter.fillRect(rect(), band);

    QFont font = painter.font();
    font.setPixelSize(12);
    painter.setFont(font);
    for (int i = 0; i < buttonCount(); ++i) {
        const QRect r = buttonRect(i);
        // Looks pressed only while the pointer is on the button that took the press, in line with
        // mouseReleaseEvent, which ignores a release elsewhere.
        const bool down = i == pressed_ && i == hovered_;
        if (down || i == hovered_) {
            QPainterPath path;
            // Half a pixel inwards puts the thin outline on pixel centres, which keeps it sharp
            // under antialiasing.
            path.addRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
            painter.fillPath(path, down ? QColor(0, 0, 0, 70) : QColor(255, 255, 255, 45));
            painter.setPen(QColor(255, 255, 255, down ? 60 : 90));
            painter.drawPath(path);
        }
        const int shift = down ? 1 : 0;
        // Button 0, not pressed, covers x 8 to 79 and y 2 to 61. Its icon then takes x 27 to 58
        // and y 6 to 37, and the caption starts at y 39 with 22 pixels of height.
        const QRect iconRect(r.center().x() - kIconSize / 2 + shift, r.top() + 4 + shift, kIconSize, kIconSize);
        buttons_[static_cast<std::size_t>(i)].icon.paint(&painter, iconRect);
        painter.setPen(QColor(255, 255, 255));
        const QRect textRect(r.left() + shift, iconRect.bottom() + 2 + shift, r.width(),
                             r.bottom() - iconRect.bottom() - 2);
        painter.drawText(textRect, Qt::AlignHCenter | Qt::AlignTop, buttons_[static_cast<std::size_t>(i)].caption);
        if (hasFocus() && i == focused_) {
            QPen pen(QColor(255, 214, 102));
            pen.setWidth(2);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(r).adjusted(1, 1, -1, -1), 5, 5);
        }
    }
}

void TitleArea::mouseMoveEvent(QMouseEvent* event)
{
    const int over = buttonAt(event->position().toPoint());
    // Moves within the same button or gap change nothing, so they cost no repaint.
    if (over != hovered_) {
        hovered_ = over;
        setCursor(over >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
        if (over >= 0) {
            setToolTip(caption(over));
        }
        update();
    }
}

void TitleArea::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        pressed_ = buttonAt(event->position().toPoint());
        // A press can come without a move before it. The pressed look needs both fields to agree,
        // so the hover is set here too.
        hovered_ = pressed_;
        update();
    }
}

void TitleArea::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const int released = buttonAt(event->position().toPoint());
    // Copied and cleared before press() emits, so the band is already back in its normal state
    // whatever a connected slot does.
    const int pressed = pressed_;
    pressed_ = -1;
    update();
    // The first test matters when press and release both fall in a gap: both are -1 and equal, yet
    // no button was meant.
    if (pressed >= 0 && released == pressed) {
        press(pressed);
    }
}

void TitleArea::leaveEvent(QEvent*)
{
    hovered_ = -1;
    // A press does not outlast a leave: coming back and releasing on the same button then selects
    // nothing.
    pressed_ = -1;
    unsetCursor();
    update();
}

// Moves the focus ring and tells accessibility tools in one step, so the two stay together. The
// event names the button by its child index, which TitleAreaAccessible::child resolves. The index
// must be from 0 to buttonCount() - 1.
void TitleArea::setFocusedButton(int index)
{
    focused_ = index;
    update();
    if (QAccessible::isActive()) {
        QAccessibleEvent focus(this, QAccessible::Focus);
        focus.setChild(index);
        QAccessible::updateAccessibility(&focus);
    }
}

void TitleArea::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    // The arrows wrap round. Adding buttonCount() - 1 steps back without a negative remainder:
    // from button 0 of seven, (0 + 7 - 1) % 7 = 6.
    case Qt::Key_Left: setFocusedButton((focused_ + buttonCount() - 1) % buttonCount()); return;
    case Qt::Key_Right: setFocusedButton((focused_ + 1) % buttonCount()); return;
    case Qt::Key_Home: setFocusedButton(0); return;
    case Qt::Key_End: setFocusedButton(buttonCount() - 1); return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: press(focused_); return;
    default: QWidget::keyPressEvent(event);
    }
}

void TitleArea::focusInEvent(QFocusEvent* event)
{
    // Tab enters at the first button and Shift+Tab at the last, so that focusNextPrevChild can
    // walk the whole row either way. For other reasons, such as a click, the button focused last
    // is kept.
    if (event->reason() == Qt::TabFocusReason) {
        focused_ = 0;
    } else if (event->reason() == Qt::BacktabFocusReason) {
        focused_ = buttonCount() - 1;
    }
    // Needed even when focused_ has not changed, because accessibility tools must hear that the
    // focus is back on this button.
    setFocusedButton(focused_);
    QWidget::focusInEvent(event);
}

void TitleArea::focusOutEvent(QFocusEvent* event)
{
    update();
    QWidget::focusOutEvent(event);
}

bool TitleArea::focusNextPrevChild(bool next)
{
    // Tab walks the painted buttons before it leaves the band.
    if (hasFocus()) {
        if (next && focused_ < buttonCount() - 1) {
            setFocusedButton(focused_ + 1);
            return true;
        }
        if (!next && focused_ > 0) {
            setFocusedButton(focused_ - 1);
            return true;
        }
    }
    // Reached from the last button going forward, from the first going back, or without the focus;
    // the base class then looks for another widget.
    return QWidget::focusNextPrevChild(next);
}

// Accessibility: the band is a tool bar whose children are push buttons.

namespace {

// One painted button as accessibility tools see it. There is no QObject behind it, so object() is
// null and the parent is found through area_. Caption, place and state are read from the area at
// each call, so nothing here has to be kept up to date.
class TitleButtonAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    TitleButtonAccessible(TitleArea* area, int index) : area_(area), index_(index) {}

    bool isValid() const override { return area_ != nullptr; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return area_->window()->windowHandle(); }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(area_); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override
    {
        return t == QAccessible::Name ? area_->caption(index_) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        const QRect r = area_->buttonRect(index_);
        // Accessibility tools expect screen coordinates, while buttonRect gives widget ones.
        return QRect(area_->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.focusable = true;
        s.focused = area_->hasFocus() && area_->focusedButton() == index_;
        s.hotTracked = area_->hoveredButton() == index_;
        s.invisible = !area_->isVisible();
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
    void doAction(const QString& name) override
    {
        if (name == pressAction()) {
            // Ends in the same signal as a mouse click, so receivers need no separate path for
            // tools.
            area_->press(index_);
        } else if (name == setFocusAction()) {
            area_->setFocus(Qt::OtherFocusReason);
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    TitleArea* area_;
    int index_;
};

// The tool bar side of the band. Its children are made once from buttonCount(), so a button added
// to the area later would have no child here.
class TitleAreaAccessible : public QAccessibleWidget {
public:
    explicit TitleAreaAccessible(TitleArea* area) : QAccessibleWidget(area, QAccessible::ToolBar)
    {
        for (int i = 0; i < area->buttonCount(); ++i) {
            auto* child = new TitleButtonAccessible(area, i);
            // Registering hands the child to Qt's accessibility cache, which owns it from then on.
            // That is why the destructor goes through deleteAccessibleInterface and does not use
            // delete.
            QAccessible::registerAccessibleInterface(child);
            children_.push_back(child);
        }
    }
    ~TitleAreaAccessible() override
    {
        for (QAccessibleInterface* child : children_) {
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(child));
        }
    }

    int childCount() const override { return static_cast<int>(children_.size()); }
    QAccessibleInterface* child(int index) const override
    {
        // Null for an index outside the range; childAt relies on this when buttonAt returns -1 for
        // a gap.
        return index >= 0 && index < childCount() ? children_[static_cast<std::size_t>(index)] : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        for (int i = 0; i < childCount(); ++i) {
            if (children_[static_cast<std::size_t>(i)] == child) {
                return i;
            }
        }
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        auto* area = static_cast<TitleArea*>(widget());
        return child(area->buttonAt(area->mapFromGlobal(QPoint(x, y))));
    }
    QAccessibleInterface* focusChild() const override
    {
        auto* area = static_cast<TitleArea*>(widget());
        return area->hasFocus() ? child(area->focusedButton()) : nullptr;
    }

private:
    std::vector<QAccessibleInterface*> children_;
};

// Qt may offer objects of other classes to this factory. Null says that it has no interface for
// them and lets Qt look further.
QAccessibleInterface* titleAreaFactory(const QString&, QObject* object)
{
    if (auto* area = qobject_cast<TitleArea*>(object)) {
        return new TitleAreaAccessible(area);
    }
    return nullptr;
}

}  // namespace

void installTitleAreaAccessibility()
{
    // Further calls do nothing. The flag has no lock, so calls belong on one thread.
    static bool installed = false;
    if (!installed) {
        QAccessible::installFactory(titleAreaFactory);
        installed = true;
    }
}

}  // namespace kestrelo::gui
