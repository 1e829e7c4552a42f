#include <gtest/gtest.h>

#include "ui/window/SceneGraph.hpp"

namespace brivel::ui {
namespace {

// OpenGL only where a GPU draws; a backend the user set is left alone.
TEST(SceneGraphTest, SoftwareWithoutAGpu) {
    struct Case {
        GraphicsFacts facts;
        SceneGraph choice;
    };
    const Case cases[] = {
        {{"", false, false}, SceneGraph::software},
        {{"", false, true}, SceneGraph::openGL},
        {{"", true, true}, SceneGraph::software},
        {{"software", false, true}, SceneGraph::asConfigured},
        {{"opengl", false, false}, SceneGraph::asConfigured},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "'" << c.facts.configured << "' " << c.facts.forcedSoftwareGL << " "
                                        << c.facts.directRendering);
        EXPECT_EQ(chooseSceneGraph(c.facts), c.choice);
    }
}

}  // namespace
}  // namespace brivel::ui
