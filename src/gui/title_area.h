// The 64-pixel band across the top of the main window: seven painted
// buttons, each an icon with its caption under it. Hover and pressed looks,
// keyboard focus (Tab and the arrow keys move, Enter or Space presses) and
// one accessible push button per painted button.
#pragma once

#include <QIcon>
#include <QString>
#include <QWidget>

#include <vector>

namespace kestrelo::gui {

class TitleArea : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 64;

    explicit TitleArea(QWidget* parent = nullptr);

    int buttonCount() const { return static_cast<int>(buttons_.size()); }
    QString caption(int index) const { return buttons_[static_cast<std::size_t>(index)].caption; }
    // Button `index` (0-based) in widget coordinates.
    QRect buttonRect(int index) const;
    int buttonAt(const QPoint& point) const;
    int focusedButton() const { return focused_; }
    int hoveredButton() const { return hovered_; }

    // Presses button `index` (0-based), as a click does.
    void press(int index);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // Button number 1 to 7 was clicked.
    void commandSelected(int number);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    struct Button {
        QString caption;
        QIcon icon;
    };
    void setFocusedButton(int index);

    std::vector<Button> buttons_;
    int hovered_ = -1;
    int pressed_ = -1;
    int focused_ = 0;
};

// Makes accessibility tools see TitleArea's painted buttons. Called once
// before the first window is shown.
void installTitleAreaAccessibility();

}  // namespace kestrelo::gui
