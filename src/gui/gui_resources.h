// Registers the window's bundled pictures, pages and style sheet. The
// library is static, so its resources are registered by hand, once, before
// the first window.
#pragma once

namespace kestrelo::gui {

void initGuiResources();

}  // namespace kestrelo::gui
