#include "platform/linux/qt/QtApplication.hpp"

#include <glob.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace brivel {

namespace {

bool hasExtension(xcb_connection_t* connection, const char* name) {
    auto* reply = xcb_query_extension_reply(
        connection, xcb_query_extension(connection, std::uint16_t(std::strlen(name)), name), nullptr);
    const bool present = reply && reply->present;
    std::free(reply);
    return present;
}

bool gpuRenderNode() {
    glob_t nodes{};
    bool usable = false;
    if (glob("/dev/dri/renderD*", 0, nullptr, &nodes) == 0)
        for (std::size_t i = 0; i < nodes.gl_pathc && !usable; ++i) usable = access(nodes.gl_pathv[i], R_OK | W_OK) == 0;
    globfree(&nodes);
    return usable;
}

struct DisplayFacts {
    bool reachable = false;
    bool directRendering = false;
};

// Qt ends the process when the xcb platform cannot open its display: try it first.
DisplayFacts probeDisplay() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return {};
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    DisplayFacts facts;
    facts.reachable = xcb_connection_has_error(connection) == 0;
    if (facts.reachable)
        facts.directRendering =
            gpuRenderNode() && (hasExtension(connection, "DRI3") || hasExtension(connection, "DRI2"));
    xcb_disconnect(connection);
    return facts;
}

// Qt keeps references to these for the application's lifetime; the program's own arguments
// are not Qt's to read.
int qtArgc = 1;
char qtProgram[] = "brivel-host";
char* qtArgv[] = {qtProgram, nullptr};

}  // namespace

QtApplication::QtApplication() {
    const auto display = probeDisplay();
    onDisplay = display.reachable;
    directRendering = display.directRendering;
    qputenv("QT_QPA_PLATFORM", onDisplay ? "xcb" : "offscreen");
    // Qt's own event dispatcher rather than GLib's: libatspi attaches the connections it opens to
    // applications to GLib's default main context, which GLib's dispatcher would run on this
    // thread while another thread is inside libatspi. Nothing else of ours uses that context, so
    // those connections are read only by the accessibility calls themselves, on their thread.
    // Asked only while the application is made, so that programs started later (a browser
    // opened for a link) keep their own choice.
    const bool inherited = qEnvironmentVariableIsSet("QT_NO_GLIB");
    const QByteArray inheritedValue = qgetenv("QT_NO_GLIB");
    qputenv("QT_NO_GLIB", "1");
    // A widgets application: the tray icon is a widgets class; the views are Qt Quick.
    application = std::make_unique<QApplication>(qtArgc, qtArgv);
    if (inherited)
        qputenv("QT_NO_GLIB", inheritedValue);
    else
        qunsetenv("QT_NO_GLIB");
    // Closing the main window hides it; only Quit or a signal ends the program's loop.
    QGuiApplication::setQuitOnLastWindowClosed(false);
}

QtApplication::~QtApplication() = default;

}  // namespace brivel
