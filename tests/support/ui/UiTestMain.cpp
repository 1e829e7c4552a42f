// Tests of the views and their models: the tests run on the GUI thread itself, between turns of
// Qt's event loop (QTest's key and mouse events need that thread), on the test X server when
// DISPLAY reaches one and on the offscreen platform otherwise.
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
    // Without the test session bus Qt would start a bus of its own that outlives the test.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    // The software scene graph draws the same pixels on every machine, with or without a GPU.
    setenv("QT_QUICK_BACKEND", "software", 0);
    brivel::QtApplication qt;
    brivel::ui::BrivelFont::registerFonts();
    return RUN_ALL_TESTS();
}
