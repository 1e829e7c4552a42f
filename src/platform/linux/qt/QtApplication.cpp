#include "platform/linux/qt/QtApplication.hpp"

#include <xcb/xcb.h>

#include <QApplication>

#include <cstdlib>

namespace brivel {

namespace {

// Qt ends the process when the xcb platform cannot open its display: try it first.
bool displayReachable() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reachable;
}

// Qt keeps references to these for the application's lifetime; the program's own arguments
// are not Qt's to read.
int qtArgc = 1;
char qtProgram[] = "brivel-host";
char* qtArgv[] = {qtProgram, nullptr};

}  // namespace

QtApplication::QtApplication() {
    onDisplay = displayReachable();
    qputenv("QT_QPA_PLATFORM", onDisplay ? "xcb" : "offscreen");
    // A widgets application: the tray icon is a widgets class; the views are Qt Quick.
    application = std::make_unique<QApplication>(qtArgc, qtArgv);
    // Closing the main window hides it; only Quit or a signal ends the program's loop.
    QGuiApplication::setQuitOnLastWindowClosed(false);
}

QtApplication::~QtApplication() = default;

}  // namespace brivel
