/*
 * An event filter that turns Enter or Return on a push button outside a dialog into a click and
 * passes other events on.
 */
#include "gui/enter_presses_buttons.h"

#include <QDialog>
#include <QKeyEvent>
#include <QPushButton>

namespace kestrelo::gui {

bool EnterPressesButtons::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress) {
        return QObject::eventFilter(watched, event);
    }
    auto* button = qobject_cast<QPushButton*>(watched);
    const auto* key = static_cast<QKeyEvent*>(event);
    // The keypad's Enter carries KeypadModifier, so that one is masked out; Ctrl+Enter still
    // passes through.
    if (!button || (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        (key->modifiers() & ~Qt::KeyboardModifiers(Qt::KeypadModifier)) != Qt::NoModifier ||
        qobject_cast<QDialog*>(button->window())) {
        return QObject::eventFilter(watched, event);
    }
    if (button->isEnabled() && button->hasFocus()) {
        button->animateClick();
    }
    return true;
}

}  // namespace kestrelo::gui
