#include <gtest/gtest.h>

#include "ui/window/LaunchRule.hpp"
#include "ui/window/SceneGraph.hpp"

namespace brivel::ui {
namespace {

// The window stays closed at launch only for a signed-in computer with both permissions whose
// tray icon leads to it.
TEST(MainWindowLaunchTest, WindowOpensUnlessThereIsNothingToAskAndATray) {
    struct Case {
        LaunchChecks checks;
        bool opens;
    };
    const Case cases[] = {
        {{true, true, true, true}, false},
        {{false, true, true, true}, true},
        {{true, false, true, true}, true},
        {{true, true, false, true}, true},
        {{false, false, false, true}, true},
        {{true, true, true, false}, true},
        {{false, true, true, false}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "signed in " << c.checks.signedIn << ", screen " << c.checks.screenAccess
                                        << ", input " << c.checks.inputAccess << ", tray " << c.checks.trayAvailable);
        EXPECT_EQ(opensMainWindowAtLaunch(c.checks), c.opens);
    }
}

// OpenGL only where a GPU draws; a backend the user set is left alone.
TEST(MainWindowLaunchTest, SceneGraphIsSoftwareWithoutAGpu) {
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
