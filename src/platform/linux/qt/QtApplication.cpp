#include "platform/linux/qt/QtApplication.hpp"

#include <xcb/xcb.h>

#include <QGuiApplication>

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
    application = std::make_unique<QGuiApplication>(qtArgc, qtArgv);
    // The host has no window yet; a window closing must never end the program's loop.
    QGuiApplication::setQuitOnLastWindowClosed(false);
}

QtApplication::~QtApplication() = default;

}  // namespace brivel
