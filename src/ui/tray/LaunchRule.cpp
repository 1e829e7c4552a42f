/*
 * Opens the window at launch unless a tray exists and sign-in and both permissions are present.
 */
#include "ui/tray/LaunchRule.hpp"

namespace brivel::ui {

bool windowOpensAtLaunch(const LaunchState& state) {
    if (!state.trayAvailable) return true;
    return !(state.signedIn && state.screenAccess && state.inputAccess);
}

}  // namespace brivel::ui
