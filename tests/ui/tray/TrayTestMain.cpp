// The tray tests run on the GUI thread, as the other view tests do, but on the X server that has
// a tray; without one they skip.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>

#include <csignal>
#include <cstdlib>

#include "platform/linux/qt/QtApplication.hpp"
#include "ui/theme/BrivelFont.hpp"

Q_IMPORT_QML_PLUGIN(Brivel_UiPlugin)

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // xdotool, started by the tests, reaches the same server.
    if (const char* tray = std::getenv("BRIVEL_TEST_DISPLAY_TRAY")) setenv("DISPLAY", tray, 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    setenv("QT_QUICK_BACKEND", "software", 0);
    brivel::QtApplication qt;
    brivel::ui::BrivelFont::registerFonts();
    return RUN_ALL_TESTS();
}
