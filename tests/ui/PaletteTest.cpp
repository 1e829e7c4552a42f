/*
 * Checks that the Palette colours bound in QML follow the appearance given through UiContext. A
 * FakeAppearance is put in a context, the context is installed, and then a component binding eight
 * Palette colours and onAccent is created. Switching the fake to dark must change every bound
 * colour on the same object, while onAccent stays white.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QQmlComponent>
#include <QQmlEngine>

#include <memory>

#include "support/ui/FakeAppearance.hpp"
#include "ui/UiContext.hpp"

namespace brivel::ui {
namespace {

// A bound view re-reads every colour when the desktop switches between light and dark; onAccent
// is the one colour both looks share.
TEST(PaletteTest, AppearanceSwitchRecoloursBoundViewsButNotOnAccent) {
    auto appearance = std::make_shared<test::FakeAppearance>(false);
    auto context = std::make_shared<UiContext>();
    context->appearance = appearance;
    // The context is installed before the component is created, so its bindings see this
    // appearance.
    setUiContext(context);
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
        import Brivel.Ui
        import QtQuick
        QtObject {
            property var colours: [Palette.background, Palette.surface, Palette.border, Palette.text,
                                   Palette.secondary, Palette.accent, Palette.live, Palette.idle]
            property color onAccent: Palette.onAccent
        })",
                      QUrl());
    // create returns null on a QML error, and the assertion prints the component's errors.
    std::unique_ptr<QObject> view(component.create());
    ASSERT_TRUE(view) << component.errorString().toStdString();
    const auto light = view->property("colours").toList();
    // Indices follow the list in the QML: 0 is background and 5 is accent.
    EXPECT_EQ(light[0].value<QColor>(), QColor(0xF6, 0xF5, 0xF2));
    EXPECT_EQ(light[5].value<QColor>(), QColor(0xD2, 0x3F, 0x1A));

    appearance->setDark(true);
    // The property is read again from the same object; nothing is recreated.
    const auto dark = view->property("colours").toList();
    ASSERT_EQ(dark.size(), light.size());
    // Every index must change, not only the two whose values are checked.
    for (int i = 0; i < dark.size(); ++i) EXPECT_NE(dark[i].value<QColor>(), light[i].value<QColor>()) << "colour " << i;
    EXPECT_EQ(dark[0].value<QColor>(), QColor(0x11, 0x11, 0x11));
    EXPECT_EQ(view->property("onAccent").value<QColor>(), QColor(Qt::white));
}

}  // namespace
}  // namespace brivel::ui
