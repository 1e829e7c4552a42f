#pragma once

#include <functional>
#include <memory>
#include <string>

#include "account/AccountStore.hpp"
#include "base/Queue.hpp"
#include "host/HostController.hpp"
#include "platform/Appearance.hpp"
#include "platform/TrayColors.hpp"

namespace brivel::ui {

// What the views' models read and act on. The application sets it once, before the first view is
// made; tests set their own. Main queue only.
struct UiContext {
    QueuePtr mainQueue;
    HostControllerPtr host;
    AccountStorePtr account;
    AppearancePtr appearance;
    // The system tray's colours; none where the desktop has no way to tell them.
    TrayColorsPtr trayColors;
    // Shows, raises and focuses the one main window (the tray's "Open Mirrova").
    std::function<void()> openMainWindow;
    // Ends the program without tearing anything down (the tray's "Quit").
    std::function<void()> quit;
    // Opens a web address in the user's browser.
    std::function<void(const std::string& url)> openUrl;
};

void setUiContext(std::shared_ptr<UiContext> context);
// The context set last; a view made before one was set is a programming error.
const UiContext& uiContext();

// The program's Quit, wherever the user asks for it (the tray's menu, Ctrl+Q in the window).
void quitProgram();

}  // namespace brivel::ui
