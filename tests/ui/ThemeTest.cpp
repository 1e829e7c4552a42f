// The theme and the shared components, drawn: pixel probes at solid points of known places (never
// text), and real mouse and key events through QTest.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/ui/FakeAppearance.hpp"
#include "support/ui/UiRender.hpp"
#include "support/ui/UiWaits.hpp"
#include "ui/UiContext.hpp"
#include "ui/theme/BrivelFont.hpp"
#include "ui/theme/Symbols.hpp"

namespace brivel::ui {
namespace {

using test::findInScene;
using test::grab;
using test::processEventsUntil;
using test::showQml;

const QColor lightBackground(0xF6, 0xF5, 0xF2);
const QColor lightSurface(0xFF, 0xFF, 0xFF);
const QColor lightBorder(0xE5, 0xE2, 0xDC);
const QColor lightAccent(0xD2, 0x3F, 0x1A);
const QColor lightLive(0x2E, 0x9E, 0x5B);
const QColor lightIdle(0xB9, 0xB5, 0xAE);

// The views' context with an appearance the test switches.
class ThemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_->appearance = appearance_;
        setUiContext(context_);
    }
    void TearDown() override { setUiContext(nullptr); }

    static QByteArray scene(const char* body) {
        return QByteArray("import Brivel.Ui\nimport QtQuick\nimport QtQuick.Layouts\nimport Brivel.Ui\n"
                          "Rectangle { color: Palette.background\n") +
               body + "\n}";
    }
    static QQuickItem* item(QQuickView& view, const char* name) {
        auto* found = qobject_cast<QQuickItem*>(findInScene(view, name));
        if (!found) throw std::runtime_error(std::string("no item ") + name);
        return found;
    }
    // The colour at a point of `child`, in its own coordinates.
    static QColor at(const QImage& image, QQuickItem* child, QPointF point) {
        return image.pixelColor(child->mapToScene(point).toPoint());
    }

    std::shared_ptr<test::FakeAppearance> appearance_ = std::make_shared<test::FakeAppearance>(false);
    std::shared_ptr<UiContext> context_ = std::make_shared<UiContext>();
};

// Every colour, drawn, in both looks; only onAccent stays white in the dark.
TEST_F(ThemeTest, PaletteColoursLightAndDark) {
    struct Colour {
        const char* name;
        QRgb light;
        QRgb dark;
    };
    const std::vector<Colour> colours = {
        {"background", 0xF6F5F2, 0x111111}, {"surface", 0xFFFFFF, 0x1C1C1E}, {"border", 0xE5E2DC, 0x2E2E31},
        {"text", 0x151515, 0xF2F2F2},       {"secondary", 0x66635E, 0x9C9A96}, {"accent", 0xD23F1A, 0xE04B24},
        {"onAccent", 0xFFFFFF, 0xFFFFFF},   {"live", 0x2E9E5B, 0x3CC16E},      {"idle", 0xB9B5AE, 0x5A5856},
    };
    QByteArray body;
    for (int i = 0; i < int(colours.size()); ++i)
        body += QByteArray("Rectangle { x: ") + QByteArray::number(i * 20) + "; width: 20; height: 20; color: Palette." +
                colours[i].name + " }\n";
    auto view = showQml(scene(body), QSize(180, 20));
    for (const bool dark : {false, true}) {
        appearance_->setDark(dark);
        const QImage image = grab(*view);
        for (int i = 0; i < int(colours.size()); ++i)
            EXPECT_EQ(image.pixelColor(i * 20 + 10, 10), QColor::fromRgb(dark ? colours[i].dark : colours[i].light))
                << colours[i].name << (dark ? " dark" : " light");
    }
}

// Heights by flags; the primary fill is the accent down to the last row and no further; the
// secondary kind is only outlined; a pressed button fades to 0.75 and comes back.
TEST_F(ThemeTest, ButtonSizesFillsAndPress) {
    auto view = showQml(scene(R"(
        property int clicks: 0
        BrivelButton { objectName: "plain"; x: 10; y: 10; width: 200; text: "Go" }
        BrivelButton { objectName: "tall"; x: 10; y: 70; width: 200; text: "Go"; tall: true }
        BrivelButton { objectName: "compact"; x: 10; y: 130; text: "Allow"; compact: true }
        BrivelButton { objectName: "compactTall"; x: 10; y: 170; text: "Allow"; compact: true; tall: true }
        BrivelButton { objectName: "secondary"; x: 10; y: 210; width: 200; text: "Go"; kind: "secondary"; onClicked: clicks++ }
        BrivelButton { objectName: "quiet"; x: 10; y: 270; width: 200; text: "Go"; kind: "quiet" }
    )"),
                        QSize(240, 330));
    const QImage image = grab(*view);
    struct Case {
        const char* name;
        qreal height;
    };
    for (const Case& c : std::vector<Case>{{"plain", 44}, {"tall", 50}, {"compact", 32}, {"compactTall", 32}}) {
        auto* button = item(*view, c.name);
        EXPECT_EQ(button->height(), c.height) << c.name;
        // Mid-left of the frame, and its last row under the label: accent; the row below: backdrop.
        EXPECT_EQ(at(image, button, {4, c.height / 2}), lightAccent) << c.name;
        EXPECT_EQ(at(image, button, {button->width() / 2, c.height - 1}), lightAccent) << c.name;
        EXPECT_EQ(at(image, button, {button->width() / 2, c.height}), lightBackground) << c.name;
    }
    // A compact button is as wide as its label and 14 on each side.
    auto* compact = item(*view, "compact");
    EXPECT_LT(compact->width(), 120);

    auto* secondary = item(*view, "secondary");
    EXPECT_EQ(at(image, secondary, {100, 0}), lightBorder);
    EXPECT_EQ(at(image, secondary, {100, 1}), lightBackground);
    EXPECT_EQ(at(image, secondary, {0, 22}), lightBorder);
    EXPECT_EQ(at(image, secondary, {20, 22}), lightBackground);
    auto* quiet = item(*view, "quiet");
    EXPECT_EQ(at(image, quiet, {100, 0}), lightBackground);
    EXPECT_EQ(at(image, quiet, {20, 22}), lightBackground);

    const QPoint middle = secondary->mapToScene({100, 22}).toPoint();
    QTest::mousePress(view.get(), Qt::LeftButton, {}, middle);
    EXPECT_TRUE(processEventsUntil([&] { return secondary->opacity() == 0.75; }));
    QTest::mouseRelease(view.get(), Qt::LeftButton, {}, middle);
    EXPECT_TRUE(processEventsUntil([&] { return secondary->opacity() == 1.0; }));
    EXPECT_EQ(view->rootObject()->property("clicks").toInt(), 1);
}

// The knob sits at the trailing end on the accent track when on, at the leading end on the idle
// track when off. A click asks for the other state and leaves isOn to its owner.
TEST_F(ThemeTest, SwitchKnobFollowsIsOn) {
    auto view = showQml(scene(R"(
        property bool on: false
        property var asked: []
        Switch { objectName: "switch"; x: 10; y: 10; isOn: parent.on; onToggled: (on) => parent.asked = parent.asked.concat([on]) }
    )"),
                        QSize(80, 50));
    auto* root = view->rootObject();
    auto* control = item(*view, "switch");
    auto* knob = item(*view, "switchKnob");
    const QPointF leading(12, 12), trailing(30, 12);

    QImage image = grab(*view);
    EXPECT_EQ(at(image, control, leading), QColor(Qt::white));
    EXPECT_EQ(at(image, control, trailing), lightIdle);

    QTest::mouseClick(view.get(), Qt::LeftButton, {}, control->mapToScene({21, 12}).toPoint());
    EXPECT_EQ(root->property("asked").toList(), QVariantList{true});
    EXPECT_FALSE(control->property("isOn").toBool());

    root->setProperty("on", true);
    ASSERT_TRUE(processEventsUntil([&] { return knob->x() == 20; }));
    image = grab(*view);
    EXPECT_EQ(at(image, control, trailing), QColor(Qt::white));
    ASSERT_TRUE(processEventsUntil([&] { return at(grab(*view), control, leading) == lightAccent; }));

    root->setProperty("on", false);
    ASSERT_TRUE(processEventsUntil([&] { return knob->x() == 2; }));
    EXPECT_EQ(at(grab(*view), control, leading), QColor(Qt::white));
}

// Rows show a steady idle dot when off, a steady live dot when on, a live dot with the pulse ring
// when pulsing, and no dot at all without a state. An inactive dot never shows the ring, even when
// asked to pulse.
TEST_F(ThemeTest, DotsAndRows) {
    auto view = showQml(scene(R"(
        Column {
            x: 20; y: 0; width: 300
            Row { objectName: "none"; width: 300; title: "Cable"; detail: "Ready" }
            Row { objectName: "off"; width: 300; dot: "off"; title: "Cable"; detail: "Ready" }
            Row { objectName: "on"; width: 300; dot: "on"; title: "Cable"; detail: "Ready" }
            Row { objectName: "pulsing"; width: 300; dot: "pulsing"; title: "Cable"; detail: "Ready" }
        }
        StatusDot { objectName: "inactivePulsing"; x: 340; y: 20; active: false; pulsing: true }
    )"),
                        QSize(400, 180));
    struct Case {
        const char* row;
        bool dot;
        QColor fill;
        bool ring;
    };
    const std::vector<Case> cases = {
        {"none", false, {}, false}, {"off", true, lightIdle, false}, {"on", true, lightLive, false}, {"pulsing", true, lightLive, true}};
    const QImage image = grab(*view);
    for (const auto& c : cases) {
        auto* row = item(*view, c.row);
        EXPECT_GE(row->height(), 40) << c.row;
        auto* dot = row->findChild<QQuickItem*>("rowDot");
        auto* title = row->findChild<QQuickItem*>("rowTitle");
        ASSERT_TRUE(dot && title);
        EXPECT_EQ(dot->isVisible(), c.dot) << c.row;
        EXPECT_EQ(title->mapToItem(row, {0, 0}).x(), c.dot ? 8 + 12 : 0) << c.row;
        if (c.dot) {
            EXPECT_EQ(at(image, dot, {4, 4}), c.fill) << c.row;
        }
        EXPECT_EQ(dot->findChild<QQuickItem*>("dotRing")->isVisible(), c.ring) << c.row;
    }

    auto* inactive = item(*view, "inactivePulsing");
    EXPECT_FALSE(inactive->findChild<QQuickItem*>("dotRing")->isVisible());
    // Over more than one pulse period, nothing but the idle dot is ever drawn there.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1600) {
        const QImage frame = grab(*view);
        EXPECT_EQ(at(frame, inactive, {4, 4}), lightIdle);
        for (const QPointF p : {QPointF(-3, 4), QPointF(11, 4), QPointF(4, -3), QPointF(4, 11), QPointF(-1, -1)})
            ASSERT_EQ(at(frame, inactive, p), lightBackground) << p.x() << "," << p.y();
    }
    // The pulsing row's ring does move meanwhile.
    auto* ring = item(*view, "pulsing")->findChild<QQuickItem*>("rowDot")->findChild<QQuickItem*>("dotRing");
    const qreal scale = ring->scale();
    EXPECT_TRUE(processEventsUntil([&] { return ring->scale() != scale; }));
}

// The ring steps in equal parts of its growth, at the times the 1.4 s ease-out (0, 0, 0.58, 1)
// reaches them: half grown at 479 ms, nearly all at the end, and no two steps closer together
// than a 30 Hz clock's.
TEST_F(ThemeTest, PulseStepsFollowTheEaseOut) {
    auto view = showQml(scene(R"(StatusDot { objectName: "dot"; x: 20; y: 20; active: true; pulsing: true })"),
                        QSize(60, 60));
    auto* dot = item(*view, "dot");
    const int steps = dot->property("ringSteps").toInt();
    const QVariantList times = dot->property("stepTimes").toList();
    ASSERT_EQ(times.size(), steps + 1);
    EXPECT_EQ(times.front().toInt(), 0);
    EXPECT_EQ(times.back().toInt(), 1400);
    ASSERT_EQ(steps % 2, 0);
    EXPECT_EQ(times[steps / 2].toInt(), 479);
    for (int step = 1; step <= steps; ++step)
        EXPECT_GE(times[step].toInt() - times[step - 1].toInt(), 33) << step;
    // The ring's size follows its step.
    auto* ring = dot->findChild<QQuickItem*>("dotRing");
    ASSERT_TRUE(processEventsUntil([&] { return ring->scale() > 1; }));
    const double grown = (ring->scale() - 1) / 1.4 * steps;
    EXPECT_NEAR(grown, std::round(grown), 1e-9);
}

// A long detail wraps onto a second line and stops there; the title keeps to one line.
TEST_F(ThemeTest, RowTextLines) {
    auto view = showQml(scene(R"(
        Row { objectName: "row"; width: 220; dot: "on"
              title: "A title far too long to fit on one line of this row"
              detail: "A detail far too long for one line, and for two lines as well, so that it has to be cut after the second one" }
    )"),
                        QSize(220, 100));
    auto* row = item(*view, "row");
    auto* title = row->findChild<QQuickItem*>("rowTitle");
    auto* detail = row->findChild<QQuickItem*>("rowDetail");
    EXPECT_EQ(title->property("lineCount").toInt(), 1);
    EXPECT_EQ(detail->property("lineCount").toInt(), 2);
    EXPECT_TRUE(detail->property("truncated").toBool());
}

// The card's surface inside a 1-px border; its content takes the inner width.
TEST_F(ThemeTest, CardFillBorderAndContentWidth) {
    auto view = showQml(scene(R"(
        Card { objectName: "card"; x: 10; y: 10; width: 200; padding: 16
               Item { objectName: "content"; height: 50 } }
    )"),
                        QSize(220, 120));
    auto* card = item(*view, "card");
    EXPECT_EQ(card->height(), 50 + 32);
    EXPECT_EQ(item(*view, "content")->width(), 200 - 32);
    const QImage image = grab(*view);
    EXPECT_EQ(at(image, card, {100, 0}), lightBorder);
    EXPECT_EQ(at(image, card, {100, 1}), lightSurface);
    EXPECT_EQ(at(image, card, {0, 41}), lightBorder);
    EXPECT_EQ(at(image, card, {1, 41}), lightSurface);
    EXPECT_EQ(at(image, card, {100, 41}), lightSurface);
    EXPECT_EQ(at(image, card, {100, 81}), lightBorder);
    EXPECT_EQ(at(image, card, {100, 82}), lightBackground);
}

// The field takes the focus by itself 0.2 s after it appears, and then shows its 2-px accent
// outline; Return submits once per press, a held key's repeats not at all.
TEST_F(ThemeTest, FieldFocusesItselfAndSubmitsOncePerReturn) {
    QElapsedTimer sinceCreated;
    sinceCreated.start();
    auto view = showQml(scene(R"(
        property int submits: 0
        MacField { objectName: "field"; x: 10; y: 10; width: 300; label: "Email"; prompt: "you@example.com"; onSubmit: parent.submits++ }
    )"),
                        QSize(320, 90));
    view->requestActivate();
    auto* input = item(*view, "fieldInput");
    auto* box = item(*view, "fieldBox");
    ASSERT_TRUE(processEventsUntil([&] { return input->hasActiveFocus(); }));
    EXPECT_GE(sinceCreated.elapsed(), 200);
    const QImage image = grab(*view);
    EXPECT_EQ(box->height(), 40);
    EXPECT_EQ(at(image, box, {150, 0}), lightAccent);
    EXPECT_EQ(at(image, box, {150, 1}), lightAccent);
    EXPECT_EQ(at(image, box, {150, 2}), lightSurface);
    EXPECT_EQ(at(image, box, {150, 39}), lightAccent);

    // QTest types into widgets only; a window takes the keys one by one.
    for (const char key : std::string("ada@example.com")) QTest::keyClick(view.get(), key);
    EXPECT_EQ(item(*view, "field")->property("text").toString(), QStringLiteral("ada@example.com"));
    auto* root = view->rootObject();
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_EQ(root->property("submits").toInt(), 1);
    QTest::keyClick(view.get(), Qt::Key_Enter);
    EXPECT_EQ(root->property("submits").toInt(), 2);
    // A held Return: one press, then the window system's repeats, then the release.
    QTest::keyPress(view.get(), Qt::Key_Return);
    for (int i = 0; i < 3; ++i) {
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
        QCoreApplication::sendEvent(view.get(), &repeat);
    }
    QTest::keyRelease(view.get(), Qt::Key_Return);
    EXPECT_EQ(root->property("submits").toInt(), 3);
}

// A field that has not taken the focus is outlined in 1 px of the border colour.
TEST_F(ThemeTest, UnfocusedFieldOutline) {
    auto view = showQml(scene(R"(
        MacField { objectName: "field"; x: 10; y: 10; width: 300; label: "Email"; prompt: "you@example.com" }
    )"),
                        QSize(320, 90));
    auto* box = item(*view, "fieldBox");
    auto* input = item(*view, "fieldInput");
    if (input->hasActiveFocus()) GTEST_SKIP() << "the first frame came after the field's own focus";
    const QImage image = grab(*view);
    EXPECT_EQ(at(image, box, {150, 0}), lightBorder);
    EXPECT_EQ(at(image, box, {150, 1}), lightSurface);
}

// A long banner text wraps, the banner grows, and the accent bar grows with it; the close button
// reports a click.
TEST_F(ThemeTest, BannerGrowsWithItsText) {
    auto view = showQml(scene(R"(
        property int closes: 0
        Column {
            x: 10; y: 10; width: 300; spacing: 10
            MacBanner { objectName: "short"; width: 300; text: "Wrong code."; onClose: closes++ }
            MacBanner { objectName: "long"; width: 300
                        text: "The account server could not be reached. Check the connection of this computer and try again in a moment." }
        }
    )"),
                        QSize(320, 260));
    auto* shortBanner = item(*view, "short");
    auto* longBanner = item(*view, "long");
    EXPECT_GT(longBanner->height(), shortBanner->height() + 30);
    auto* bar = longBanner->findChild<QQuickItem*>("bannerBar");
    EXPECT_EQ(bar->height(), longBanner->height() - 24);
    const QImage image = grab(*view);
    EXPECT_EQ(at(image, bar, {1, bar->height() - 3}), lightAccent);
    EXPECT_EQ(at(image, longBanner, {150, 0}), lightBorder);

    auto* close = shortBanner->findChild<QQuickItem*>("bannerClose");
    QTest::mouseClick(view.get(), Qt::LeftButton, {}, close->mapToScene({10, 10}).toPoint());
    EXPECT_EQ(view->rootObject()->property("closes").toInt(), 1);
}

// Initials are 12 px up to a 48-px avatar and 18 px above; initials too wide shrink to 0.8 of it.
TEST_F(ThemeTest, AvatarInitials) {
    auto view = showQml(scene(R"(
        Avatar { objectName: "small"; initials: "AL"; size: 30 }
        Avatar { objectName: "large"; x: 40; initials: "AL"; size: 64 }
        Avatar { objectName: "crowded"; x: 110; initials: "WMWMW"; size: 30 }
    )"),
                        QSize(150, 70));
    auto initials = [&](const char* name) { return item(*view, name)->findChild<QQuickItem*>("avatarInitials"); };
    EXPECT_EQ(initials("small")->property("font").value<QFont>().pixelSize(), 12);
    EXPECT_EQ(initials("large")->property("font").value<QFont>().pixelSize(), 18);
    EXPECT_LE(initials("crowded")->property("contentWidth").toReal(), 0.8 * 30 + 0.5);
    const QImage image = grab(*view);
    EXPECT_EQ(at(image, item(*view, "large"), {6, 32}), lightAccent);
    EXPECT_EQ(at(image, item(*view, "large"), {1, 1}), lightBackground);
}

// The symbol table covers every name the program uses, each with an icon among the resources,
// and draws it in the colour asked for.
TEST_F(ThemeTest, SymbolsDrawTinted) {
    for (const auto& [symbol, icon] : Symbols::table()) {
        EXPECT_TRUE(QFile::exists(Symbols::resourceFor(symbol))) << symbol.toStdString();
        const QImage image = Symbols::render(symbol, lightAccent, QSize(24, 24));
        ASSERT_FALSE(image.isNull()) << symbol.toStdString();
        // Some well-covered pixel of the strokes is the colour itself (edges are blended).
        bool tinted = false;
        for (int y = 0; y < 24 && !tinted; ++y)
            for (int x = 0; x < 24 && !tinted; ++x) {
                const QColor pixel = image.pixelColor(x, y);
                tinted = pixel.alpha() >= 192 && std::abs(pixel.red() - lightAccent.red()) <= 3 &&
                         std::abs(pixel.green() - lightAccent.green()) <= 3 && std::abs(pixel.blue() - lightAccent.blue()) <= 3;
            }
        EXPECT_TRUE(tinted) << symbol.toStdString();
    }
    EXPECT_TRUE(Symbols::render(QStringLiteral("no.such.symbol"), lightAccent, QSize(24, 24)).isNull());
    EXPECT_FALSE(Symbols::icon(QStringLiteral("rectangle.on.rectangle"), Qt::black).isNull());

    auto view = showQml(scene(R"(Symbol { x: 10; y: 10; name: "xmark"; pixelSize: 24; color: Palette.accent })"), QSize(44, 44));
    const QImage image = grab(*view);
    // The cross's centre is where its two strokes meet.
    EXPECT_EQ(image.pixelColor(22, 22), lightAccent);
    EXPECT_EQ(image.pixelColor(22, 12), lightBackground);
}

// A missing weight is skipped and the others are registered.
TEST(BrivelFontTest, MissingFileIsSkipped) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char* name : {"PlusJakartaSans-Regular", "PlusJakartaSans-SemiBold", "PlusJakartaSans-Bold"})
        ASSERT_TRUE(QFile::copy(QStringLiteral(":/brivel/fonts/%1.ttf").arg(QLatin1String(name)), dir.filePath(QLatin1String(name) + ".ttf")));
    EXPECT_EQ(BrivelFont::registerFonts(dir.path()),
              (QStringList{"PlusJakartaSans-Regular", "PlusJakartaSans-SemiBold", "PlusJakartaSans-Bold"}));
}

// A scene that imports Brivel.Ui before and after Qt Quick and Controls gets our Row, Switch and
// Palette, not their types of the same names: a declaration takes the last import's type, an
// expression the first's.
TEST_F(ThemeTest, OurTypesWinWhenImportedFirstAndLast) {
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    component.setData(R"(
        import Brivel.Ui
        import QtQuick
        import QtQuick.Controls
        import Brivel.Ui
        Item {
            property var row: Row { title: "t" }
            property var control: Switch { isOn: true }
            property color accent: Palette.accent
        })",
                      QUrl(QStringLiteral("qrc:/tests/Scene.qml")));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_TRUE(root) << component.errorString().toStdString();
    EXPECT_EQ(root->property("row").value<QObject*>()->property("title").toString(), QStringLiteral("t"));
    EXPECT_TRUE(root->property("control").value<QObject*>()->property("isOn").toBool());
    EXPECT_EQ(root->property("accent").value<QColor>(), lightAccent);
}

}  // namespace
}  // namespace brivel::ui
