#pragma once

#include <QImage>

#include <functional>
#include <string>
#include <vector>

#include "support/ui/UiTestHost.hpp"

namespace brivel::test {

// One picture of scripts/screenshots: `render` sets up the host's state and draws the view; it
// runs once in the light and once in the dark appearance (already set on host.appearance).
struct ScreenshotScene {
    std::string name;
    std::function<QImage(UiTestHost& host)> render;
};

std::vector<ScreenshotScene>& screenshotScenes();

struct RegisterScreenshot {
    RegisterScreenshot(std::string name, std::function<QImage(UiTestHost&)> render) {
        screenshotScenes().push_back({std::move(name), std::move(render)});
    }
};

}  // namespace brivel::test
