/*
 * Turns the gathered graphics facts into a scene-graph choice. For the software and OpenGL choices
 * it also tells Qt Quick which graphics API to use. It returns one sentence for the log.
 */
#include "ui/window/SceneGraph.hpp"

#include <QQuickWindow>
#include <QSGRendererInterface>

namespace brivel::ui {

SceneGraph chooseSceneGraph(const GraphicsFacts& facts) {
    // A non-empty configured value wins even on a machine with a GPU, and no graphics API is set
    // for it.
    if (!facts.configured.empty()) return SceneGraph::asConfigured;
    // Either flag is enough on its own: forcedSoftwareGL true with directRendering true still
    // gives software.
    if (facts.forcedSoftwareGL || !facts.directRendering) return SceneGraph::software;
    return SceneGraph::openGL;
}

std::string applySceneGraph(const GraphicsFacts& facts) {
    switch (chooseSceneGraph(facts)) {
        case SceneGraph::asConfigured:
            return "Windows draw with the configured scene graph (" + facts.configured + ")";
        case SceneGraph::software:
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
            return "Windows draw with the software scene graph (no GPU that renders directly)";
        case SceneGraph::openGL:
            QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
            return "Windows draw with OpenGL on the GPU";
    }
    return {};
}

}  // namespace brivel::ui
