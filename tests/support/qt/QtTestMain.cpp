// Tests whose main queue is Qt's GUI thread: the event loop runs on the main thread, as in the
// host program, and the tests on a thread of their own, waiting for what the loop does.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "platform/linux/qt/QtApplication.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::signal(SIGPIPE, SIG_IGN);  // a helper program that quits early must not end the tests
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // Without the test session bus Qt would start a bus of its own that outlives the test.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    brivel::QtApplication qt;
    int result = 1;
    std::thread tests([&result] {
        result = RUN_ALL_TESTS();
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    qt.application->exec();
    tests.join();
    return result;
}
