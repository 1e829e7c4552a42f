#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace brivel::test {

// Turns Qt's event loop until `done` holds or `seconds` pass; returns whether it holds. For
// waits on real components (servers, the X server); virtual time is the ManualQueue's business.
template <class Predicate>
bool processEventsUntil(Predicate done, double seconds = 20) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > seconds * 1000) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace brivel::test
