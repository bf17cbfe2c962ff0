// Enter and Return press the focused push button anywhere in the window, as
// Space does (in dialogs Qt already does so for their buttons).
#pragma once

#include <QObject>

namespace kestrelo::gui {

class EnterPressesButtons : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace kestrelo::gui
