// The tray icon's symbols, its panel and the launch rule, in this test program's display (the
// test X server, or offscreen); docking into a real tray is TrayDockTest's.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "session/SessionSnapshot.hpp"
#include "support/ui/UiTestHost.hpp"
#include "support/ui/UiWaits.hpp"
#include "ui/tray/LaunchRule.hpp"
#include "ui/tray/TrayIcon.hpp"
#include "ui/tray/TrayLook.hpp"
#include "ui/tray/TrayPanel.hpp"

namespace brivel::ui {
namespace {

using test::processEventsUntil;

struct PositionCase {
    const char* name;
    QRect icon;
    QSize panel;
    QRect screen;
    QPoint expected;
};

TEST(TrayPanelTest, PanelSitsUnderOrAboveTheIconOnItsScreen) {
    const QSize panel(340, 300);
    const PositionCase cases[] = {
        // A top panel's icon near the right edge: below it, pulled back onto the screen.
        {"top right", QRect(1880, 0, 32, 32), panel, QRect(0, 0, 1920, 1080), QPoint(1580, 36)},
        // In the middle of a top panel: centred on the icon.
        {"top middle", QRect(944, 4, 32, 24), panel, QRect(0, 0, 1920, 1080), QPoint(789, 32)},
        // A bottom panel: above the icon.
        {"bottom", QRect(900, 1048, 32, 32), panel, QRect(0, 0, 1920, 1080), QPoint(745, 744)},
        // Near the left edge of a second screen to the right of the first.
        {"second screen left", QRect(1930, 0, 24, 24), panel, QRect(1920, 0, 1280, 800), QPoint(1920, 28)},
        // A screen too short for the panel: its top edge, not above it.
        {"short screen", QRect(100, 0, 24, 24), QSize(340, 900), QRect(0, 0, 1024, 600), QPoint(0, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(panelPosition(c.icon, c.panel, c.screen), c.expected) << c.name;
}

TEST(LaunchRuleTest, OnlyASignedInComputerWithBothPermissionsAndATrayStartsWithoutTheWindow) {
    for (int bits = 0; bits < 16; ++bits) {
        const LaunchState state{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
        const bool expected = bits != 15;
        EXPECT_EQ(windowOpensAtLaunch(state), expected)
            << "signed in " << state.signedIn << ", screen " << state.screenAccess << ", input "
            << state.inputAccess << ", tray " << state.trayAvailable;
    }
}

QImage imageOf(const QIcon& icon, int side = 22) {
    return icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
}

// The colours of the icon's opaque pixels, each with how many pixels have it.
std::map<QRgb, int> opaqueColours(const QImage& image) {
    std::map<QRgb, int> colours;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QRgb pixel = image.pixel(x, y); qAlpha(pixel) == 255) ++colours[pixel & 0xFFFFFF];
    return colours;
}

int differingPixels(const QImage& a, const QImage& b) {
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (qAbs(qAlpha(a.pixel(x, y)) - qAlpha(b.pixel(x, y))) > 64) ++count;
    return count;
}

SessionSnapshot session(const std::string& viewer) {
    SessionSnapshot snapshot;
    snapshot.viewerName = viewer;
    return snapshot;
}

struct TintCase {
    const char* name;
    std::optional<RgbColor> foreground;
    QColor ink;
    QColor halo;
};

// The tray's own foreground, where it names one, is the symbol's only colour; with none, the
// symbol is light with a dark rim.
TEST(TrayTintTest, InkIsTheTraysForegroundOrLightWithADarkRim) {
    const TintCase cases[] = {
        {"no colour named", std::nullopt, QColor(0xF5, 0xF5, 0xF5), QColor(0x15, 0x15, 0x15)},
        {"a dark panel's white", RgbColor{255, 255, 255}, QColor(255, 255, 255), QColor(Qt::transparent)},
        {"a light panel's black", RgbColor{0, 0, 0}, QColor(0, 0, 0), QColor(Qt::transparent)},
        {"a coloured theme's", RgbColor{0x33, 0x66, 0x99}, QColor(0x33, 0x66, 0x99), QColor(Qt::transparent)},
    };
    for (const auto& c : cases) {
        const SymbolTint tint = trayTint(c.foreground);
        EXPECT_EQ(tint.ink, c.ink) << c.name;
        EXPECT_EQ(tint.halo.alpha() > 0, c.halo.alpha() > 0) << c.name;
        if (c.halo.alpha() > 0) {
            EXPECT_EQ(tint.halo, c.halo) << c.name;
        }
    }
}

// Luminance from 0 to 1.
double luminance(QRgb pixel) { return (0.2126 * qRed(pixel) + 0.7152 * qGreen(pixel) + 0.0722 * qBlue(pixel)) / 255; }

// How many pixels of `icon` laid on `panel` stand out from the panel by at least a third of the
// luminance range.
int standingOut(const QImage& icon, QColor panel) {
    QImage laid(icon.size(), QImage::Format_RGB32);
    laid.fill(panel);
    QPainter(&laid).drawImage(0, 0, icon);
    int count = 0;
    for (int y = 0; y < laid.height(); ++y)
        for (int x = 0; x < laid.width(); ++x)
            if (std::abs(luminance(laid.pixel(x, y)) - luminance(panel.rgb())) >= 1.0 / 3) ++count;
    return count;
}

// Without a colour from the tray, both symbols read on panels light and dark, at the sizes trays
// ask for: a good part of what each covers stands out from each panel (drawn in one dark colour,
// nothing of it would on a dark panel).
TEST(TrayTintTest, SymbolsStandOutOnLightAndDarkPanels) {
    const QColor panels[] = {Qt::white, QColor(0xE8, 0xE8, 0xE8), QColor(0x80, 0x80, 0x80), QColor(0x1E, 0x1E, 0x1E), Qt::black};
    for (const auto& [symbol, themed] : traySymbols())
        for (const int side : {16, 22, 32}) {
            const QImage icon = Symbols::render(symbol, trayTint(std::nullopt), QSize(side, side));
            ASSERT_FALSE(icon.isNull());
            int covered = 0;
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) covered += qAlpha(icon.pixel(x, y)) >= 128;
            for (const QColor& panel : panels)
                EXPECT_GE(standingOut(icon, panel), covered / 4)
                    << symbol.toStdString() << " at " << side << " px on " << panel.name().toStdString() << " ("
                    << covered << " px covered)";
        }
}

// The live symbol, large: a filled circle with the two rectangles cut out of it, and nothing
// outside the circle.
TEST(TraySymbolTest, LiveSymbolIsTwoRectanglesInAFilledCircle) {
    const int side = 96;
    const QImage image = Symbols::render(TrayIcon::kLiveSymbol, QColor(Qt::black), QSize(side, side));
    ASSERT_FALSE(image.isNull());
    // Points in the icon's 24-unit box; the glyph sits at 0.6 of its size about the centre.
    auto at = [&](double x, double y) { return qAlpha(image.pixel(int(x * side / 24), int(y * side / 24))); };
    auto glyph = [&](double x, double y) { return at(12 + 0.6 * (x - 12), 12 + 0.6 * (y - 12)); };
    struct Probe {
        const char* name;
        int alpha;
        bool opaque;
    };
    const Probe probes[] = {
        {"outside the circle, top left", at(1, 1), false},
        {"outside the circle, bottom right", at(23.2, 23.2), false},
        {"the circle's top", at(12, 2), true},
        {"the circle's bottom", at(12, 22), true},
        {"the circle's left", at(2, 12), true},
        {"the circle's right", at(22, 12), true},
        {"the front rectangle's right side", glyph(22, 15), false},
        {"the front rectangle's bottom side", glyph(15, 22), false},
        {"the front rectangle's left side", glyph(8, 15), false},
        {"the front rectangle's top side", glyph(15, 8), false},
        {"inside the front rectangle", glyph(15, 15), true},
        {"the back rectangle's left side", glyph(2, 9), false},
        {"the back rectangle's top side", glyph(9, 2), false},
        {"inside the back rectangle", glyph(5, 5), true},
        {"between the rectangles", glyph(5, 12), true},
    };
    for (const auto& probe : probes)
        EXPECT_EQ(probe.alpha, probe.opaque ? 255 : 0) << probe.name;
}

// The icons installed for StatusNotifier hosts are the symbols the tray draws: filled shapes only,
// in the colour the desktop gives them.
TEST(TraySymbolTest, SymbolicIconsAreTheDrawnSymbols) {
    for (const auto& [symbol, themed] : traySymbols()) {
        QByteArray svg = Symbols::symbolicSvg(symbol);
        EXPECT_TRUE(svg.contains(R"(class="ColorScheme-Text" fill="currentColor")")) << themed.toStdString();
        EXPECT_FALSE(svg.contains("stroke")) << themed.toStdString();
        // Qt's renderer does not know currentColor.
        QSvgRenderer renderer(svg.replace("currentColor", "#000000"));
        ASSERT_TRUE(renderer.isValid()) << themed.toStdString();
        QImage fromFile(48, 48, QImage::Format_ARGB32_Premultiplied);
        fromFile.fill(Qt::transparent);
        QPainter painter(&fromFile);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        const QImage drawn = Symbols::render(symbol, QColor(Qt::black), QSize(48, 48)).convertToFormat(fromFile.format());
        EXPECT_LE(differingPixels(fromFile, drawn), 4) << themed.toStdString();
        EXPECT_GT(standingOut(drawn, Qt::white), 200) << themed.toStdString();
    }
}

TEST(TrayIconTest, SymbolFollowsTheSessionsAndColoursFollowTheTray) {
    test::UiTestHost host;
    TrayIcon tray;
    int changes = 0;
    QObject::connect(&tray, &TrayIcon::symbolChanged, [&] { ++changes; });
    EXPECT_EQ(tray.symbol(), TrayIcon::kIdleSymbol);
    const QImage idle = imageOf(tray.icon());
    const auto rimmed = opaqueColours(idle);
    EXPECT_TRUE(rimmed.count(0xF5F5F5) && rimmed.count(0x151515)) << "no colour from the tray: light with a dark rim";
    EXPECT_TRUE(tray.icon().name().isEmpty()) << "no symbolic icon is installed for the tests";

    host.host->sessions.set({{"pair-1", session("Ada’s iPad")}});
    EXPECT_EQ(tray.symbol(), TrayIcon::kLiveSymbol);
    EXPECT_GT(differingPixels(imageOf(tray.icon()), idle), 20) << "the live symbol is another picture";

    // A second session changes nothing that shows.
    host.host->sessions.set({{"pair-1", session("Ada’s iPad")}, {"pair-2", session("Bob’s iPhone")}});
    EXPECT_EQ(changes, 1);

    host.trayColors->setForeground(RgbColor{0xFF, 0x88, 0x00});
    const auto tinted = opaqueColours(imageOf(tray.icon()));
    ASSERT_EQ(tinted.size(), 1u) << "the tray's foreground, and nothing else";
    EXPECT_EQ(tinted.begin()->first, 0xFF8800u);

    // The program's own look is not the panel's.
    const QImage beforeDark = imageOf(tray.icon());
    host.appearance->setDark(true);
    EXPECT_EQ(imageOf(tray.icon()), beforeDark);

    host.host->sessions.set({});
    EXPECT_EQ(tray.symbol(), TrayIcon::kIdleSymbol);
    EXPECT_EQ(changes, 2);
    host.trayColors->setForeground(std::nullopt);
    EXPECT_EQ(imageOf(tray.icon()), idle);
}

// Where the desktop finds the symbolic icon installed, the tray icon carries its name for
// StatusNotifier hosts to load and tint; it still draws itself for XEmbed trays.
TEST(TrayIconTest, IconIsNamedByItsInstalledSymbolicIcon) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString live = themedIconName(TrayIcon::kLiveSymbol);
    ASSERT_FALSE(live.isEmpty());
    QDir(folder.path()).mkpath(QStringLiteral("hicolor/symbolic/apps"));
    auto write = [&](const QString& path, const QByteArray& text) {
        QFile file(folder.filePath(path));
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    ASSERT_TRUE(write(QStringLiteral("hicolor/index.theme"),
                      "[Icon Theme]\nName=Hicolor\nDirectories=symbolic/apps\n\n[symbolic/apps]\nMinSize=16\nSize=16\n"
                      "MaxSize=512\nContext=Applications\nType=Scalable\n"));
    ASSERT_TRUE(write(QStringLiteral("hicolor/symbolic/apps/") + live + QStringLiteral(".svg"),
                      Symbols::symbolicSvg(TrayIcon::kLiveSymbol)));
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString theme = QIcon::themeName();
    QIcon::setThemeSearchPaths({folder.path()});
    QIcon::setThemeName(QStringLiteral("hicolor"));

    const QIcon installed = trayIcon(TrayIcon::kLiveSymbol, trayTint(std::nullopt));
    const QIcon notInstalled = trayIcon(TrayIcon::kIdleSymbol, trayTint(std::nullopt));
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(theme);

    EXPECT_EQ(installed.name(), live);
    EXPECT_TRUE(notInstalled.name().isEmpty());
    EXPECT_EQ(imageOf(installed), Symbols::render(TrayIcon::kLiveSymbol, trayTint(std::nullopt), QSize(22, 22))
                                      .convertToFormat(QImage::Format_ARGB32))
        << "drawn as the tray draws it";
}

class TrayPanelWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            GTEST_SKIP() << "window focus needs the test X server";
    }

    // Opens the panel under an icon at the top right of the primary screen.
    QQuickView& openPanel() {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        icon_ = QRect(screen.right() - 200, 0, 24, 24);
        panel.open(icon_);
        QQuickView* view = panel.view();
        if (!view) throw std::runtime_error("the panel did not open");
        if (!QTest::qWaitForWindowExposed(view, 20000)) throw std::runtime_error("the panel was not shown");
        return *view;
    }

    test::UiTestHost host;
    TrayPanel panel;
    QRect icon_;
};

TEST_F(TrayPanelWindowTest, AClickOpensTheMenuUnderTheIconAndASecondClosesIt) {
    QQuickView& first = openPanel();
    EXPECT_EQ(first.source(), QUrl(QStringLiteral("qrc:/Brivel/Ui/MenuView.qml")));
    EXPECT_TRUE(first.flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_GE(first.width(), 340);
    EXPECT_EQ(first.position().y(), icon_.bottom() + 1 + 4) << "just under the icon";
    EXPECT_NEAR(first.position().x() + first.width() / 2, icon_.center().x(), 1) << "centred on it";
    const QPointer<QQuickView> firstView(&first);

    panel.toggle(icon_);
    EXPECT_FALSE(panel.isOpen());
    EXPECT_TRUE(processEventsUntil([&] {
        // The window goes once the event loop is back at its top, which a test's waits never are.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return firstView.isNull();
    })) << "the closed panel's window goes";

    // Made afresh: a view's state does not outlive the panel.
    panel.toggle(icon_);
    ASSERT_TRUE(panel.isOpen());
    EXPECT_NE(panel.view()->rootObject(), nullptr);
}

TEST_F(TrayPanelWindowTest, PanelClosesWhenItLosesTheFocus) {
    QQuickView& view = openPanel();
    ASSERT_TRUE(processEventsUntil([&] { return view.isActive(); })) << "the panel takes the focus when it opens";

    QWindow other;
    other.setGeometry(20, 20, 200, 100);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other, 20000));
    other.requestActivate();
    EXPECT_TRUE(processEventsUntil([&] { return !panel.isOpen(); })) << "another window took the focus";
}

TEST_F(TrayPanelWindowTest, QuitInThePanelIsTheProgramsQuit) {
    QQuickView& view = openPanel();
    ASSERT_TRUE(processEventsUntil([&] { return view.isActive(); }));
    // The menu's Quit: the last of the bottom row, 90 wide, 16 in from the panel's edges.
    const QPoint quit(view.width() - 16 - 45, view.height() - 16 - 8);
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, quit);
    EXPECT_TRUE(processEventsUntil([&] { return host.quits == 1; }));
    EXPECT_EQ(host.windowOpens, 0);
}

}  // namespace
}  // namespace brivel::ui
