// Renders every registered scene in the light and the dark appearance into the folder given as the
// first argument (NAME-light.png, NAME-dark.png) and prints their paths; a second argument keeps
// only the scenes whose names contain it.
#include <QDir>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/linux/qt/QtApplication.hpp"
#include "support/ui/Screenshots.hpp"
#include "ui/theme/BrivelFont.hpp"

Q_IMPORT_QML_PLUGIN(Brivel_UiPlugin)

namespace brivel::test {
std::vector<ScreenshotScene>& screenshotScenes() {
    static std::vector<ScreenshotScene> scenes;
    return scenes;
}
}  // namespace brivel::test

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: ui_screenshots FOLDER [FILTER]\n", stderr);
        return 2;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    setenv("QT_QUICK_BACKEND", "software", 0);
    brivel::QtApplication qt;
    brivel::ui::BrivelFont::registerFonts();
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    const std::string filter = argc > 2 ? argv[2] : "";
    int failures = 0;
    for (const auto& scene : brivel::test::screenshotScenes()) {
        if (!filter.empty() && scene.name.find(filter) == std::string::npos) continue;
        for (const bool dark : {false, true}) {
            const QString path = folder + "/" + QString::fromStdString(scene.name) + (dark ? "-dark.png" : "-light.png");
            try {
                brivel::test::UiTestHost host;
                host.appearance->setDark(dark);
                if (!scene.render(host).save(path)) throw std::runtime_error("cannot write the file");
                std::printf("%s\n", qPrintable(path));
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s: %s\n", qPrintable(path), error.what());
                ++failures;
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
