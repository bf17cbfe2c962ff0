// The start-up sequence: splash, credentials, settings, save path, main
// window, tray.
#pragma once

#include <memory>

namespace kestrelo {
class Session;
}

namespace kestrelo::gui {

class Dialogs;
class MainWindow;
class SplashWindow;
class Tray;

struct StartupOptions {
    bool demo = false;
    int splashHoldMs = 300;  // how long the splash stays at 100
};

struct StartedWindow {
    std::unique_ptr<MainWindow> window;  // null: start-up failed, the program ends
    std::unique_ptr<Tray> tray;
};

// Runs the sequence with `splash` on screen and closes it at the end.
StartedWindow startUp(Session& session, Dialogs& dialogs, SplashWindow& splash, const StartupOptions& options);

}  // namespace kestrelo::gui
