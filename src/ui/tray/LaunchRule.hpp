#pragma once

namespace brivel::ui {

// What decides whether the main window opens when the program starts, read at that moment from
// the account store and the platform (not from the host controller's published copies).
struct LaunchState {
    bool signedIn = false;
    bool screenAccess = false;
    bool inputAccess = false;
    bool trayAvailable = false;
};

// A signed-in computer with both permissions starts with only its tray icon; anything missing
// opens the window, and so does a desktop without a tray, where the icon would be the only way in.
bool windowOpensAtLaunch(const LaunchState& state);

}  // namespace brivel::ui
