#pragma once

#include <memory>

class QGuiApplication;

namespace brivel {

// The process's Qt application, made on the thread that will run its event loop (the main
// thread): on the X server that DISPLAY names (the xcb platform), or, when there is none or it
// cannot be reached, on Qt's offscreen platform, which has no clipboard of the desktop's.
struct QtApplication {
    std::unique_ptr<QGuiApplication> application;
    bool onDisplay = false;  // xcb: the desktop's clipboard is there
    // A GPU render node, on an X server that lets clients render on it (DRI2 or DRI3): OpenGL
    // would run on the GPU rather than on the CPU.
    bool directRendering = false;

    QtApplication();
    ~QtApplication();
    QtApplication(const QtApplication&) = delete;
    QtApplication& operator=(const QtApplication&) = delete;
};

}  // namespace brivel
