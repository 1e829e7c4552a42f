#pragma once

namespace brivel::ui {

// What decides, once at launch, whether the main window opens by itself.
struct LaunchChecks {
    bool signedIn = false;      // the account store's, as it is read from the keychain
    bool screenAccess = false;  // asked of the platform, not the host controller's published flag
    bool inputAccess = false;
    bool trayAvailable = false;  // with no tray icon the window is the only way in
};

// The window stays closed only when there is nothing to ask of the user and a tray icon leads to
// it; otherwise it opens.
constexpr bool opensMainWindowAtLaunch(const LaunchChecks& checks) {
    return !checks.trayAvailable || !checks.signedIn || !checks.screenAccess || !checks.inputAccess;
}

}  // namespace brivel::ui
