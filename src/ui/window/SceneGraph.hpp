#pragma once

#include <string>

namespace brivel::ui {

// How Qt Quick draws the program's windows. The software renderer starts faster and takes about a
// third of the memory of OpenGL on Mesa's llvmpipe, which is what OpenGL is on a machine without a
// GPU (or on an X server that lets no client render directly, such as Xvfb); OpenGL is worth it
// only when it runs on a GPU.
enum class SceneGraph { software, openGL, asConfigured };

struct GraphicsFacts {
    std::string configured;    // QT_QUICK_BACKEND as the user set it, empty when unset
    bool forcedSoftwareGL = false;  // LIBGL_ALWAYS_SOFTWARE: Mesa would draw on the CPU anyway
    bool directRendering = false;   // a GPU render node, on an X server that offers DRI
};

// A backend the user chose is theirs; otherwise software unless a GPU can draw.
SceneGraph chooseSceneGraph(const GraphicsFacts& facts);

// Applies the choice before the first window exists; returns a sentence for the log.
std::string applySceneGraph(const GraphicsFacts& facts);

}  // namespace brivel::ui
