/*
 * Registers two Qt resource sets once, however often it is called.
 */
#include "gui/gui_resources.h"

#include <QtGlobal>

// Kept outside the namespace because Q_INIT_RESOURCE does not work inside one.
static void registerResources()
{
    Q_INIT_RESOURCE(kestrelo);
    Q_INIT_RESOURCE(style);
}

namespace kestrelo::gui {

void initGuiResources()
{
    static const bool done = (registerResources(), true);
    Q_UNUSED(done);
}

}  // namespace kestrelo::gui
